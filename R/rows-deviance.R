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
#' with \eqn{\mu} bounded below by `eps` inside the logarithm only. A missing
#' prediction makes its fold's deviance `NA`.
#'
#' `cv_deviance_hazard()` takes hazard (rate) predictions \eqn{h} held in
#' columns of a data frame, \eqn{\mu = h t} bounded below by `eps` throughout.
#' A missing, negative or non-finite hazard makes its fold's deviance `NA`.
#'
#' @section Errors:
#' Argument mistakes raise `tarnwick_error_argument`, inheriting from
#' `tarnwick_error`.
#'
#' @param eta Log-rate predictions: a numeric matrix with one column per
#'   learner, a data frame of numeric columns, or a list of numeric vectors,
#'   each as long as `exposure`. Columns are named after the learners
#'   (`learner1`, ... when unnamed).
#' @param exposure Time at risk of each row: finite non-negative numbers, at
#'   least one.
#' @param event Event indicator of each row: 0 or 1 (or `FALSE`/`TRUE`), no
#'   `NA`, one per row.
#' @param fold Fold of each row: whole numbers from 1 to `nfold`, or a factor
#'   whose levels are the folds (in level order). One per row, no `NA`.
#' @param nfold Number of folds: a whole number at least as large as every
#'   fold; `NULL` (the default) takes the largest fold, or the number of
#'   levels of a factor `fold`. Folds without rows have deviance 0.
#' @param eps Lower bound of the expected count inside the logarithm: a
#'   single finite number, not negative.
#' @return A matrix with one row per fold (`fold1`, ... or the levels of a
#'   factor `fold`) and a last row `total`, and one column per learner.
#' @seealso [pch_predict()] to turn the chosen model's hazards into survival
#'   and cumulative incidence; [design_frame()] for fitting the candidates;
#'   [person_period()] for the rows.
#' @examples
#' set.seed(1)
#' exposure <- runif(200)
#' event <- rbinom(200, 1, 0.3 * exposure)
#' fold <- rep(1:5, 40)
#' eta <- cbind(flat = log(0.3), wrong = log(1.5))[rep(1, 200), ]
#' cv_deviance(eta, exposure, event, fold)
#' @export
cv_deviance <- function(eta, exposure, event, fold, nfold = NULL, eps = 1e-10) {
  check_required(c("eta", "exposure", "event", "fold"))
  rows <- check_cv_rows(exposure, event, fold, nfold, eps)
  cols <- learner_list(eta, length(exposure))
  dev <- tw_native(.poisson_deviance_by_folder_cols(cols, exposure, rows$event, rows$fold,
                                                    rows$nfold, eps), deviance_names)
  with_total(2 * dev, names(cols), rows$fold_names)
}

#' @rdname cv_deviance
#' @param data A data frame holding hazard predictions in columns.
#' @param cols Names of the hazard columns of `data` to score: a character
#'   vector of names of numeric columns.
#' @export
cv_deviance_hazard <- function(data, cols, exposure, event, fold, nfold = NULL,
                               eps = 1e-10) {
  check_required(c("data", "cols", "exposure", "event", "fold"))
  if (!is.data.frame(data))
    tw_abort(sprintf("'data' must be a data frame, not %s.", type_label(data)), arg = "'data'")
  if (!is.character(cols) || !length(cols) || anyNA(cols))
    tw_abort("'cols' must be names of columns of 'data'.", arg = "'cols'")
  absent <- setdiff(cols, names(data))
  if (length(absent))
    tw_abort(sprintf("'cols' must be names of columns of 'data'; %s is not.",
                     encodeString(absent[1L], quote = '"')), arg = "'cols'")
  for (nm in cols)
    if (!is.numeric(data[[nm]]) || is.object(data[[nm]]))
      tw_abort(sprintf("'cols' must name numeric columns of 'data'; \"%s\" is %s.",
                       nm, type_label(data[[nm]])), arg = "'cols'")
  check_same_length(exposure, nrow(data), "the rows of 'data'")
  rows <- check_cv_rows(exposure, event, fold, nfold, eps)
  dev <- tw_native(.poisson_deviance_by_folder_hazard_cols(data, cols, exposure, rows$event,
                                                           rows$fold, rows$nfold, eps),
                   deviance_names)
  with_total(dev, cols, rows$fold_names)
}

deviance_names <- c(tij = "exposure", delta = "event", folder = "fold", fold = "fold",
                    nfold = "nfold")

# The rows' exposure, event and fold, checked once for both deviances; a
# factor fold becomes its level codes and names the folds.
check_cv_rows <- function(exposure, event, fold, nfold, eps, call = tw_caller()) {
  check_number(exposure, min = 0, arg = "'exposure'", call = call)
  n <- length(exposure)
  # no rows, no deviance: a sum over nothing would read as a perfect fit
  if (!n) tw_abort("'exposure' must hold at least one row: there is nothing to score.",
                   call = call, arg = "'exposure'")
  if (is.logical(event) && !anyNA(event)) event <- as.numeric(event)
  event <- check_whole(event, min = 0L, max = 1L, arg = "'event'", call = call)
  check_same_length(event, n, "'exposure'", arg = "'event'", call = call)
  fold_names <- NULL
  if (is.factor(fold)) {
    if (anyNA(fold)) tw_abort("'fold' must not be missing.", call = call, arg = "'fold'")
    fold_names <- levels(fold)
    fold <- as.integer(fold)
    if (is.null(nfold)) nfold <- length(fold_names)
  }
  fold <- check_whole(fold, min = 1L, arg = "'fold'", call = call)
  check_same_length(fold, n, "'exposure'", arg = "'fold'", call = call)
  if (is.null(nfold)) nfold <- max(1L, fold)
  nfold <- check_count(nfold, min = max(1L, fold), arg = "'nfold'", call = call)
  if (!is.null(fold_names) && nfold != length(fold_names))
    tw_abort("'nfold' must be the number of levels of a factor 'fold'.", call = call, arg = "'nfold'")
  check_number(eps, min = 0, len = 1L, arg = "'eps'", call = call)
  list(event = event, fold = fold, nfold = nfold,
       fold_names = if (is.null(fold_names)) paste0("fold", seq_len(nfold)) else fold_names)
}

learner_list <- function(eta, n, call = tw_caller()) {
  if (is.matrix(eta)) {
    if (!is.numeric(eta))
      tw_abort(sprintf("'eta' must be a numeric matrix, not a %s one.", typeof(eta)),
               call = call, arg = "'eta'")
    cols <- lapply(seq_len(ncol(eta)), function(j) eta[, j])
    names(cols) <- colnames(eta)
  } else if (is.list(eta)) {
    cols <- as.list(eta)
  } else if (is.numeric(eta) && !is.object(eta)) {
    cols <- list(eta)
  } else {
    tw_abort(sprintf("'eta' must be a numeric matrix, a data frame or a list of numeric vectors, not %s.",
                     type_label(eta)), call = call, arg = "'eta'")
  }
  if (!length(cols)) tw_abort("'eta' must hold at least one learner.", call = call, arg = "'eta'")
  for (k in seq_along(cols)) {
    x <- cols[[k]]
    if (!is.numeric(x) || is.object(x))
      tw_abort(sprintf("'eta' column %d must be numeric, not %s.", k, type_label(x)),
               call = call, arg = "'eta'")
    if (length(x) != n)
      tw_abort(sprintf("'eta' column %d must have one value per row of 'exposure' (%d), not %d.",
                       k, n, length(x)), call = call, arg = "'eta'")
  }
  nm <- names(cols)
  if (is.null(nm)) nm <- character(length(cols))
  nm[is.na(nm) | !nzchar(nm)] <- paste0("learner", which(is.na(nm) | !nzchar(nm)))
  names(cols) <- nm
  cols
}

with_total <- function(dev, names, fold_names) {
  out <- rbind(dev, total = colSums(dev))
  dimnames(out) <- list(c(fold_names, "total"), names)
  out
}
