# Shared helpers for the benchmark scripts.
suppressPackageStartupMessages({
  library(tarnwick)
  library(bench)
})

# Times the named expressions side by side after checking that they agree,
# then prints the fastest and median times, memory allocated in R, and the
# ratios of each to those of the first expression (on a shared machine the
# fastest run is the least disturbed one).
compare <- function(title, ..., check = TRUE, iterations = 10) {
  bm <- bench::mark(..., check = check, iterations = iterations,
                    filter_gc = FALSE, memory = TRUE, env = parent.frame())
  med <- as.numeric(bm$median)
  best <- as.numeric(bm$min)
  tab <- data.frame(
    expression = names(substitute(list(...)))[-1],
    min_ms = round(best * 1e3, 2),
    median_ms = round(med * 1e3, 2),
    mem_alloc = format(bm$mem_alloc),
    ratio_to_first = round(med / med[1], 2),
    min_ratio = round(best / best[1], 2)
  )
  cat("\n--", title, "--\n")
  print(tab, row.names = FALSE)
  invisible(bm)
}
