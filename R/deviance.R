#' Cross-validated Poisson deviance
#'
#' Scores candidate learners on person-period data by their Poisson
#' deviance, summed over the rows of each cross-validation fold. Predictions
#' are out-of-fold: the prediction of a row comes from the learner fitted
#' without that row's fold.
#'
#' `cv_deviance()` takes log-rate predictions \eqn{\eta}; the expected count
#' of a row is \eqn{\mu = e^\eta t}. A row with an event contributes
#' \eqn{2(\log(1/\max(\mu, \epsilon)) - (1 - \mu))} and a row without one
#' \eqn{2\mu}: the unit deviance of `poisson()$dev.resids` for 0/1 events,
#' with \eqn{\mu} bounded below by `eps` inside the logarithm only.
#'
#' `cv_deviance_hazard()` takes hazard (rate) predictions \eqn{h} held in
#' columns of a data frame, \eqn{\mu = h t} bounded below by `eps` throughout.
#' A negative or non-finite hazard makes its fold's deviance `NA`.
#'
#' @param eta Log-rate predictions: a matrix with one column per learner, a
#'   data frame, or a list of numeric vectors.
#' @param exposure Time at risk of each row.
#' @param event Event indicator of each row, 0 or 1.
#' @param fold Fold of each row, in `1..nfold`.
#' @param nfold Number of folds.
#' @param eps Lower bound of the expected count inside the logarithm.
#' @return A matrix with one row per fold and a last row `total`, and one
#'   column per learner, named after the learners.
#' @examples
#' set.seed(1)
#' exposure <- runif(200)
#' event <- rbinom(200, 1, 0.3 * exposure)
#' fold <- rep(1:5, 40)
#' eta <- cbind(flat = log(0.3), wrong = log(1.5))[rep(1, 200), ]
#' cv_deviance(eta, exposure, event, fold)
#' @export
cv_deviance <- function(eta, exposure, event, fold, nfold = max(fold), eps = 1e-10) {
  cols <- learner_list(eta)
  if (!all(event %in% c(0, 1)))
    stop("'event' must be 0 or 1 on every row.", call. = FALSE)
  dev <- .poisson_deviance_by_folder_cols(cols, exposure, event, fold, nfold, eps)
  with_total(2 * dev, names(cols))
}

#' @rdname cv_deviance
#' @param data A data frame holding hazard predictions in columns.
#' @param cols Names of the hazard columns of `data` to score.
#' @export
cv_deviance_hazard <- function(data, cols, exposure, event, fold, nfold = max(fold),
                               eps = 1e-10) {
  dev <- .poisson_deviance_by_folder_hazard_cols(data, cols, exposure, event, fold, nfold, eps)
  with_total(dev, cols)
}

learner_list <- function(eta) {
  if (is.matrix(eta)) {
    cols <- lapply(seq_len(ncol(eta)), function(j) eta[, j])
    names(cols) <- colnames(eta)
  } else {
    cols <- as.list(eta)
  }
  if (is.null(names(cols))) names(cols) <- paste0("learner", seq_along(cols))
  cols
}

with_total <- function(dev, names) {
  out <- rbind(dev, total = colSums(dev))
  dimnames(out) <- list(c(paste0("fold", seq_len(nrow(dev))), "total"), names)
  out
}
