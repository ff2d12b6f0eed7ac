# Hostile arguments in every position of every routine: a call may return or
# raise an R error, but it must never take the R process down. The cases run
# in a child R process (helper-hostile.R), so a crash is a failing case here.

hostile_routines <- function() {
  ns <- asNamespace("tarnwick")
  all <- names(hostile_base_calls())
  all[vapply(paste0(".", all), exists, logical(1), envir = ns, inherits = FALSE)]
}

# Values that a vector or scalar parameter cannot take: the call frame must
# refuse them before the routine reads a single element.
must_refuse <- function(kind, value) {
  numeric_type <- typeof(value) %in% c("logical", "integer", "double", "complex", "raw")
  switch(kind,
    count = , real = , flag = !numeric_type || length(value) != 1L,
    int = , dbl = , id = , index = !numeric_type,
    mat = !numeric_type || length(dim(value)) != 2L,
    FALSE)
}

test_that("hostile arguments never crash a routine", {
  routines <- hostile_routines()
  cases <- hostile_cases(routines)
  out <- run_hostile_cases(cases)
  status <- vapply(out, function(o) o$status, "")
  kinds <- lapply(hostile_base_calls()[routines], function(b) stats::setNames(b$kinds, names(b$args)))

  for (k in seq_along(cases)) {
    case <- cases[[k]]
    label <- hostile_case_label(case)
    if (status[k] %in% c("crash", "timeout", "mutated", "torture-mismatch")) {
      fail(sprintf("%s: %s\n%s", label, status[k], out[[k]]$detail))
      next
    }
    if (case$arg == "(none)") {
      expect(status[k] == "value", sprintf("%s: the valid call failed: %s", label, out[[k]]$detail))
      next
    }
    kind <- kinds[[case$routine]][[case$arg]]
    value <- case$args[[case$arg]]
    if (must_refuse(kind, value))
      expect(status[k] %in% c("error", "refused"),
             sprintf("%s: expected a conversion error, got %s (%s)", label, status[k],
                     out[[k]]$detail))
  }
  # A refusal is an allocation that the sanitizer or valgrind aborts on where
  # the ordinary build throws std::bad_alloc: only possible under those tools.
  refused <- which(status == "refused")
  under_tool <- hostile_under_sanitizer() || nzchar(Sys.getenv("TARNWICK_CHILD_DEBUGGER"))
  expect(under_tool || length(refused) == 0, "a refused allocation outside a memory tool")
  if (length(refused))
    message("allocations refused by the memory tool (std::bad_alloc in the ordinary build): ",
            paste(vapply(cases[refused], hostile_case_label, ""), collapse = ", "))
  succeed(sprintf("%d hostile calls over %d routines", length(cases), length(routines)))
})

test_that("no routine relies on an unprotected object (gctorture, TARNWICK_SLOW=1)", {
  # a collection at every allocation takes many minutes: the slow suite's
  skip_if(Sys.getenv("TARNWICK_SLOW") != "1", "set TARNWICK_SLOW=1 for the gctorture run")
  if (nzchar(Sys.getenv("TARNWICK_CHILD_DEBUGGER")))
    skip("gctorture is too slow under a debugger; run it in the ordinary build")
  # the valid call and accepted values that take other paths: coerced copies
  # (which the routine must keep protected), missing values, empty results
  pick <- c("valid", "one", "na_first", "fraction", "int_mat", "as_lgl", "elt_dbl", "elt_int",
            "elt_null", "grp_int", "mem_na", "as_df", "with_na", "int0", "dbl0", "list0")
  cases <- hostile_cases(hostile_routines())
  cases <- cases[vapply(cases, function(c) c$value %in% pick, logical(1))]
  out <- run_hostile_cases(cases, torture = TRUE)
  for (k in seq_along(cases)) {
    s <- out[[k]]$status
    expect(s %in% c("value", "error"),
           sprintf("%s under gctorture: %s\n%s", hostile_case_label(cases[[k]]), s,
                   out[[k]]$detail))
  }
})

test_that("a child out of time is run again with twice the time, then counts as a time-out", {
  # the first case hangs on its first call only (a file marks that call), the
  # second on every call; neither is a crash
  marker <- tempfile("hung-once")
  in_base <- function(f) eval(f, baseenv())
  once <- in_base(bquote(function() {
    if (file.exists(.(marker))) return(1)
    file.create(.(marker))
    Sys.sleep(600)
  }))
  hang <- in_base(quote(function() Sys.sleep(600)))
  cases <- lapply(list(once = once, hang = hang), function(f)
    list(routine = "sleep", arg = "(none)", value = "valid", args = list(), fun = f))
  out <- run_hostile_cases(cases, timeout = 4)
  expect_identical(vapply(out, function(o) o$status, ""), c("value", "timeout"))
  expect_match(out[[2]]$detail, "after 4 s and after 8 s", fixed = TRUE)
})

test_that("every registered routine is in the hostile table", {
  registered <- names(getDLLRegisteredRoutines("tarnwick")$.Call)
  expect_setequal(setdiff(sub("^_tarnwick_", "", registered), names(hostile_base_calls())),
                  character(0))
  missing <- setdiff(names(hostile_base_calls()), hostile_routines())
  if (length(missing)) skip(paste("not in this build:", paste(missing, collapse = ", ")))
  expect_length(missing, 0)
})

test_that("the routines are registered in the library's order, with their argument counts", {
  routines <- getDLLRegisteredRoutines("tarnwick")$.Call
  expected <- c(poisson_deviance_by_folder_cols = 6L, expand_terminal_grouped_cpp = 6L,
                inter2_cpp = 2L, interN_cpp = 1L, mk_main_numeric_cpp = 2L, mk_main_factor_cpp = 2L,
                add_cols_cpp = 2L, inter_cols_batch_cpp = 2L, pch_absolute_risk = 6L,
                pch_absolute_risk_euler = 6L, pch_survival = 4L,
                poisson_deviance_by_folder_hazard_cols = 7L)
  expect_identical(names(routines), paste0("_tarnwick_", names(expected)))
  expect_identical(unname(vapply(routines, function(r) as.integer(r$numParameters), 0L)),
                   unname(expected))
})

# R reports an allocation it cannot make by a long jump past the C++ frames;
# unless the routine allocates under unwind protection, its working buffers
# and the protection of its arguments are never released. Each routine that
# builds its result while holding arguments or working memory is called three
# times in a child whose address space is capped, with room for the
# arguments and the working memory but not for the result; the process must
# be the same size after the third failed call as after the first.
#
# `args` is built from `room`, the bytes the child may still map when the
# call is made (the child first maps ballast to bring its free room down to
# that figure, so the sizes hold whatever R itself takes). The sizes, in
# parts of the room: arguments, working memory, result.
leak_cases <- list(
  # a: 0.4 (shared by both), buffer: 0.4, result: 0.4
  inter2_cpp = "a <- seq_len(room %/% 10) + 0L; args <- list(a, a)",
  interN_cpp = "a <- seq_len(room %/% 10) + 0L; args <- list(list(a, a))",
  # x: 0.12, row classes: 0.06, result: about 30 (a thousand nested columns)
  mk_main_numeric_cpp = "args <- list(runif(room %/% 64), 1000L)",
  # level counts and column pointers: 0.86, list of columns: 0.57
  mk_main_factor_cpp = "args <- list(1:3, as.integer(room %/% 14))",
  # by row: a: 0.12, rows inverted: 0.12, result: 1
  inter_cols_batch_cpp = "a <- seq_len(room %/% 32) + 0L; args <- list(list(rep(list(a), 8), list(a)), 0L)",
  # by combination (a member to convert): a, its double copy and the
  # converted copy: 0.57, row buffer: 0.29, result: 0.29
  inter_cols_batch_cpp = paste("a <- seq_len(room %/% 28) + 0L;",
                               "args <- list(list(list(as.double(a)), list(a, a)), 0L)"),
  # records: 0.12, result: 2.5 (20 intervals for every group)
  expand_terminal_grouped_cpp = paste("n <- room %/% 256; args <- list(seq_len(n) + 0L, rep(20L, n),",
                                      "rep(1, n), rep(0, n), rep(1, n), rep(1, 20))"),
  # id, dt, three hazard columns: 0.9, result: 0.2
  pch_survival = "n <- room %/% 40; args <- list(seq_len(n) + 0L, rep(1, n), matrix(0.1, n, 3), TRUE)",
  pch_absolute_risk = paste("n <- room %/% 40; args <- list(seq_len(n) + 0L, rep(1, n),",
                            "matrix(0.1, n, 3), 1L, TRUE, FALSE)"),
  pch_absolute_risk_euler = paste("n <- room %/% 40; args <- list(seq_len(n) + 0L, rep(1, n),",
                                  "matrix(0.1, n, 3), 1L, TRUE, FALSE)"),
  # rows: 0.38, result: a matrix of 2^31 - 1 folds (16 GB)
  poisson_deviance_by_folder_cols = paste("n <- room %/% 64; args <- list(list(rnorm(n)), runif(n),",
                                          "integer(n), rep(1L, n), .Machine$integer.max, 0)"),
  poisson_deviance_by_folder_hazard_cols = paste(
    "n <- room %/% 64; args <- list(data.frame(h = rnorm(n)), 'h', runif(n), integer(n),",
    "rep(1L, n), .Machine$integer.max, 1e-8)")
)

# Routines that still allocate their result outside unwind protection: the
# test reports them as a skip until they are fixed (then drop them here).
leak_known <- character(0)

# Runs the cases in one child R and returns one line per case: the message
# of the first call, that of the second, and the growth of the process over
# the second, in MB. Before each case the child's address space is capped at
# its present size plus the room. Large blocks are given back to the system
# as soon as they are freed (a fixed mmap threshold), so that the process
# size follows what is held.
run_leak_cases <- function(cases) {
  old <- Sys.getenv("MALLOC_MMAP_THRESHOLD_", NA)
  Sys.setenv(MALLOC_MMAP_THRESHOLD_ = "131072")
  on.exit(if (is.na(old)) Sys.unsetenv("MALLOC_MMAP_THRESHOLD_")
          else Sys.setenv(MALLOC_MMAP_THRESHOLD_ = old), add = TRUE)
  out <- run_capped_r(c(
    "vm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmSize', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "room <- 96 * 2^20",
    sprintf("cases <- list(%s)", paste(sprintf("function(room) { %s; args }", cases), collapse = ",\n")),
    sprintf("routines <- c(%s)", paste(sprintf("'%s'", names(cases)), collapse = ", ")),
    "for (case in seq_along(cases)) {",
    "  f <- get(paste0('.', routines[case]), asNamespace('tarnwick'))",
    "  invisible(gc())",
    "  system2('prlimit', c('--pid', Sys.getpid(), sprintf('--as=%.0f:', vm() + room)))",
    "  for (k in 1:2) {",
    "    stage <- 'arguments:'",
    "    r <- tryCatch({",
    "      args <- cases[[case]](room)",
    "      stage <- 'call:'",
    "      do.call(f, args)",
    "      'no error'",
    "    }, error = function(e) paste(stage, conditionMessage(e)))",
    "    args <- NULL",
    "    invisible(gc())",
    "    if (k == 1) { base <- vm(); first <- r }",
    "  }",
    "  cat(sprintf('case\\t%s\\t%s\\t%.1f\\n', first, r, (vm() - base) / 2^20))",
    "}"), vmem_mb = 1000)
  lines <- strsplit(grep("^case\t", out, value = TRUE), "\t", fixed = TRUE)
  if (length(lines) != length(cases)) stop(paste(c("the child stopped early:", out), collapse = "\n"))
  lines
}

test_that("a result R cannot allocate leaves the process as it was", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read the process size")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit to cap the child's address space")
  skip_if(nzchar(Sys.getenv("TARNWICK_CHILD_DEBUGGER")), "memory sizes differ under a debugger")
  skip_if(hostile_under_sanitizer(), "the sanitizer's allocator has its own cap")
  ns <- asNamespace("tarnwick")
  cases <- leak_cases[vapply(paste0(".", names(leak_cases)), exists, logical(1), envir = ns,
                             inherits = FALSE)]
  # a case that keeps memory would shrink the room of the cases after it:
  # the known ones run in children of their own
  known <- names(cases) %in% leak_known
  lines <- vector("list", length(cases))
  lines[!known] <- run_leak_cases(cases[!known])
  for (k in which(known)) lines[k] <- run_leak_cases(cases[k])
  leaking <- character(0)
  for (k in seq_along(lines)) {
    l <- lines[[k]]
    label <- sprintf("%s (case %d)", names(cases)[k], k)
    # the first call fails where R allocates the result
    expect(grepl("^call: cannot allocate", l[2]), sprintf("%s: the first call gave \"%s\"", label, l[2]))
    # what a failed call held on to (arguments of at least a tenth of the
    # room, working memory) shows in the size of the process, or makes the
    # second call fail earlier (even before its arguments are made)
    growth <- as.numeric(l[4])
    kept <- growth >= 6 || l[3] != l[2]
    if (names(cases)[k] %in% leak_known) {
      if (kept) leaking <- c(leaking, label)
      next
    }
    expect(!kept, sprintf("%s: after a failed call the process grew by %s MB and the next call gave \"%s\"",
                          label, l[4], l[3]))
  }
  if (length(leaking)) skip(paste("still keeping memory after a failed call:", paste(leaking, collapse = ", ")))
})
