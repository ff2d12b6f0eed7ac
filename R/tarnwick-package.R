#' tarnwick: survival and competing-risks prediction with piecewise-constant hazards
#'
#' Native routines for person-period data: expansion of grouped follow-up,
#' sparse 0/1 design columns, cross-validated Poisson deviance, and survival
#' and cumulative incidence from interval hazards.
#'
#' @section Workflow:
#' [person_period()] splits follow-up into person-period rows;
#' [design_numeric()], [design_factor()] and [design_interactions()] make
#' sparse 0/1 design columns, bound by [design_matrix()]; the Poisson model
#' is fitted with `glm()` or `glmnet()` as [design_frame()] shows;
#' [cv_deviance()] compares fitted models out of fold; [pch_predict()] turns
#' the hazards into survival and cumulative incidence.
#'
#' @section Errors:
#' Every error the exported functions raise inherits from `tarnwick_error`
#' and from one of
#' * `tarnwick_error_argument`: an argument of the wrong type, length or
#'   range, named as the user wrote it;
#' * `tarnwick_error_data`: a value met inside the data, such as follow-up
#'   beyond the last break, a negative hazard at some row, an id that comes
#'   back, or a level of new data not seen before (row and column numbers are
#'   in the message and, where known, in the fields `row` and `col`);
#' * `tarnwick_error_model` and `tarnwick_error_chunk`, for the modelling
#'   and chunked-fitting layers.
#'
#' The condition carries the call of the exported function, so
#' `tryCatch(..., tarnwick_error_data = function(e) ...)` can tell them
#' apart.
#'
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef confint nobs predict vcov
"_PACKAGE"
