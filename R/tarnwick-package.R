#' tarnwick: survival and competing-risks prediction with piecewise-constant hazards
#'
#' Native routines for person-period data: expansion of grouped follow-up,
#' sparse 0/1 design columns, cross-validated Poisson deviance, and survival
#' and cumulative incidence from interval hazards.
#'
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
