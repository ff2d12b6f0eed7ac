#' Survival and cumulative incidence from piecewise-constant hazards
#'
#' Turns predicted interval hazards into all-cause survival and cause-specific
#' cumulative incidence (absolute risk) along each subject's person-period
#' rows. Rows must be in time order within a subject; a subject is a run of
#' consecutive rows with the same `id`, and rows are never reordered.
#'
#' With constant hazards \eqn{h_1, \dots, h_J} over a row of length \eqn{d}
#' and total \eqn{S = \sum_j h_j}, survival falls by the factor
#' \eqn{e^{-S d}} and the incidence of cause \eqn{j} grows by
#' \eqn{(h_j / S)(1 - e^{-S d})} times the survival to the row's start
#' (`method = "closed"`), or by \eqn{h_j d} times that survival
#' (`method = "euler"`, a first-order approximation).
#'
#' @param hazard A matrix or data frame of hazards, one row per person-period
#'   row and one column per cause.
#' @param dt Length of each row's interval (time at risk in it).
#' @param id Subject of each row.
#' @param cause The cause: a column number or column name of `hazard`.
#' @param method `"closed"` (exact for constant hazards) or `"euler"`.
#' @param nonfinite What a missing or infinite hazard means: `"na"` makes the
#'   row and the rest of its subject's rows `NA`; `"zero"` counts it as 0.
#' @return `pch_survival()` and `pch_cif()`: a numeric vector aligned with the
#'   rows. `pch_predict()`: a data frame with `id`, `survival` and one column
#'   `cif_<cause>` per cause.
#' @examples
#' haz <- cbind(relapse = c(0.10, 0.12, 0.30), death = c(0.05, 0.05, 0.10))
#' id <- c(1, 1, 2)
#' pch_predict(haz, dt = c(1, 1, 1), id = id)
#' pch_cif(haz, dt = c(1, 1, 1), id = id, cause = "death", method = "euler")
#' @export
pch_predict <- function(hazard, dt, id, method = c("closed", "euler"),
                        nonfinite = c("na", "zero")) {
  haz <- hazard_matrix(hazard)
  causes <- colnames(haz)
  if (is.null(causes)) causes <- as.character(seq_len(ncol(haz)))
  cif <- lapply(seq_len(ncol(haz)), function(k)
    pch_cif(haz, dt, id, cause = k, method = method, nonfinite = nonfinite))
  names(cif) <- paste0("cif_", causes)
  data.frame(id = id, survival = pch_survival(haz, dt, id, nonfinite = nonfinite), cif,
             check.names = FALSE)
}

#' @rdname pch_predict
#' @export
pch_survival <- function(hazard, dt, id, nonfinite = c("na", "zero")) {
  nonfinite <- match.arg(nonfinite)
  .pch_survival(subject_codes(id), dt, hazard_matrix(hazard), nonfinite == "zero")
}

#' @rdname pch_predict
#' @export
pch_cif <- function(hazard, dt, id, cause = 1L, method = c("closed", "euler"),
                    nonfinite = c("na", "zero")) {
  method <- match.arg(method)
  nonfinite <- match.arg(nonfinite)
  haz <- hazard_matrix(hazard)
  if (is.character(cause)) {
    k <- match(cause, colnames(haz))
    if (length(cause) != 1L || is.na(k))
      stop("'cause' must name one column of 'hazard'.", call. = FALSE)
    cause <- k
  }
  f <- if (method == "closed") .pch_absolute_risk else .pch_absolute_risk_euler
  f(subject_codes(id), dt, haz, cause, TRUE, nonfinite == "zero")
}

hazard_matrix <- function(hazard) {
  if (is.data.frame(hazard)) hazard <- as.matrix(hazard)
  if (!is.matrix(hazard)) hazard <- matrix(hazard, ncol = 1L)
  hazard
}

# Only equality of neighbouring rows matters, so any id (character, factor,
# double) becomes integer codes that are equal exactly where the ids are.
subject_codes <- function(id) {
  if (is.integer(id) && !is.factor(id)) return(id)
  match(id, unique(id))
}
