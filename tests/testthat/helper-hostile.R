# Hostile-input cases for the native routines, and a runner that calls them in
# a child R process so that a crash shows up as a failing case instead of
# taking the test run down with it.
#
# Every routine has one valid base call. A case replaces one argument of that
# call by a hostile value: values of every storage type and shape, missing and
# non-finite values, wrong lengths and extreme counts (the same set for every
# argument), plus variations of the argument's own valid value (truncated,
# unsorted, duplicated, a missing or non-finite entry, ...).

# The argument kinds decide which variations of the valid value are tried:
# "int" integer vector, "dbl" double vector, "index" index column (sorted row
# numbers), "id" subject or group ids, "mat" numeric matrix, "cols" list of
# index columns, "pred" list of prediction columns, "groups" list of column
# groups, "df" data frame, "chr" character vector, "count" integer scalar,
# "real" double scalar, "flag" logical scalar.
hostile_base_calls <- function() {
  haz <- matrix(c(0.1, 0.2, 0.3, 0.1, 0.05, 0.1, 0, 0.2), 4, 2)
  pch <- list(id = c(1L, 1L, 2L, 2L), dt = c(1, 0.5, 1, 2), haz = haz)
  rows <- list(tij = c(1, 0.5, 2, 1), delta = c(0L, 1L, 1L, 0L), fold = c(1L, 2L, 1L, 2L))
  list(
    poisson_deviance_by_folder_cols = list(
      args = list(learner_cols = list(c(0.1, -0.2, 0.3, 0), c(0, 0, 0, 0)),
                  tij = rows$tij, delta = rows$delta, folder = rows$fold,
                  nfold = 2L, eps = 1e-8),
      kinds = c("pred", "dbl", "int", "int", "count", "real")),
    expand_terminal_grouped_cpp = list(
      args = list(gid = c(1L, 1L, 2L), node_ix = c(2L, 1L, 3L), tij = c(0.5, 0.25, 1),
                  deltaij = c(1, 0, 1), N = c(1, 2, 1), widths = c(1, 2, 3)),
      kinds = c("id", "int", "dbl", "dbl", "dbl", "dbl")),
    inter2_cpp = list(
      args = list(a = c(1L, 3L, 5L, 7L), b = c(3L, 4L, 5L)),
      kinds = c("index", "index")),
    interN_cpp = list(
      args = list(cols = list(1:4, c(2L, 4L, 6L), c(4L, 8L))),
      kinds = "cols"),
    mk_main_numeric_cpp = list(
      args = list(x = c(5, 1, 3, NA, 2, 8, 4), ncuts = 3L),
      kinds = c("dbl", "count")),
    mk_main_factor_cpp = list(
      args = list(x = c(2L, 1L, NA, 2L, 5L, 0L), nlev = 3L),
      kinds = c("int", "count")),
    add_cols_cpp = list(
      args = list(cols = list(c(2L, 5L), NULL, integer(0), 1L), offset = 10L),
      kinds = c("cols", "count")),
    inter_cols_batch_cpp = list(
      args = list(groups = list(list(1:4, 5:6), list(c(2L, 4L, 6L), 1L)), unused = 0L),
      kinds = c("groups", "count")),
    pch_absolute_risk = list(
      args = c(pch, list(cause_idx = 1L, one_based = TRUE, nonfinite_as_zero = FALSE)),
      kinds = c("id", "dbl", "mat", "count", "flag", "flag")),
    pch_absolute_risk_euler = list(
      args = c(pch, list(cause_idx = 1L, one_based = TRUE, nonfinite_as_zero = FALSE)),
      kinds = c("id", "dbl", "mat", "count", "flag", "flag")),
    pch_survival = list(
      args = c(pch, list(nonfinite_as_zero = FALSE)),
      kinds = c("id", "dbl", "mat", "flag")),
    poisson_deviance_by_folder_hazard_cols = list(
      args = list(hazard_df = data.frame(h1 = c(0.1, 0.2, 0.3, 0.4), h2 = c(1, 0.5, 0.2, 0.1)),
                  hazard_cols = c("h1", "h2"), tij = rows$tij, delta = rows$delta,
                  fold = rows$fold, nfold = 2L, eps = 1e-8),
      kinds = c("df", "chr", "dbl", "int", "int", "count", "real"))
  )
}

# Values tried in every argument position.
hostile_common_values <- function() {
  imax <- .Machine$integer.max
  list(
    NULL = NULL, chr = "a", chr2 = c("1", "2"), chr_na = NA_character_, chr0 = character(0),
    list = list(1L, 2L), list0 = list(), nested = list(list(1L)), df = data.frame(a = 1:2),
    df0 = data.frame(), factor = factor(c("b", "a")),
    lgl_na = NA, int_na = NA_integer_, dbl_na = NA_real_, cplx_na = NA_complex_,
    lgl0 = logical(0), int0 = integer(0), dbl0 = numeric(0),
    true = TRUE, false = FALSE, one = 1L, half = 0.5, len2_int = c(1L, 2L),
    len2_dbl = c(0.5, 1.5), len2_lgl = c(TRUE, FALSE),
    int_max = imax, int_max_neg = -imax, minus1 = -1L, zero = 0L,
    dbl_2p31 = 2^31, dbl_m2p31 = -2^31, dbl_huge = 1e300, dbl_mhuge = -1e300,
    nan = NaN, inf = Inf, minf = -Inf, cplx = 1i, raw = as.raw(1),
    builtin = sum, closure = function(x) x, symbol = quote(a), call = quote(f(x)),
    env = new.env(), int_mat = matrix(1:4, 2), dbl_array = array(0.5, c(2, 2, 2)),
    long_int = seq_len(1e5)
  )
}

# Variations of the valid value `v` of an argument of kind `kind`.
hostile_variations <- function(kind, v) {
  imax <- .Machine$integer.max
  # element i of x becomes `value` (NULL included)
  set1 <- function(x, i, value) {
    if (is.list(x)) x[i] <- list(value) else x[[i]] <- value
    x
  }
  vec <- function(v) {
    out <- list(short = v[-length(v)], long = c(v, v), rev = rev(v), one = v[1],
                na_first = set1(v, 1, NA), all_na = v[NA_integer_][seq_along(v)],
                named = stats::setNames(v, paste0("n", seq_along(v))),
                chr = as.character(v), as_factor = factor(v))
    if (is.integer(v))
      out <- c(out, list(huge = set1(v, 1, imax), neg = -v, int_min_plus = set1(v, 1, -imax),
                         fraction = v + 0.9, dbl_big = set1(as.double(v), 1, 1e10),
                         dbl_nan = set1(as.double(v), 1, NaN)))
    if (is.double(v))
      out <- c(out, list(nan = set1(v, 1, NaN), inf = set1(v, 1, Inf), minf = set1(v, 1, -Inf),
                         neg = -v - 1, neg_zero = set1(v, 1, -0), huge = set1(v, 1, 1e308),
                         as_int = as.integer(v), as_lgl = v > 0.3))
    out
  }
  switch(kind,
    int = , dbl = vec(v),
    id = c(vec(v), list(id_na = rep(NA_integer_, length(v)), id_mixed = set1(v, 2, NA_integer_),
                        unsorted = rev(v))),
    index = c(vec(v), list(dup = sort(c(v, v)), unsorted = rev(v), zero = c(0L, v),
                           negative = c(-5L, v), na_inside = c(NA_integer_, v),
                           huge_rows = c(v, imax), empty = integer(0),
                           big = seq_len(5e4), big_rev = rev(seq_len(5e4)))),
    mat = list(plain = as.vector(v), no_cols = v[, 0, drop = FALSE],
               no_rows = v[0, , drop = FALSE], short = v[-1, , drop = FALSE],
               long = rbind(v, v), int_mat = matrix(as.integer(v * 10), nrow(v)),
               chr_mat = matrix(as.character(v), nrow(v)), lgl_mat = v > 0.1,
               df = as.data.frame(v), transposed = t(v), cube = array(v, c(dim(v), 1)),
               na = set1(v, 2, NA), nan = set1(v, 2, NaN), inf = set1(v, 2, Inf),
               minf = set1(v, 2, -Inf), neg = set1(v, 2, -1), huge = v * 1e308,
               one_col = v[, 1, drop = FALSE], wide = cbind(v, v, v)),
    cols = list(elt_null = set1(v, 1, NULL), elt_chr = set1(v, 1, "a"),
                elt_chr0 = set1(v, 1, character(0)), elt_list = set1(v, 1, list(1L)),
                elt_df = set1(v, 1, data.frame(a = 1:2)),
                elt_factor = set1(v, 1, factor(c("a", "b"))),
                elt_na = set1(v, 1, NA), elt_dbl = set1(v, 1, c(1.9, NaN, 3e10)),
                elt_unsorted = set1(v, 1, c(9L, 3L, 3L, 1L)),
                elt_dup = set1(v, 1, c(1L, 1L, 4L, 4L)), elt_neg = set1(v, 1, c(-3L, -1L)),
                elt_huge = set1(v, 1, c(1L, imax)), elt_env = set1(v, 1, new.env()),
                elt_fun = set1(v, 1, sum), all_null = list(NULL, NULL),
                as_df = as.data.frame(lapply(v[1], identity)), many = rep(v, 200),
                named = stats::setNames(v, paste0("c", seq_along(v)))),
    pred = list(elt_null = set1(v, 1, NULL), elt_chr = set1(v, 1, "a"),
                elt_list = set1(v, 1, as.list(v[[1]])), elt_short = set1(v, 1, 1),
                elt_long = set1(v, 2, c(v[[2]], 0)), elt_int = set1(v, 1, 1:4),
                elt_factor = set1(v, 1, factor(1:4)), elt_nan = set1(v, 1, c(NaN, Inf, -Inf, NA)),
                elt_huge = set1(v, 1, c(800, -800, 1e308, -1e308)), elt_env = set1(v, 1, new.env()),
                as_df = as.data.frame(v, col.names = c("a", "b")), one = v[1]),
    groups = list(grp_null = set1(v, 1, NULL), grp_int = set1(v, 1, c(3L, 5L)),
                  grp_chr = set1(v, 1, "a"), grp_df = set1(v, 1, data.frame(a = 1:2)),
                  grp_env = set1(v, 1, new.env()), grp_fun = set1(v, 1, sum),
                  grp_empty = set1(v, 2, list()),
                  mem_null = { x <- v; x[[1]][1] <- list(NULL); x },
                  mem_chr = { x <- v; x[[1]][[1]] <- "a"; x },
                  mem_list = { x <- v; x[[1]][[1]] <- list(1L); x },
                  mem_unsorted = { x <- v; x[[1]][[1]] <- c(4L, 2L, 2L, 1L); x },
                  mem_na = { x <- v; x[[1]][[1]] <- c(NA, 2L); x },
                  later_chr = { x <- v; x[[2]][[2]] <- "a"; x },
                  one_group = v[1], three = c(v, v[1]),
                  wide = list(as.list(1:300), as.list(1:300)),
                  # 1000^7 combinations: more than a 64-bit count holds
                  product_overflow = rep(list(as.list(1:1000)), 7)),
    df = list(plain_list = unclass(v), no_cols = v[0], no_rows = v[0, , drop = FALSE],
              ragged = structure(list(h1 = c(0.1, 0.2), h2 = c(1, 0.5, 0.2, 0.1, 9)),
                                 class = "data.frame", row.names = c(NA, -4L)),
              unnamed = structure(unname(unclass(v)), class = "data.frame",
                                  row.names = c(NA, -4L)),
              chr_col = transform(v, h1 = as.character(h1)),
              factor_col = transform(v, h1 = factor(h1)),
              list_col = structure(list(h1 = as.list(v$h1), h2 = v$h2), class = "data.frame",
                                   row.names = c(NA, -4L)),
              matrix_col = structure(list(h1 = cbind(v$h1, v$h1), h2 = v$h2),
                                     class = "data.frame", row.names = c(NA, -4L)),
              dup_names = stats::setNames(v, c("h1", "h1")),
              nonfinite = transform(v, h1 = c(NaN, Inf, -Inf, NA)),
              negative = transform(v, h1 = -v$h1), matrix = as.matrix(v)),
    chr = list(na = NA_character_, empty_name = "", missing = "nope", dup = c("h1", "h1"),
               number = 1, factor = factor("h1"), long = rep(v, 500), sym = quote(h1),
               utf8 = "h\u00e9", with_na = c("h1", NA)),
    list()
  )
}

# The table of cases: one row per (routine, argument, value).
hostile_cases <- function(routines = names(hostile_base_calls())) {
  base <- hostile_base_calls()[routines]
  common <- hostile_common_values()
  cases <- list()
  for (r in names(base)) {
    b <- base[[r]]
    cases[[length(cases) + 1]] <- list(routine = r, arg = "(none)", value = "valid",
                                       args = b$args)
    for (a in seq_along(b$args)) {
      values <- c(common, hostile_variations(b$kinds[a], b$args[[a]]))
      for (v in names(values)) {
        args <- b$args
        args[a] <- list(values[[v]])
        cases[[length(cases) + 1]] <- list(routine = r, arg = names(b$args)[a], value = v,
                                           args = args)
      }
    }
  }
  cases
}

hostile_case_label <- function(case)
  sprintf("%s(%s = <%s>)", case$routine, case$arg, case$value)

# Runs `cases` in child R processes with the package's installed copy. A child
# records each case as it starts and as it ends, so a child that dies is
# restarted after the case it died on, and that case is reported as a crash.
# Under ulimit the child's address space is capped, so that a huge request
# fails as it would on a small machine instead of paging the host. Under
# AddressSanitizer (which needs a vast address space) the runtime's own
# allocation cap does that job. TARNWICK_CHILD_DEBUGGER, when set, is passed
# to the child R as its debugger (R -d), for instance valgrind.
#
# A child that runs out of time has not crashed: on a loaded machine it may
# just be slow. It is run again from the case it was in, once, with the limit
# doubled; only a case that runs out of that too counts, as a "timeout".
#
# Returns a list with one element per case: status "value", "error", "crash",
# "timeout", "mutated" (an argument changed by the call), "torture-mismatch"
# (another outcome under gctorture) or "refused" (a C++ allocation that the
# sanitizer or valgrind aborts on instead of throwing std::bad_alloc), and
# details.
run_hostile_cases <- function(cases, torture = FALSE, timeout = NULL) {
  dir <- tempfile("hostile")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  lib <- dirname(find.package("tarnwick"))
  saveRDS(list(cases = cases, lib = c(lib, .libPaths()), torture = torture),
          file.path(dir, "cases.rds"))
  child <- normalizePath(test_path("hostile-child.R"))
  debugger <- Sys.getenv("TARNWICK_CHILD_DEBUGGER")
  sanitizer <- hostile_under_sanitizer()
  if (is.null(timeout)) timeout <- if (nzchar(debugger)) 3600 else 600
  rbin <- file.path(R.home("bin"), "R")
  outcomes <- vector("list", length(cases))
  start <- 1L
  runs <- 0L
  retried <- integer(0)
  while (start <= length(cases)) {
    runs <- runs + 1L
    if (runs > 50L) stop("hostile cases: too many child crashes, giving up")
    log <- file.path(dir, sprintf("outcomes-%d.txt", runs))
    err <- file.path(dir, sprintf("stderr-%d.txt", runs))
    rargs <- c(if (nzchar(debugger)) c("-d", shQuote(debugger)),
               "--vanilla", "--no-echo", "-f", shQuote(child), "--args",
               shQuote(dir), shQuote(log), start)
    cmd <- paste(shQuote(rbin), paste(rargs, collapse = " "))
    if (!sanitizer && .Platform$OS.type == "unix")
      cmd <- paste("ulimit -v 4000000 2>/dev/null;", cmd)
    limit <- if (start %in% retried) 2 * timeout else timeout
    started_at <- Sys.time() - 1
    status <- suppressWarnings(system2("/bin/sh", c("-c", shQuote(cmd)), stdout = err,
                                       stderr = err, timeout = limit))
    timed_out <- identical(as.integer(status), 124L)
    lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character(0)
    started <- NA_integer_
    for (ln in lines) {
      f <- strsplit(ln, "\t", fixed = TRUE)[[1]]
      k <- as.integer(f[2])
      if (f[1] == "start") started <- k
      if (f[1] == "done") {
        outcomes[[k]] <- list(status = f[3], detail = paste(f[-(1:3)], collapse = " | "))
        started <- NA_integer_
      }
    }
    done <- which(!vapply(outcomes, is.null, logical(1)))
    last <- if (length(done)) max(done) else start - 1L
    if (is.na(started) && last >= length(cases)) {
      if (!identical(as.integer(status), 0L) && !timed_out)
        stop(sprintf("hostile cases: child R ended with status %s after the last case:\n%s",
                     status, paste(utils::tail(readLines(err, warn = FALSE), 40),
                                   collapse = "\n")))
      break
    }
    if (is.na(started)) started <- last + 1L
    if (timed_out) {
      if (!started %in% retried) {
        retried <- c(retried, started)
        start <- started
        next
      }
      outcomes[[started]] <- list(
        status = "timeout",
        detail = sprintf("the child R ran out of time in this case twice, after %d s and after %d s",
                         as.integer(timeout), as.integer(2 * timeout)))
      start <- started + 1L
      next
    }
    errtext <- c(if (file.exists(err)) readLines(err, warn = FALSE),
                 debugger_logs(debugger, since = started_at))
    # ASan's operator new aborts where the ordinary build throws bad_alloc;
    # so does valgrind's
    refused <- any(grepl(paste0("SUMMARY: AddressSanitizer: (out-of-memory|allocation-size-too-big)|",
                                "new/new\\[\\] failed and should throw an exception"), errtext))
    if (refused) {
      outcomes[[started]] <- list(status = "refused", detail = "allocation aborted by the tool")
    } else {
      report <- errtext[grepl("runtime error|ERROR: AddressSanitizer|caught segfault|Invalid",
                              errtext)]
      tail <- utils::tail(errtext, 30)
      # show the sanitizer's report in the run's log too
      if (length(report)) message(paste(errtext, collapse = "\n"))
      outcomes[[started]] <- list(
        status = "crash",
        detail = sprintf("child R ended with status %s:\n%s", status,
                         paste(tail, collapse = "\n")))
    }
    start <- started + 1L
  }
  outcomes
}

# The lines a debugger of the child (TARNWICK_CHILD_DEBUGGER) wrote to the log
# files of its --log-file option since a given time.
debugger_logs <- function(debugger, since) {
  opt <- regmatches(debugger, regexpr("--log-file=[^ ]+", debugger))
  if (!length(opt)) return(character(0))
  files <- list.files(dirname(sub("^--log-file=", "", opt)), full.names = TRUE)
  files <- files[file.mtime(files) >= since]
  unlist(lapply(files, readLines, warn = FALSE))
}

# Runs R code in a child R process with the installed package and the address
# space capped at `vmem_mb` (no cap under AddressSanitizer, whose own cap
# applies); returns what the code printed. A child that runs out of time is
# run once more with twice the time before that is an error, which says so.
run_capped_r <- function(code, vmem_mb = 4000, timeout = 600) {
  file <- tempfile("capped", fileext = ".R")
  on.exit(unlink(file), add = TRUE)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(c(dirname(find.package("tarnwick")),
                                                          .libPaths())), collapse = "")),
               code), file)
  cmd <- paste(shQuote(file.path(R.home("bin"), "R")), "--vanilla --no-echo -f", shQuote(file))
  if (!hostile_under_sanitizer())
    cmd <- sprintf("ulimit -v %d 2>/dev/null; %s", as.integer(vmem_mb * 1024), cmd)
  run <- function(limit) suppressWarnings(system2("/bin/sh", c("-c", shQuote(cmd)), stdout = TRUE,
                                                  stderr = TRUE, timeout = limit))
  out <- run(timeout)
  if (identical(attr(out, "status"), 124L)) out <- run(2 * timeout)
  if (identical(attr(out, "status"), 124L))
    stop(sprintf("the child R ran out of time, after %d s and again after %d s (a loaded machine?)",
                 as.integer(timeout), as.integer(2 * timeout)))
  out
}

hostile_under_sanitizer <- function()
  nzchar(Sys.getenv("TARNWICK_SANITIZER")) ||
    grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
