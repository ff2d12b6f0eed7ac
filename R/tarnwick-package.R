#' tarnwick: survival and competing-risks prediction with piecewise-constant hazards
#'
#' Models each cause's hazard as a Poisson rate, constant within the
#' intervals of a time grid and log-linear in the covariates; compares
#' candidate models by cross-validated deviance; and turns the chosen hazards
#' into survival and cumulative incidence with intervals, scored on held-out
#' data. Fits run on events and exposure summed by covariate cell and
#' interval, from a cohort in memory or a register read in chunks on
#' `future` workers.
#'
#' @section The model layer:
#' * [pch_setup()] fixes the response (`Surv(time, event)`, or
#'   `Surv(entry, exit, event)` for delayed entry and time-varying
#'   covariates; a factor event gives competing risks), the time grid
#'   ([pch_breaks()] proposes one from the events), the learners written as
#'   formulas, and the cross-validation folds ([pch_folds()], from a hash of
#'   the subject id).
#' * [pch_fit()] tabulates the data ([pch_tabulate()]) and chooses a learner
#'   per cause by cross-validated Poisson deviance, with `glm`, `glmnet` or
#'   `mgcv::gam`; `print()`, `summary()` (rate ratios with intervals, per
#'   chosen units), `coef()`, `vcov()`, `confint()` and `nobs()` describe the
#'   fit, and [pch_effect()] and `plot(fit, term = )` the effect of a
#'   covariate on a hazard.
#' * [predict.tw_fit()] gives survival, cumulative incidence or hazards for
#'   new data, from time 0 or conditional on being event-free at an entry
#'   time (`start =`), along covariate paths, with simulation intervals;
#'   [plot.tw_fit()] draws them beside the Aalen–Johansen estimate.
#' * [pch_score()] (Brier score, index of prediction accuracy, AUC) and
#'   [pch_calibration()] measure accuracy, weighting by the inverse
#'   probability of remaining uncensored, on held-out folds (`cv = TRUE`)
#'   or at landmarks (`start =`).
#' * [pch_setup_chunks()] and [pch_tabulate_chunks()] build the same set-up
#'   and table from a register read in chunks under any [future::plan()];
#'   [tw_table_combine()] adds tables.
#'
#' @section Vignettes:
#' * `vignette("competing-risks", package = "tarnwick")`: a competing-risks
#'   analysis of `survival::pbc`, from the set-up and the learners through
#'   learner choice, rate ratios and effect plots, risks with intervals,
#'   held-out Brier score, AUC and calibration, to the agreement with
#'   Aalen–Johansen.
#' * `vignette("registers", package = "tarnwick")`: age as the time scale
#'   with delayed entry, risk from a current age, covariate paths, landmark
#'   scoring, and the same model over chunks of a register on `future`
#'   workers.
#'
#' @section Learners:
#' Learners are formulas read by [stats::terms()] and [stats::model.frame()]
#' with the specials `intervals()` (one rate per interval) and [steps()]
#' (step functions at quantile or given cut points, kept through
#' [stats::makepredictcall()] as `splines::ns()` keeps its knots). Any term
#' `glm()` takes of a numeric covariate (`log(bili)`, `splines::ns(age, 4)`,
#' products with factors or with the time midpoint `.time`) is fitted
#' exactly on the table, and `s()` and `te()` of mgcv with
#' `engine = "gam"`; see [learner-terms]. A set-up keeps of its formulas'
#' environments only the values they use, so it stays small when saved or
#' sent to workers.
#'
#' @section Degenerate problems:
#' A number a user sees is right or flagged. A cause without events and an
#' interval without exposure are errors saying what to change. A column with
#' exposure but no events of a cause (an interval, a level) has the
#' maximum-likelihood rate 0: [pch_fit()] keeps it (coefficient `-Inf`),
#' warns with class `tarnwick_warning_boundary` and marks it in `summary()`;
#' non-convergence warns with `tarnwick_warning_convergence`. Every exported
#' function and method refuses unknown arguments, and calls that draw no
#' random numbers leave the random state alone.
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
#' * `tarnwick_error_model`: a model that cannot be fitted or used as asked;
#' * `tarnwick_error_chunk`: a chunk of a register that could not be read or
#'   used, named in the message.
#'
#' The condition carries the call of the exported function, so
#' `tryCatch(..., tarnwick_error_data = function(e) ...)` can tell them
#' apart.
#'
#' @section Building blocks:
#' The native routines under the model layer are exported for learners
#' fitted elsewhere: [person_period()] splits follow-up into person-period
#' rows; [design_numeric()], [design_factor()] and [design_interactions()]
#' make sparse 0/1 design columns, bound by [design_matrix()] (or
#' [design_frame()] for a `glm()` formula) and rebuilt on new data by
#' [design_encode()]; [cv_deviance()] and [cv_deviance_hazard()] compare
#' fitted learners out of fold; [pch_predict()], [pch_survival()] and
#' [pch_cif()] turn interval hazards into survival and cumulative
#' incidence.
#'
#' @md
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef confint nobs predict vcov
"_PACKAGE"
