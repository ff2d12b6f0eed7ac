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

# Rows numbered by their values in the vectors `cols` (of one length; NULLs
# are left out), in the order in which each combination first appears:
# rows with equal values in every vector share a number. Exact equality,
# by hashing each vector and then the pairs of numbers, without turning
# numbers into text.
row_groups <- function(cols) {
  cols <- cols[!vapply(cols, is.null, NA)]
  g <- NULL
  for (x in cols) {
    code <- match(x, unique(x))
    if (is.null(g)) {
      g <- code
      next
    }
    m <- max(code, 0L)
    # the pair as one number, exact while below 2^53
    pair <- if ((max(g, 0L) + 1) * (m + 1) < 2^53) g * (m + 1) + code
            else paste(g, code)
    g <- match(pair, unique(pair))
  }
  g
}

# Sums of v over groups numbered 1..n (`group` of each element; 0 for a
# number no element has); of each column for a matrix v.
group_sums <- function(v, group, n = max(group, 0L)) {
  if (is.matrix(v)) {
    storage.mode(v) <- "double"
    out <- matrix(0, n, ncol(v))
    s <- rowsum(v, group)
    out[as.integer(rownames(s)), ] <- s
    return(out)
  }
  out <- numeric(n)
  s <- rowsum(as.numeric(v), group)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}
