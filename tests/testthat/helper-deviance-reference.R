# Slow, literal R versions of the cross-validated Poisson deviance routines,
# row by row, used as the reference that the native routines must match bit
# for bit.

ref_deviance_cols <- function(learner_cols, tij, delta, folder, nfold, eps) {
  n <- length(tij)
  if (length(delta) != n || length(folder) != n) stop("Length mismatch among tij/delta/folder.")
  if (is.na(nfold) || nfold < 1) stop("nfold must be positive.")
  L <- length(learner_cols)
  if (L == 0) stop("No learner columns supplied.")
  out <- matrix(0, nfold, L)
  for (i in seq_len(n))
    if (is.na(folder[i]) || folder[i] < 1 || folder[i] > nfold)
      stop("folder values must be in 1..nfold.")
  for (k in seq_len(L)) {
    eta <- as.double(learner_cols[[k]])
    if (length(eta) != n) stop("Learner column length mismatch.")
    for (i in seq_len(n)) {
      mu <- exp(eta[i]) * tij[i]
      # an NA event indicator enters as the integer it is stored as
      d <- if (is.na(delta[i])) -2147483648 else as.double(delta[i])
      if (d == 1) {
        m <- if (isTRUE(mu > eps)) mu else eps
        term <- (0 + log(1 / m)) - (1 - mu)
      } else {
        term <- 0 - (d - mu)
      }
      f <- folder[i]
      out[f, k] <- term + out[f, k]
    }
  }
  out
}

ref_deviance_hazard <- function(hazard_df, hazard_cols, tij, delta, fold, nfold, eps) {
  n <- length(tij)
  if (length(delta) != n) stop("delta length must equal tij length.")
  if (length(fold) != n) stop("fold length must equal tij length.")
  if (is.na(nfold) || nfold < 1) stop("nfold must be positive.")
  M <- length(hazard_cols)
  out <- matrix(0, nfold, M)
  for (i in seq_len(n)) {
    if (is.na(fold[i]) || fold[i] < 1 || fold[i] > nfold) stop("fold must be in 1..nfold.")
    if (is.na(delta[i]) || !(delta[i] %in% 0:1)) stop("delta must be 0/1.")
    if (!is.finite(tij[i]) || tij[i] < 0) stop("tij must be finite and nonnegative.")
  }
  nms <- names(hazard_df)
  if (!is.null(nms)) nms[is.na(nms)] <- "NA"
  for (j in seq_len(M)) {
    name <- if (is.na(hazard_cols[j])) "NA" else hazard_cols[j]
    pos <- which(nms == name)
    if (length(pos) == 0) stop(paste0("hazard column not found: ", name))
    h <- as.double(hazard_df[[pos[1]]])
    if (length(h) != n) stop(paste0("hazard column has wrong length: ", name))
    for (i in seq_len(n)) {
      f <- fold[i]
      if (is.na(out[f, j])) next
      if (!is.finite(h[i]) || h[i] < 0) {
        out[f, j] <- NA_real_
        next
      }
      mu <- h[i] * tij[i]
      Q <- if (is.finite(mu) && !isTRUE(eps > mu)) mu else eps
      if (delta[i] == 1) Q <- Q + (-1 - log(Q))
      out[f, j] <- (Q + Q) + out[f, j]
    }
  }
  if (M > 0) dimnames(out) <- list(NULL, hazard_cols)
  out
}

# Random person-period rows with folds (fold nfold left empty when asked).
random_rows <- function(n, nfold, seed, empty_last_fold = FALSE) {
  set.seed(seed)
  nf <- if (empty_last_fold) nfold - 1L else nfold
  list(
    tij = round(runif(n, 0, 2), 2),
    delta = rbinom(n, 1, 0.3),
    fold = sample.int(nf, n, replace = TRUE)
  )
}
