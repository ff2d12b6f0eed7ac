# Slow, literal R version of the grouped person-period expansion, record by
# record and interval by interval, used as the reference that the native
# routine must match bit for bit.

ref_expand <- function(gid, node_ix, tij, deltaij, N, widths) {
  n <- length(gid)
  if (length(node_ix) != n || length(tij) != n || length(deltaij) != n || length(N) != n)
    stop("All input vectors must have the same length.")
  K <- length(widths)
  if (K < 1) stop("'widths' must contain at least one interval width.")
  for (q in seq_len(K))
    if (!is.finite(widths[q]) || !(widths[q] > 0))
      stop("All 'widths' must be finite and strictly positive.")
  ok <- function(x) is.finite(x) && !(x < 0)
  prev <- 0L
  for (i in seq_len(n)) {
    if (is.na(gid[i]) || gid[i] < 1) stop("'gid' must be positive and non-missing.")
    if (gid[i] < prev)
      stop("Input must be sorted by 'gid'. In R, run: data.table::setorder(x, gid, node_ix).")
    prev <- gid[i]
    if (is.na(node_ix[i]) || node_ix[i] < 1 || node_ix[i] > K)
      stop("'node_ix' must be an interval index in 1:length(widths).")
    if (!ok(tij[i])) stop("'tij' must be finite and non-negative.")
    if (!ok(deltaij[i])) stop("'deltaij' must be finite and non-negative.")
    if (!ok(N[i])) stop("'N' must be finite and non-negative.")
  }
  nonzero <- function(x) is.na(x) || x != 0  # NaN counts as non-zero
  og <- integer(0); oq <- integer(0); od <- numeric(0); ot <- numeric(0); ow <- numeric(0)
  i <- 1L
  while (i <= n) {
    g <- gid[i]
    T <- numeric(K); D <- numeric(K); W <- numeric(K); Dl <- numeric(K)
    while (i <= n && gid[i] == g) {
      k <- node_ix[i]
      T[k] <- T[k] + tij[i]
      D[k] <- D[k] + deltaij[i]
      W[k] <- W[k] + N[i]
      if (k >= 2 && N[i] != 0) {
        Dl[1] <- Dl[1] + N[i]
        Dl[k] <- Dl[k] - N[i]
      }
      i <- i + 1L
    }
    Y <- 0
    for (q in seq_len(K)) {
      Y <- Y + Dl[q]
      E <- if (nonzero(Y)) widths[q] * Y + T[q] else T[q]
      if (nonzero(D[q]) || nonzero(W[q]) || nonzero(E)) {
        og <- c(og, g); oq <- c(oq, q); od <- c(od, D[q]); ot <- c(ot, E); ow <- c(ow, W[q])
      }
    }
  }
  list(gid = og, node_ix = oq, deltaij = od, tij = ot, N_terminal = ow)
}

# Random grouped records: sorted, non-consecutive gids, several records per
# group in any interval order (some sharing an interval), zero and fractional
# weights, and some groups with nothing to report.
random_expand_data <- function(ngroups, K, seed, fractional = TRUE) {
  set.seed(seed)
  gids <- sort(sample(1:(5 * ngroups), ngroups))
  size <- sample(1:4, ngroups, replace = TRUE)
  gid <- rep(gids, size)
  n <- length(gid)
  N <- if (fractional) round(runif(n, 0, 3), 1) else as.double(sample(0:3, n, replace = TRUE))
  d <- list(
    gid = gid,
    node_ix = sample.int(K, n, replace = TRUE),
    tij = round(runif(n, 0, 2), 3),
    deltaij = as.double(rbinom(n, 2, 0.3)),
    N = N,
    widths = round(runif(K, 0.5, 3), 2)
  )
  zero <- d$gid %in% gids[c(TRUE, FALSE, FALSE)] & d$gid %% 2 == 0
  d$tij[zero] <- 0; d$deltaij[zero] <- 0; d$N[zero] <- 0
  d$tij[sample(n, n %/% 8)] <- -0
  d
}
