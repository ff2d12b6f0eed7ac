#' Brier score, index of prediction accuracy and AUC of predicted risks
#'
#' Scores predicted cumulative incidences (absolute risks) of one cause at
#' chosen horizons against right-censored follow-up with competing risks,
#' weighting the observed outcomes by the inverse probability of remaining
#' uncensored (IPCW). `x` is a matrix of predicted risks (one row per
#' subject, one column per horizon), a named list of such matrices (models
#' compared on the same subjects), a fitted model from [pch_fit()], whose
#' risks are predicted for `newdata` (or, with `cv = TRUE`, for each subject
#' by the refit that did not see the subject's fold), or a named list of
#' fits (fits or learners compared on the same data). Each measure comes
#' with its standard error and 95% interval, and every two models with the
#' difference of their measures, its interval and p-value.
#'
#' @section Definitions:
#' Let \eqn{T_i} be the follow-up time of subject \eqn{i}, \eqn{D_i} its
#' status (censored, the cause of interest, or another cause), \eqn{t} the
#' horizon, \eqn{F_i(t)} the predicted risk and
#' \eqn{Y_i(t) = 1\{T_i \le t, D_i = \mathrm{cause}\}}. \eqn{G} is the
#' Kaplan–Meier estimate of the censoring distribution (censoring as the
#' event, the other outcomes as censored; within the strata of `cens_strata`
#' when given), \eqn{G(s-)} its value just before \eqn{s}. The weights are
#' \deqn{W_i(t) = \frac{1\{T_i \le t, D_i \ne \mathrm{censored}\}}{G(T_i-)}
#'   + \frac{1\{T_i > t\}}{G(t)},}
#' zero for subjects censored by \eqn{t}.
#' * Brier score: \eqn{\mathrm{BS}(t) = \frac{1}{n}\sum_i W_i(t)\,(Y_i(t) -
#'   F_i(t))^2} (Graf et al. 1999; Gerds and Schumacher 2006).
#' * Null model: the same score of the Aalen–Johansen estimate of the
#'   cause's cumulative incidence, the same number for every subject,
#'   estimated on the scored subjects (with `cv = TRUE`: on the other folds).
#' * Index of prediction accuracy: \eqn{\mathrm{IPA}(t) = 1 -
#'   \mathrm{BS}(t) / \mathrm{BS}_0(t)} (Kattan and Gerds 2018).
#' * AUC: cases are the subjects with the cause by \eqn{t} (weight
#'   \eqn{1/G(T_i-)}); controls are those still event-free at \eqn{t}
#'   (weight \eqn{1/G(t)}) together with those who had another cause by
#'   \eqn{t} (weight \eqn{1/G(T_j-)}), the second definition of Blanche,
#'   Dartigues and Jacqmin-Gadda (2013). Then
#'   \deqn{\mathrm{AUC}(t) = \frac{\sum_{i \in \mathrm{cases}} \sum_{j \in
#'   \mathrm{controls}} w_i w_j \left(1\{F_i > F_j\} + \tfrac12 1\{F_i =
#'   F_j\}\right)}{\sum_i w_i \sum_j w_j},}
#'   the area under the weighted ROC curve, ties counting one half.
#'
#' These are the definitions of `riskRegression::Score()` with
#' `cens.model = "km"` and its default AUC for competing risks; on the same
#' risks the two agree to rounding (the package's tests compare them on
#' `survival::pbc` and `survival::mgus2`).
#'
#' With `cv = TRUE`, the scores are computed on each held-out fold of the
#' fit's folds separately, the risks coming from the refit without that fold
#' and the null model from the Aalen–Johansen estimate on the other folds
#' (censoring is estimated within the fold). The Brier scores are then
#' averaged over the folds weighted by their numbers of subjects, the IPA is
#' computed from these averages, and the AUC is averaged with the same
#' weights over the folds that have both cases and controls. The scores of
#' every fold are kept in the attribute `"folds"`.
#'
#' The censoring distribution is estimated once (one sort of the follow-up
#' times), and the AUC needs one sort of the risks per horizon, so that a
#' million subjects at several horizons are scored in seconds.
#'
#' @section Standard errors, intervals and differences:
#' Each measure \eqn{\hat{\theta}}{theta} is asymptotically linear,
#' \eqn{\hat{\theta} - \theta \approx \frac{1}{n} \sum_i \mathrm{IF}_i}{theta.hat
#' - theta ~ mean(IF)}, and its standard error is \eqn{\mathrm{sd}(\mathrm{IF}) /
#' \sqrt{n}}{sd(IF) / sqrt(n)}, with the influence function evaluated at the
#' estimates. \eqn{\mathrm{IF}_i}{IF_i} has two parts. The first is the
#' subject's own term with the weights taken as known: for the Brier score
#' \eqn{W_i(t)(Y_i(t) - F_i(t))^2 - \mathrm{BS}(t)}{W_i(t) (Y_i(t) - F_i(t))^2
#' - BS(t)}; for the AUC, the Hájek projection of the weighted two-sample
#' statistic (the weighted share of controls below a case, or of cases above
#' a control, ties counting one half, against the AUC), as in Blanche,
#' Dartigues and Jacqmin-Gadda (2013). The second is the effect of the
#' subject on the Kaplan–Meier estimate of censoring in the weights: each
#' weight \eqn{1/G(s_j)} moves by \eqn{\int_0^{s_j} dM^C_i(u) / y(u)}{the
#' integral over (0, s_j] of dM_i(u) / y(u)}, where \eqn{M^C_i}{M_i} is
#' subject \eqn{i}'s censoring martingale (censoring hazard of the
#' Nelson–Aalen form, all with \eqn{T \ge u}{T >= u} at risk at \eqn{u}) and
#' \eqn{y(u)} the share of subjects with \eqn{T \ge u}{T >= u} (within the
#' subject's censoring stratum); \eqn{s_j} is \eqn{T_j-} for an event by the
#' horizon and the horizon for the event-free.
#'
#' This is the method of `riskRegression::Score()` with `se.fit = TRUE`,
#' `cens.model = "km"` and `conservative = FALSE`; on the same risks the
#' standard errors, intervals, differences and p-values agree with it to
#' 1e-6 (the package's tests compare them). Two things are this package's
#' own: the IPA's standard error, by the delta method from the influence
#' functions of the model's and the null model's Brier scores (the null
#' model's risk taken as given, as its Brier score is in `Score()`), and
#' standard errors with `cens_strata`, where the same formula holds within
#' each stratum's Kaplan–Meier. The AUC's standard error does not depend on
#' how the causes are coded (riskRegression 2022.11.28 gives another value
#' when the cause scored is not the first cause of the outcome).
#'
#' The intervals are Wald intervals, estimate \eqn{\pm 1.96} standard
#' errors, cut to \eqn{[0, 1]} for the Brier score and the AUC and at 1 for
#' the IPA. The difference of two models on the same subjects (the later
#' model in `x` minus the earlier one, every pair, at every horizon) has the
#' influence function of the difference of their influence functions, which
#' takes the pairing into account; the p-value is the two-sided Wald test
#' of no difference, \eqn{2\Phi(-|d| / \mathrm{se}(d))}{2 pnorm(-|d| / se(d))}. They are in the
#' attribute `"differences"`.
#'
#' These standard errors assume that censoring is independent of the event
#' times and of the predicted risks (within the censoring strata), that
#' \eqn{G} is estimated by Kaplan–Meier on the scored subjects, and that the
#' predicted risks are fixed functions of the covariates: the uncertainty of
#' fitting the models is not included, and risks scored on the data that
#' fitted them are optimistic (score held out, `cv = TRUE`, or on new data).
#' They are large-sample approximations: with few cases by the horizon, or
#' \eqn{G(t)} near zero, they are unreliable. With `cv = TRUE`, each fold's
#' influence functions are those of the fold's scores (the fold's models
#' taken as given), and stacked over the folds they are those of the
#' averages.
#'
#' @references
#' Gerds TA, Kattan MW (2021). *Medical Risk Prediction Models: With Ties to
#' Machine Learning*. Chapman and Hall/CRC.
#'
#' Graf E, Schmoor C, Sauerbrei W, Schumacher M (1999). Assessment and
#' comparison of prognostic classification schemes for survival data.
#' *Statistics in Medicine* 18, 2529–2545.
#'
#' Gerds TA, Schumacher M (2006). Consistent estimation of the expected Brier
#' score in general survival models with right-censored event times.
#' *Biometrical Journal* 48, 1029–1040.
#'
#' Blanche P, Dartigues JF, Jacqmin-Gadda H (2013). Estimating and comparing
#' time-dependent areas under receiver operating characteristic curves for
#' censored event times with competing risks. *Statistics in Medicine* 32,
#' 5381–5397.
#'
#' Kattan MW, Gerds TA (2018). The index of prediction accuracy: an intuitive
#' measure useful for evaluating risk prediction models. *Diagnostic and
#' Prognostic Research* 2, 7.
#'
#' @param x Predicted risks: a numeric matrix with one row per subject and one
#'   column per horizon (a vector for a single horizon), a named list of such
#'   matrices, a `tw_fit`, or a list of `tw_fit`s (named, or named by the
#'   learner each chose for the cause) scored on the same `newdata` with the
#'   arguments of the `tw_fit` method; held out (`cv = TRUE`) they must share
#'   their folds (fits of one set-up with different `learners`, for
#'   instance).
#' @param ... Arguments passed to the methods; the methods refuse any
#'   other.
#' @param time Follow-up time of each subject.
#' @param event Status of each subject at `time`: 0 for censored and a
#'   positive whole number for a cause, `TRUE`/`FALSE`, or a factor whose
#'   first level is censoring and whose other levels are the causes.
#' @param times The horizons, one per column of the risk matrices.
#' @param cause The cause whose risk is scored: a cause name (a level of a
#'   factor `event`, or a code of a numeric one) or, for a `tw_fit`, one of
#'   its causes. Default: the first cause.
#' @param cens_strata `NULL` (one Kaplan–Meier estimate of censoring for all
#'   subjects) or a vector or factor of strata, one per subject (for a
#'   `tw_fit`, a one-sided formula or a column name of the data), within
#'   which censoring is estimated separately.
#' @param auc Compute the AUC (`TRUE`) or only the Brier scores.
#' @param se Compute standard errors, intervals and the differences between
#'   models (`TRUE`), or the measures alone.
#' @return A data frame of class `tw_score`, one row per model and horizon:
#'   `model`, `cause`, `time`, `n` (subjects), `cases` (cause by the
#'   horizon), `controls` (event-free at the horizon or another cause by it),
#'   `censored` (censored by the horizon), `brier`, `brier_null`, `ipa`,
#'   `auc`, and with `se = TRUE` `brier_se`, `brier_lower`, `brier_upper`,
#'   `ipa_se`, `ipa_lower`, `ipa_upper`, `auc_se`, `auc_lower`, `auc_upper`.
#'   With two or more models and `se = TRUE`, the attribute `"differences"`
#'   is a data frame with one row per pair of models, horizon and measure:
#'   `model`, `reference` (the earlier model), `cause`, `time`, `measure`
#'   (`"brier"`, `"ipa"` or `"auc"`), `difference` (model minus reference),
#'   `se`, `lower`, `upper` and `p_value`. Landmark scores add a `start`
#'   column to both.
#' @seealso [pch_calibration()] for calibration at a horizon.
#' @examples
#' set.seed(2)
#' n <- 400
#' x <- rnorm(n)
#' t1 <- rexp(n, 0.1 * exp(x)); t2 <- rexp(n, 0.05); cens <- runif(n, 0, 15)
#' time <- pmin(t1, t2, cens)
#' event <- ifelse(cens < pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
#' times <- c(2, 5)
#' # the true risk of cause 1 at each horizon (exponential hazards)
#' h1 <- 0.1 * exp(x); h <- h1 + 0.05
#' risk <- sapply(times, function(t) h1 / h * (1 - exp(-h * t)))
#' pch_score(risk, time = time, event = event, times = times, cause = 1)
#' # two models on the same subjects: is the true risk better than a risk
#' # that ignores x?
#' flat <- matrix(colMeans(risk), n, 2, byrow = TRUE)
#' s <- pch_score(list(flat = flat, true = risk), time = time, event = event,
#'                times = times, cause = 1)
#' s
#' attr(s, "differences")
#' @export
pch_score <- function(x, ...) UseMethod("pch_score")

#' @rdname pch_score
#' @export
pch_score.default <- function(x, time, event, times, cause = NULL,
                              cens_strata = NULL, auc = TRUE, se = TRUE, ...) {
  score_matrices(x, time, event, times, cause, cens_strata, auc, se, ..., call = sys.call())
}

# Scores of risk matrices (one model or a list of them); `call` is the
# user's call, through the default method or the list method.
score_matrices <- function(x, time, event, times, cause = NULL, cens_strata = NULL,
                           auc = TRUE, se = TRUE, ..., call = tw_caller()) {
  check_dots_empty(call = call)
  check_required(c("x", "time", "event", "times"), call = call)
  check_flag(auc, call = call)
  check_flag(se, call = call)
  times <- check_horizons(times, call = call)
  out <- score_outcome(time, event, cause, call = call)
  n <- length(out$time)
  risks <- risk_models(x, n, length(times), call = call)
  strata <- strata_codes(cens_strata, n, call = call)
  finish_score(score_risks(risks, out, times, strata, auc = auc, se = se))
}

# The outcome reduced to what scoring needs: time, and status 0 (censored),
# 1 (the cause scored) or 2 (any other cause); `cause` is its name. By
# default the cause scored is the first: a factor's first cause, the
# smallest code with events of numeric codes.
score_outcome <- function(time, event, cause, call = tw_caller()) {
  check_number(time, min = 0, arg = "'time'", call = call)
  event <- check_same_length(event, length(time), "'time'", arg = "'event'", call = call)
  ev <- event_outcome(event, arg = "'event'", call = call)
  if (!length(ev$causes))
    tw_abort("'event' has no cause: a factor needs a level besides censoring, and codes an event.",
             call = call, arg = "'event'")
  k <- if (!is.null(cause)) match_cause(cause, ev$causes, call = call)
       else if (is.factor(event) || !any(ev$code > 0L)) 1L else min(ev$code[ev$code > 0L])
  outcome_from_codes(time, ev$code, k, ev$causes[k])
}

outcome_from_codes <- function(time, code, k, cause) {
  status <- (code != 0L) * (2L - (code == k))
  list(time = as.double(time), status = status, cause = cause)
}

subset_outcome <- function(out, i) {
  list(time = out$time[i], status = out$status[i], cause = out$cause)
}

# Predicted risks as a named list of n x length(times) matrices.
risk_models <- function(x, n, nt, call = tw_caller()) {
  if (is.data.frame(x)) x <- as.matrix(x)
  models <- if (is.list(x)) x else list(x)
  if (is.null(names(models)))
    names(models) <- if (length(models) == 1L) "model" else paste0("model", seq_along(models))
  if (anyNA(names(models)) || any(!nzchar(names(models))) || anyDuplicated(names(models)))
    tw_abort("The models in 'x' must have distinct, non-empty names.", call = call, arg = "'x'")
  for (m in names(models)) {
    r <- models[[m]]
    if (is.data.frame(r)) r <- as.matrix(r)
    if (!is.numeric(r) || is.factor(r))
      tw_abort(sprintf("The predicted risks of model \"%s\" must be numeric, not %s.",
                       m, type_label(r)), call = call, arg = "'x'")
    if (is.null(dim(r))) dim(r) <- c(length(r), 1L)
    if (!identical(dim(r), c(as.integer(n), as.integer(nt))))
      tw_abort(sprintf(paste("The predicted risks of model \"%s\" must have one row per",
                             "subject (%d) and one column per horizon (%d), not %d x %d."),
                       m, n, nt, nrow(r), ncol(r)), call = call, arg = "'x'")
    lo <- if (length(r)) min(r) else 0                # NA or NaN if any is
    hi <- if (length(r)) max(r) else 0
    if (is.na(lo) || is.na(hi) || lo < 0 || hi > 1) {
      bad <- which(!is.finite(r) | r < 0 | r > 1)
      tw_abort(sprintf("The predicted risks of model \"%s\" must lie in [0, 1]; found %s (subject %d).",
                       m, format(r[bad[1L]]), (bad[1L] - 1L) %% n + 1L),
               class = "data", call = call, arg = "'x'")
    }
    if (!is.double(r)) storage.mode(r) <- "double"
    models[[m]] <- r
  }
  models
}

# Strata of the censoring distribution as integer codes 1..S.
strata_codes <- function(strata, n, call = tw_caller()) {
  if (is.null(strata)) return(rep.int(1L, n))
  strata <- check_same_length(strata, n, "'time'", arg = "'cens_strata'", call = call)
  if (anyNA(strata))
    tw_abort("'cens_strata' must not be missing.", call = call, arg = "'cens_strata'")
  match(strata, sort(unique(strata)))
}

# The null model: the Aalen–Johansen cumulative incidence of the cause at the
# horizons, one number per horizon for everybody.
null_risk <- function(out, times, tab = NULL) {
  if (is.null(tab))
    tab <- risk_set_table(out$time, out$status, rep.int(1L, length(out$time)))
  step_at(tab, aalen_johansen(tab), times, 1L, 0)[1L, ]
}

# The null model of each held-out fold in `folds`: the Aalen–Johansen
# estimate on the other folds at the horizons, from one sort of all
# subjects. Only the times with an event up to the last horizon move an
# estimate; at each the other folds' events are all subjects' less the
# fold's, and their number at risk all subjects' less the fold's subjects
# not ended before. A time at which the other folds have no event
# multiplies their survival by 1 and adds 0 to the incidence, as in their
# own table: each estimate is, to the bit, that of null_risk() on the other
# folds.
held_out_null <- function(out, times, fold, folds) {
  tab <- risk_set_table(out$time, out$status, rep.int(1L, length(out$time)))
  ev <- which((tab$d1 + tab$d2) > 0 & tab$time <= max(times))
  t_ev <- tab$time[ev]
  at <- findInterval(times, t_ev)
  pos <- integer(length(tab$time))               # each time's place among the event times
  pos[ev] <- seq_along(ev)
  lapply(folds, function(f) {
    i <- which(fold == f)
    run <- tab$run[i]
    st <- out$status[i]
    d1 <- tab$d1[ev] - tabulate(pos[run[st == 1L]], length(ev))
    d <- d1 + (tab$d2[ev] - tabulate(pos[run[st == 2L]], length(ev)))
    # the fold's subjects at risk at each event time: those not ended before
    nrisk <- tab$nrisk[ev] - (length(i) - findInterval(ev - 0.5, sort.int(run, method = "radix")))
    on <- d > 0
    step <- rep(1, length(ev))
    step[on] <- 1 - d[on] / nrisk[on]
    before <- c(1, cumprod(step))[seq_along(ev)]
    inc <- numeric(length(ev))
    inc[on] <- before[on] * d1[on] / nrisk[on]
    v <- numeric(length(times))
    v[at > 0L] <- cumsum(inc)[at[at > 0L]]
    v
  })
}

# Brier scores, null Brier scores and AUCs of every model at every horizon,
# with (se = TRUE) their standard errors and intervals and the differences
# between models (attribute "differences"). `null` (optional): the null
# model's risk at each horizon; by default the Aalen–Johansen estimate on
# the same subjects.
score_risks <- function(risks, out, times, strata, auc = TRUE, null = NULL, se = TRUE) {
  time <- out$time
  status <- out$status
  n <- length(time)
  ns <- max(strata, 1L)
  tab <- risk_set_table(time, status, strata)
  G <- censoring_km(tab)
  # 1 / G(T_i-) for subjects with an event, 0 for the censored
  w_event <- (status != 0L) / lag_by(G, tab$first)[tab$run]
  G_t <- step_at(tab, G, times, ns, 1)                # G(t) by stratum
  if (is.null(null)) null <- null_risk(out, times, if (ns == 1L) tab)
  if (se) tab <- sorted_runs(tab)
  cause <- status == 1L
  rows <- vector("list", length(times) * length(risks))
  IFs <- rows
  for (j in seq_along(times)) {
    t <- times[j]
    alive <- time > t
    # G(t) = 0 only when nobody is followed beyond t
    g_inv <- ifelse(G_t[, j] > 0, 1 / G_t[, j], 0)
    if (ns > 1L) g_inv <- g_inv[strata]
    # weights by arithmetic on the indicators: one pass each, no subsetting
    w <- w_event * (!alive) + g_inv * alive
    case <- cause & !alive
    y <- as.double(case)
    cases <- sum(case)
    censored <- sum(!alive & status == 0L)
    loss0 <- w * (y - null[j])^2
    bs0 <- sum(loss0) / n
    for (m in seq_along(risks)) {
      r <- risks[[m]][, j]
      loss <- w * (y - r)^2
      bs <- sum(loss) / n
      a <- if (auc) auc_influence(r, w, y, terms = se) else list(auc = NA_real_, own = rep(NA_real_, n))
      k <- (m - 1L) * length(times) + j
      rows[[k]] <- data.frame(
        model = names(risks)[m], cause = out$cause, time = t, n = n, cases = cases,
        controls = n - cases - censored, censored = censored,
        brier = bs, brier_null = bs0, ipa = 1 - bs / bs0, auc = a$auc,
        stringsAsFactors = FALSE)
      if (se) {
        own <- cbind(brier = loss - bs, null = loss0 - bs0, auc = a$own)
        IF <- own + censoring_influence(cbind(loss, loss0, a$own), tab, out, t)
        inf <- score_inference(IF, bs, bs0, a$auc)
        rows[[k]] <- cbind(rows[[k]], as.data.frame(inf$table))
        IFs[[k]] <- inf$IF
      }
    }
  }
  res <- do.call(rbind, rows)
  rownames(res) <- NULL
  res <- structure(res, class = c("tw_score", "data.frame"))
  if (se) attr(res, "influence") <- IFs
  res
}

#' @rdname pch_score
#' @param newdata For a `tw_fit`: a data frame with the response of the
#'   fit's formula (right-censored, one row per subject) and the learners'
#'   variables of the chosen learners. With `cv = TRUE`, the data the model
#'   was fitted on, and a set-up with an `id` column: each subject is given
#'   its fold as in fitting ([pch_folds()] of its id, never its row
#'   position), and data whose table differs from the fit's (other or fewer
#'   subjects) is refused with an error of class `tarnwick_error_data`.
#' @param cv For a `tw_fit`: score the risks predicted for each subject by the
#'   refit without the subject's fold (`TRUE`), or by the fit itself
#'   (`FALSE`).
#' @param start For a `tw_fit`: `NULL` (risks from the grid's start, one row
#'   per subject followed from there), or one or more landmark times `s`:
#'   the subjects under observation and event-free at `s` (entry \eqn{\le s
#'   <} exit; with several rows per subject, the row covering `s` gives the
#'   covariates) are scored on their risk of each cause in `(s, s + time]`,
#'   predicted conditional on being event-free at `s` ([predict.tw_fit()]
#'   with `start`), against their follow-up from `s` on; censoring is
#'   estimated among them. Several landmarks are scored at once (dynamic
#'   prediction), the result then having a `start` column. This is
#'   `riskRegression::Score()` on the landmark data set (time minus `s`,
#'   status, the same risks, `cens.model = "km"`).
#' @export
pch_score.tw_fit <- function(x, newdata, times, cause = NULL, cens_strata = NULL,
                             auc = TRUE, cv = FALSE, start = NULL, se = TRUE, ...) {
  call <- sys.call()
  check_dots_empty()
  check_required(c("newdata", "times"))
  score_fits(list(x), newdata, times, cause, cens_strata, auc, cv, start, se, call = call)
}

#' @rdname pch_score
#' @export
pch_score.list <- function(x, ...) {
  call <- sys.call()
  fit <- vapply(x, inherits, NA, "tw_fit")
  if (!any(fit)) return(score_matrices(x, ..., call = call))
  if (!all(fit))
    tw_abort(sprintf("'x' must be a list of fits or of risk matrices; element %d is %s.",
                     which(!fit)[1L], type_label(x[[which(!fit)[1L]]])), call = call, arg = "'x'")
  score_fits(x, ..., call = call)
}

# Scores of one or more fits on the same subjects of `newdata`: every fit
# predicts the risks of the cause for the same outcome (and, held out, the
# same folds), scored side by side so that their differences are paired.
score_fits <- function(fits, newdata, times, cause = NULL, cens_strata = NULL, auc = TRUE,
                       cv = FALSE, start = NULL, se = TRUE, ..., call = tw_caller()) {
  check_dots_empty(call = call)
  check_required(c("newdata", "times"), call = call)
  check_flag(auc, call = call)
  check_flag(cv, call = call)
  check_flag(se, call = call)
  landmarks(start, fits[[1L]]$setup, function(s) {
    p <- lapply(fits, fit_predictions, newdata, times, cause, cens_strata, cv, s, call = call)
    risks <- stats::setNames(lapply(p, `[[`, "risk"), fit_names(fits, p, call = call))
    p1 <- p[[1L]]
    check_same_subjects(p, cv, call = call)
    if (!cv) return(finish_score(score_risks(risks, p1$out, p1$times, p1$strata,
                                             auc = auc, se = se)))
    folds <- sort(unique(p1$fold))
    nulls <- held_out_null(p1$out, p1$times, p1$fold, folds)
    per <- lapply(seq_along(folds), function(k) {
      f <- folds[k]
      i <- p1$fold == f
      s <- score_risks(lapply(risks, function(r) r[i, , drop = FALSE]),
                       subset_outcome(p1$out, i), p1$times,
                       match(p1$strata[i], unique(p1$strata[i])), auc = auc,
                       null = nulls[[k]], se = se)
      res <- cbind(fold = f, as.data.frame(unclass(s), stringsAsFactors = FALSE))
      attr(res, "influence") <- attr(s, "influence")
      res
    })
    finish_score(cv_average(per))
  }, call = call)
}

# Names of the fits scored together: the names of the list, or else the
# learner each fit chose for the cause.
fit_names <- function(fits, p, call = tw_caller()) {
  nm <- names(fits)
  if (is.null(nm)) nm <- vapply(p, `[[`, "", "learner")
  if (anyNA(nm) || any(!nzchar(nm)) || anyDuplicated(nm))
    tw_abort("The fits in 'x' must have distinct, non-empty names (name the list).",
             call = call, arg = "'x'")
  nm
}

# Fits compared on the same data must score the same subjects with the same
# outcome (the same response), and held out, fold by fold.
check_same_subjects <- function(p, cv, call = tw_caller()) {
  for (q in p[-1L]) {
    same <- identical(q$out$time, p[[1L]]$out$time) &&
      identical(q$out$status, p[[1L]]$out$status) && identical(q$times, p[[1L]]$times) &&
      (!cv || identical(q$fold, p[[1L]]$fold))
    if (!same)
      tw_abort(sprintf("The fits in 'x' must score the same subjects of 'newdata' with the same outcome%s.",
                       if (cv) " and, held out, the same folds (the same ids, 'nfold' and seed)" else ""),
               class = "data", call = call, arg = "'x'")
  }
}

# Scores at each landmark of `start` (NULL: from the grid's start), put
# together with a `start` column when landmarks are given, in the table and
# in its attributes "folds" and "differences".
landmarks <- function(start, setup, f, call = tw_caller()) {
  if (is.null(start)) return(f(NULL))
  check_number(start, arg = "'start'", call = call)
  if (!length(start)) tw_abort("'start' must hold at least one landmark time.", call = call,
                               arg = "'start'")
  br <- setup$breaks
  if (any(start < br[1L] | start >= br[length(br)]))
    tw_abort(sprintf("'start' must lie within the grid, from %s to before %s.", format(br[1L]),
                     format(br[length(br)])), call = call, arg = "'start'")
  parts <- lapply(start, f)
  with_start <- function(what) {
    d <- lapply(seq_along(start), function(i) {
      r <- if (is.null(what)) parts[[i]] else attr(parts[[i]], what)
      if (!is.null(r)) cbind(start = start[i], as.data.frame(unclass(r), stringsAsFactors = FALSE))
    })
    if (all(vapply(d, is.null, NA))) return(NULL)
    d <- do.call(rbind, d)
    rownames(d) <- NULL
    d
  }
  res <- with_start(NULL)
  for (a in c("folds", "differences")) attr(res, a) <- with_start(a)
  class(res) <- class(parts[[1L]])
  res
}

# The fold scores put together: counts summed; Brier scores averaged with
# the folds' sizes as weights (the Brier score of all held-out predictions,
# censoring estimated within folds), IPA from those averages, AUC averaged
# with the same weights over the folds that have cases and controls. The
# influence functions of the folds, stacked, are those of the averages
# (each fold's subjects enter its own fold's estimate only), which gives
# their standard errors.
cv_average <- function(per) {
  folds <- do.call(rbind, per)
  inf <- unlist(lapply(per, attr, "influence"), recursive = FALSE)
  se <- !is.null(inf)
  key <- interaction(folds$model, folds$time, drop = TRUE, lex.order = TRUE)
  groups <- split(seq_len(nrow(folds)), key)
  rows <- lapply(groups, function(k) {
    d <- folds[k, ]
    wb <- d$n / sum(d$n)
    ok <- !is.na(d$auc)
    row <- data.frame(model = d$model[1L], cause = d$cause[1L], time = d$time[1L],
               n = sum(d$n), cases = sum(d$cases), controls = sum(d$controls),
               censored = sum(d$censored), brier = sum(wb * d$brier),
               brier_null = sum(wb * d$brier_null),
               ipa = 1 - sum(wb * d$brier) / sum(wb * d$brier_null),
               auc = if (any(ok)) sum(d$n[ok] * d$auc[ok]) / sum(d$n[ok]) else NA_real_,
               stringsAsFactors = FALSE)
    if (!se) return(list(row = row))
    IF <- do.call(rbind, inf[k])[, c("brier", "null", "auc"), drop = FALSE]
    s <- score_inference(IF, row$brier, row$brier_null, row$auc)
    list(row = cbind(row, as.data.frame(s$table)), IF = s$IF)
  })
  o <- order(match(vapply(rows, function(r) r$row$model, ""), unique(folds$model)),
             match(vapply(rows, function(r) r$row$time, 0), unique(folds$time)))
  rows <- rows[o]
  res <- do.call(rbind, lapply(rows, `[[`, "row"))
  rownames(res) <- NULL
  res <- structure(res, class = c("tw_score", "data.frame"))
  if (se) attr(res, "influence") <- lapply(rows, `[[`, "IF")
  attr(res, "folds") <- folds
  res
}

# The table a user sees: the differences between models from the influence
# functions, which are then dropped.
finish_score <- function(res) {
  inf <- attr(res, "influence")
  attr(res, "influence") <- NULL
  if (!is.null(inf)) attr(res, "differences") <- score_differences(res, inf)
  res
}

# Outcome, censoring strata and predicted risks of one cause for the
# subjects of `data`: by the fit itself, or (cv) by the refit without each
# subject's fold, which is also returned.
fit_predictions <- function(fit, data, times, cause, cens_strata, cv, start = NULL,
                            call = tw_caller()) {
  setup <- fit$setup
  check_data_frame(data, arg = "'newdata'", call = call)
  causes <- setup$response$causes
  k <- match_cause(if (is.null(cause)) 1L else cause, causes, call = call)
  y <- eval_response(setup$response, data, fast = TRUE, call = call)
  # the direct reading leaves the starts of right-censored rows out
  if (is.null(y$start)) y$start <- numeric(length(y$stop))
  ids <- data_ids(setup, data, call = call)
  check_follow_up(y, ids, call = call)
  if (is.null(start)) {
    times <- check_times(setup, times, call = call)
    if (any(y$start > setup$breaks[1L]) || anyDuplicated(ids))
      tw_abort(paste("Scoring from the grid's start needs one row per subject followed from there;",
                     "with delayed entry or several rows per subject, score at a landmark",
                     "(start = )."), class = "data", call = call)
    rows <- seq_len(nrow(data))
    out <- outcome_from_codes(y$stop, y$code, k, causes[k])
  } else {
    times <- check_times(setup, times, start, relative = TRUE, call = call)
    lm <- landmark_rows(y, ids, start)
    if (!length(lm$rows))
      tw_abort(sprintf("No subject is under observation and event-free at the landmark %s.",
                       format(start)), class = "data", call = call)
    rows <- lm$rows
    out <- outcome_from_codes(lm$time, lm$code, k, causes[k])
  }
  sub <- if (is.null(start)) data else data[rows, , drop = FALSE]
  strata <- fit_strata(cens_strata, sub, call = call)
  learner <- fit$chosen[[k]]
  # the risks come from pch_risk(), the road of predict(): held out, each
  # subject's from the model without its fold
  if (!cv)
    return(list(risk = in_call(pch_risk(fit, sub, times, cause = k, start = start), call),
                out = out, times = times, strata = strata, learner = learner))
  check_fitted_data(fit, data, call = call)
  fold <- data_folds(setup, data, call = call)$fold[rows]
  risk <- in_call(pch_risk(fit, sub, times, cause = k, start = start, fold = fold), call)
  list(risk = risk, out = out, times = times, strata = strata, learner = learner, fold = fold)
}

# The landmark data at `s`: subjects under observation and event-free at s
# (their first entry <= s < their last exit, and a row covering s), each
# by the row covering s (its covariates at the landmark), with the time
# from s to its exit and its status there.
landmark_rows <- function(y, ids, s) {
  subj <- match(ids, unique(ids))
  ns <- max(subj, 0L)
  entry <- rep(Inf, ns)
  exit <- rep(-Inf, ns)
  o <- order(subj, y$stop, method = "radix")
  last <- o[!duplicated(subj[o], fromLast = TRUE)]
  exit[subj[last]] <- y$stop[last]
  first <- o[!duplicated(subj[o])]
  entry[subj[first]] <- tapply(y$start, subj, min)[as.character(subj[first])]
  code <- integer(ns)
  code[subj[last]] <- y$code[last]
  cover <- which(y$start <= s & s < y$stop)
  cover <- cover[entry[subj[cover]] <= s & s < exit[subj[cover]]]
  cover <- cover[!duplicated(subj[cover])]
  list(rows = cover, time = exit[subj[cover]] - s, code = code[subj[cover]])
}

# Held-out scoring refits without each subject's fold, so the data scored
# must be the data the fit was tabulated from, with ids to fold them by: the
# table of `data` (events by fold, cell and interval, exposure to rounding,
# and the number of subjects) is the fingerprint.
check_fitted_data <- function(fit, data, call = tw_caller()) {
  if (is.null(fit$table))
    tw_abort("Cross-validated scoring needs a fit from pch_fit(), with its table.",
             class = "model", call = call)
  setup <- fit$setup
  if (is.null(setup$id))
    tw_abort("Cross-validated scoring needs the subjects' ids to give each subject its fold: build the set-up with pch_setup(id = ).",
             class = "model", call = call)
  tab <- tabulate_data(setup, data, call = call)
  a <- tab$rows
  b <- fit$table$rows
  same <- tab$nsubjects == fit$table$nsubjects && nrow(a) == nrow(b) &&
    identical(a[c("fold", "cell", "interval")], b[c("fold", "cell", "interval")]) &&
    all(vapply(grep("^event_", names(a), value = TRUE), function(v)
      isTRUE(all.equal(as.double(a[[v]]), as.double(b[[v]]), tolerance = 0)), NA)) &&
    isTRUE(all.equal(a$exposure, b$exposure, tolerance = 1e-10))
  if (!same)
    tw_abort(sprintf("'newdata' is not the data the fit was tabulated from (%s): held-out scoring refits without each subject's fold, so it scores the fitted data only. Score other data with cv = FALSE.",
                     table_difference(tab, fit$table)),
             class = "data", call = call, arg = "'newdata'")
}

# Censoring strata for a fit's data: NULL, a one-sided formula or column
# name(s) evaluated in the data, or a vector.
fit_strata <- function(cens_strata, data, call = tw_caller()) {
  n <- nrow(data)
  if (inherits(cens_strata, "formula")) {
    vars <- tryCatch(lapply(attr(stats::terms(cens_strata), "variables")[-1L], eval,
                            data, environment(cens_strata)),
                     error = function(e)
                       tw_abort(sprintf("'cens_strata' cannot be evaluated in the data: %s",
                                        conditionMessage(e)), call = call, arg = "'cens_strata'"))
    cens_strata <- if (length(vars)) interaction(vars, drop = TRUE) else NULL
  } else if (is.character(cens_strata) && length(cens_strata) >= 1L && length(cens_strata) != n) {
    miss <- setdiff(cens_strata, names(data))
    if (length(miss))
      tw_abort(sprintf("'cens_strata' names no column of the data (\"%s\").", miss[1L]),
               call = call, arg = "'cens_strata'")
    cens_strata <- interaction(data[cens_strata], drop = TRUE)
  }
  strata_codes(cens_strata, n, call = call)
}

#' @export
print.tw_score <- function(x, digits = 4, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  folds <- attr(x, "folds")
  cat(sprintf("Prediction accuracy for cause \"%s\"%s%s\n", x$cause[1L],
              if (!is.null(x$start)) " from each landmark 'start', 'time' ahead" else "",
              if (!is.null(folds)) sprintf(" (mean over %d held-out folds)",
                                           length(unique(folds$fold))) else ""))
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  tab$cause <- NULL
  if (length(unique(tab$model)) == 1L) tab$model <- NULL
  # each measure with its 95% interval, when the standard errors were asked for
  for (v in c("brier", "ipa", "auc")) {
    lo <- paste0(v, "_lower")
    if (is.null(tab[[lo]])) next
    tab[[v]] <- with_interval(tab[[v]], tab[[lo]], tab[[paste0(v, "_upper")]], digits)
    tab[paste0(v, c("_se", "_lower", "_upper"))] <- NULL
  }
  print(round_table(tab, digits), row.names = FALSE)
  d <- attr(x, "differences")
  if (!is.null(d)) {
    cat("\nDifferences between models (model - reference), 95% intervals and p-values:\n")
    d$cause <- NULL
    d$difference <- with_interval(d$difference, d$lower, d$upper, digits)
    d[c("se", "lower", "upper")] <- NULL
    d$p_value <- format.pval(d$p_value, digits = 2)
    print(round_table(d, digits), row.names = FALSE)
  }
  invisible(x)
}

# Numbers with their intervals, as text: "0.123 [0.101, 0.145]".
with_interval <- function(est, lower, upper, digits) {
  f <- function(v) formatC(v, digits = digits, format = "f")
  ifelse(is.na(lower), f(est), sprintf("%s [%s, %s]", f(est), f(lower), f(upper)))
}

# Every double column but the horizons rounded for printing.
round_table <- function(tab, digits) {
  num <- vapply(tab, is.double, logical(1)) & !names(tab) %in% c("time", "start")
  tab[num] <- lapply(tab[num], round, digits)
  tab
}
