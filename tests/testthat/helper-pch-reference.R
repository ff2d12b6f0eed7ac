# Slow, literal R versions of the hazard predictors, row by row, used as the
# reference that the native routines must match bit for bit.

ref_scan_row <- function(h, i, sel, nonfinite_as_zero) {
  S <- 0; m <- 0; bad <- FALSE
  for (k in seq_along(h)) {
    v <- h[[k]]
    if (is.finite(v)) {
      if (v < 0) stop(sprintf("hazards must be >= 0 at row %d, col %d.", i, k))
      S <- S + v
      if (k == sel) m <- v
    } else if (!nonfinite_as_zero) {
      bad <- TRUE
    }
  }
  list(S = S, m = m, bad = bad)
}

ref_survival <- function(id, dt, haz, nonfinite_as_zero) {
  n <- length(id)
  if (length(dt) != n || nrow(haz) != length(dt))
    stop("Length mismatch: id, dt, and haz rows must match.")
  if (ncol(haz) < 1) stop("haz must have at least one column (one cause).")
  out <- numeric(n)
  if (n == 0) return(out)
  cur <- id[1]; H <- 0
  for (i in seq_len(n)) {
    if (!identical(id[i], cur)) { cur <- id[i]; H <- 0 }
    d <- dt[i]
    if (!is.finite(d) || d < 0) stop(sprintf("dt must be finite and nonnegative at row %d.", i))
    r <- ref_scan_row(haz[i, ], i, 0L, nonfinite_as_zero)
    if (r$bad) { out[i] <- NA_real_; H <- NA_real_ }
    else if (!is.finite(H)) out[i] <- NA_real_
    else { H <- H + r$S * d; out[i] <- exp(-H) }
  }
  out
}

ref_absolute_risk <- function(id, dt, haz, cause_idx, one_based, nonfinite_as_zero,
                              euler = FALSE) {
  n <- length(id)
  if (length(dt) != n || nrow(haz) != length(dt)) stop("Length mismatch.")
  K <- ncol(haz)
  if (K < 1) stop("haz must have >= 1 column.")
  ok <- if (one_based) cause_idx >= 1 && cause_idx <= K else cause_idx >= 0 && cause_idx < K
  if (is.na(ok) || !ok) stop("cause_idx out of range.")
  sel <- if (one_based) cause_idx else cause_idx + 1L
  out <- numeric(n)
  if (n == 0) return(out)
  cur <- id[1]; F <- 0; L <- 0
  for (i in seq_len(n)) {
    if (!identical(id[i], cur)) { cur <- id[i]; F <- 0; L <- 0 }
    d <- dt[i]
    if (!is.finite(d) || d < 0) stop(sprintf("dt must be finite and >= 0 at row %d.", i))
    r <- ref_scan_row(haz[i, ], i, sel, nonfinite_as_zero)
    S <- r$S; m <- r$m
    if (r$bad) { out[i] <- NA_real_; F <- NA_real_; L <- NA_real_; next }
    if (!is.finite(L)) { out[i] <- NA_real_; next }
    G <- 0
    if (euler) {
      if (d > 0 && m > 0) {
        u <- (log(m) + L) + log(d)
        if (!is.nan(u) && u > -708.3964185322641) G <- exp(u)
      }
      if (d > 0 && S > 0) L <- L - S * d
    } else if (d > 0 && m > 0 && S > 0) {
      E <- expm1(-(d * S))
      u <- ((log(m) - log(S)) + log(-E)) + L
      if (!is.nan(u) && u > -708.3964185322641) G <- exp(u)
      L <- L - d * S
    } else if (d > 0 && S > 0) {
      L <- L - S * d
    }
    F <- F + G
    out[i] <- F
  }
  out
}

# Random person-period data: several subject runs (an id may come back after
# another one), and hazards salted with NA, NaN, +-Inf and negative zero.
random_pch_data <- function(n, K, seed, salt = TRUE) {
  set.seed(seed)
  id <- rep(sample(c(1:5, NA), n %/% 4 + 1, replace = TRUE), each = 4)[seq_len(n)]
  dt <- round(runif(n, 0, 2), 2)
  pick <- sample(n, n %/% 10)
  dt[pick] <- rep_len(c(0, -0), length(pick))
  haz <- matrix(rexp(n * K, 3), n, K)
  haz[sample(length(haz), length(haz) %/% 10)] <- 0
  if (salt) {
    pick <- sample(length(haz), length(haz) %/% 15)
    haz[pick] <- rep_len(c(NA, NaN, Inf, -Inf, -0), length(pick))
  }
  list(id = as.integer(id), dt = dt, haz = haz)
}
