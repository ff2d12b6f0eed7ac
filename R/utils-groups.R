# Runs of alike rows in the columns `cols` (a list of vectors of n values):
# the run of each row (`run`, numbered from 1) and the first row of each run
# (`first`). A run is a stretch of consecutive rows equal in every column (a
# missing value always starts a run). Terms and bases that are functions of
# their row's values are evaluated once per run: a profile's rows in every
# interval make one run.
row_runs <- function(cols, n) {
  start <- rep(FALSE, n)
  if (n) start[1L] <- TRUE
  if (n > 1L) for (v in cols) {
    d <- v[-1L] != v[-n]
    start[-1L] <- start[-1L] | is.na(d) | d
  }
  list(run = cumsum(start), first = which(start))
}
