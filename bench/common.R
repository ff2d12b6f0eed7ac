# Shared helpers for the benchmark scripts.
suppressPackageStartupMessages({
  library(tarnwick)
  library(bench)
})

# CPU time of the calling thread, in seconds. On a shared machine the wall
# clock also counts the time other processes hold the core; this does not.
Rcpp::cppFunction(includes = "#include <time.h>", "
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}")

# Smallest thread CPU time of each expression over `rounds` rounds in which
# the expressions take turns.
cpu_min <- function(exprs, env, rounds) {
  best <- rep(Inf, length(exprs))
  for (r in seq_len(rounds)) for (j in seq_along(exprs)) {
    t0 <- thread_cpu_seconds()
    eval(exprs[[j]], env)
    best[j] <- min(best[j], thread_cpu_seconds() - t0)
  }
  best
}

# Times the named expressions side by side after checking that they agree,
# then prints the fastest and median times, memory allocated in R, the least
# CPU time over as many further rounds, and the ratios of each to those of the
# first expression (on a shared machine the fastest run is the least
# disturbed one).
compare <- function(title, ..., check = TRUE, iterations = 10) {
  bm <- bench::mark(..., check = check, iterations = iterations,
                    filter_gc = FALSE, memory = TRUE, env = parent.frame())
  med <- as.numeric(bm$median)
  best <- as.numeric(bm$min)
  cpu <- cpu_min(as.list(substitute(list(...)))[-1], parent.frame(), iterations)
  bm$cpu_min <- cpu
  tab <- data.frame(
    expression = names(substitute(list(...)))[-1],
    min_ms = round(best * 1e3, 2),
    median_ms = round(med * 1e3, 2),
    mem_alloc = format(bm$mem_alloc),
    ratio_to_first = round(med / med[1], 2),
    min_ratio = round(best / best[1], 2),
    cpu_min_ms = round(cpu * 1e3, 2),
    cpu_ratio = round(cpu / cpu[1], 2)
  )
  cat("\n--", title, "--\n")
  print(tab, row.names = FALSE)
  attr(bm, "labels") <- tab$expression
  invisible(bm)
}

# The two figures each routine is judged by, from a compare() result: the
# package against its floor and the fastest R formulation against the
# package, by medians and by fastest runs.
report_ratios <- function(bm, package, floor, r_versions) {
  ex <- attr(bm, "labels")
  med <- setNames(as.numeric(bm$median), ex)
  best <- setNames(as.numeric(bm$min), ex)
  cpu <- setNames(bm$cpu_min, ex)
  r_med <- min(med[r_versions]); r_best <- min(best[r_versions]); r_cpu <- min(cpu[r_versions])
  cat(sprintf("   package / floor: %.2f (medians), %.2f (fastest runs), %.2f (least CPU time)\n",
              med[package] / med[floor], best[package] / best[floor], cpu[package] / cpu[floor]))
  cat(sprintf("   best R / package: %.2f (medians), %.2f (fastest runs), %.2f (least CPU time, %s)\n",
              r_med / med[package], r_best / best[package], r_cpu / cpu[package],
              names(which.min(cpu[r_versions]))))
  invisible(NULL)
}
