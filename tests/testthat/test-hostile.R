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
    if (status[k] %in% c("crash", "mutated", "torture-mismatch")) {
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

test_that("no routine relies on an unprotected object (gctorture)", {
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

test_that("every registered routine is in the hostile table", {
  registered <- names(getDLLRegisteredRoutines("tarnwick")$.Call)
  expect_setequal(setdiff(sub("^_tarnwick_", "", registered), names(hostile_base_calls())),
                  character(0))
  missing <- setdiff(names(hostile_base_calls()), hostile_routines())
  if (length(missing)) skip(paste("not in this build:", paste(missing, collapse = ", ")))
  expect_length(missing, 0)
})

# R reports an allocation it cannot make by a long jump past the C++ frames;
# unless the routine allocates under unwind protection, its working buffers
# and the protection of its arguments are never released. The routines whose
# result size is a count argument are called repeatedly with a count too large
# for the (capped) memory: what each failed call held must be freed.
test_that("a result R cannot allocate leaves nothing behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read the process size")
  skip_if(nzchar(Sys.getenv("TARNWICK_CHILD_DEBUGGER")), "memory sizes differ under a debugger")
  ns <- asNamespace("tarnwick")
  have <- function(f) exists(f, envir = ns, inherits = FALSE)
  # Arguments of 24 MB: a failed call that keeps them protected shows in R's
  # own count of the memory in use.
  if (have(".poisson_deviance_by_folder_cols")) {
    out <- run_capped_r(c(
      "f <- tarnwick:::.poisson_deviance_by_folder_cols",
      "used <- function() sum(gc()[, 2])",
      "for (k in 1:5) {",
      "  a <- list(list(rnorm(1e6)), runif(1e6), integer(1e6), rep(1L, 1e6))",
      "  r <- tryCatch(f(a[[1]], a[[2]], a[[3]], a[[4]], .Machine$integer.max, 0),",
      "                error = function(e) conditionMessage(e))",
      "  rm(a)",
      "  if (k == 2) base <- used()",
      "}",
      "cat('message:', r, '\\n')",
      "cat('growth:', used() - base, '\\n')"))
    expect_match(paste(out, collapse = "\n"), "message: cannot allocate", fixed = TRUE)
    growth <- as.numeric(sub("growth: ", "", grep("^growth:", out, value = TRUE)))
    expect(length(growth) == 1 && growth < 10,
           sprintf("deviance: %s Mb still in use after three failed calls", growth))
  }
  # 100 million levels: the level counts (400 MB) fit under the 1 GB cap, the
  # list of columns does not; counts leaked by a failed call show in the
  # process size. Under ASan the cap is 4 GB and the call would go on.
  if (have(".mk_main_factor_cpp") && !hostile_under_sanitizer()) {
    out <- run_capped_r(c(
      "f <- tarnwick:::.mk_main_factor_cpp",
      "vm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
      "  grep('^VmSize', readLines('/proc/self/status'), value = TRUE))) / 1024",
      "for (k in 1:4) {",
      "  r <- tryCatch(f(1:3, 1e8L), error = function(e) conditionMessage(e))",
      "  cat('message:', r, '\\n')",
      "  if (k == 1) base <- vm()",
      "}",
      "cat('growth:', vm() - base, '\\n')"), vmem_mb = 1000)
    expect_identical(sum(grepl("^message: cannot allocate", out)), 4L)
    growth <- as.numeric(sub("growth: ", "", grep("^growth:", out, value = TRUE)))
    expect(length(growth) == 1 && growth < 100,
           sprintf("factor columns: the process grew by %s MB over three failed calls", growth))
  }
})
