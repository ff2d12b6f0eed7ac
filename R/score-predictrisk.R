#' Predicted risks of a fit for riskRegression's scoring tools
#'
#' A method of `riskRegression::predictRisk()` for fits of [pch_fit()], so
#' that `riskRegression::Score()` (and the other tools of that package that
#' call `predictRisk()`) score a fit beside other models:
#' `Score(list(tarnwick = fit, cox = coxfit), formula = Hist(time, status) ~ 1,
#' data = test, cause = "death", times = c(5, 10))`. The method is
#' registered when riskRegression is installed (it is suggested, not
#' required); the risks are those of [predict.tw_fit()], from the grid's
#' start.
#'
#' `cause` is one of the fit's causes, by name or position, as for
#' [pch_score()]: `Score()` passes the `cause` it was given, so give it the
#' fit's cause name when the event of its formula holds the names (a factor
#' with the fit's levels), or the position of the cause among the fit's
#' causes when it holds codes 1, 2, .... Without `cause` (a survival outcome
#' in `Score()`), the risk is that of any event, one minus all-cause
#' survival.
#'
#' On the same subjects and risks, the Brier score and AUC that `Score()`
#' reports (`cens.model = "km"`) are those of [pch_score()].
#'
#' @param object A `"tw_fit"`.
#' @param newdata A data frame with the variables of the fit's chosen
#'   learners, one row per subject (a covariate path of several rows is
#'   refused: `Score()` needs one risk per row).
#' @param times Times at which risks are predicted, within the grid.
#' @param cause The cause, by name or position among the fit's causes;
#'   missing: any event.
#' @param ... Must be empty.
#' @return A matrix with one row per row of `newdata` and one column per
#'   time: the cumulative incidence of `cause` (or the risk of any event).
#' @seealso [pch_score()], [predict.tw_fit()]
#' @examplesIf requireNamespace("riskRegression", quietly = TRUE)
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$years <- pbc0$time / 365.25
#' setup <- pch_setup(survival::Surv(years, factor(status)) ~ 1, pbc0,
#'                    learners = list(main = ~ intervals() + steps(bili, 3) + edema),
#'                    min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' riskRegression::predictRisk(fit, pbc0[1:3, ], times = c(2, 5), cause = 2)
#' @exportS3Method riskRegression::predictRisk
predictRisk.tw_fit <- function(object, newdata, times, cause, ...) {
  check_dots_empty()
  check_required(c("newdata", "times"))
  newdata <- as.data.frame(newdata)
  causes <- object$setup$response$causes
  any_event <- missing(cause)
  if (!any_event) k <- match_cause(cause, causes)
  p <- predict(object, newdata, times = times, type = if (any_event) "survival" else "cif")
  if (nrow(p) != nrow(newdata) * length(times))
    tw_abort("predictRisk() gives one risk per row of 'newdata': rows that make a covariate path (several rows of one id) are not scored this way.",
             class = "data", arg = "'newdata'")
  risk <- if (any_event) 1 - p$survival else p[[paste0("cif_", causes[k])]]
  matrix(risk, nrow(newdata), length(times), byrow = TRUE)
}
