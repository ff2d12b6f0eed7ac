#' Effect of a covariate on the hazard, with a confidence band
#'
#' The log rate ratio of each cause's hazard between values of one
#' covariate and a reference value, everything else held fixed: the
#' difference of the linear predictors of the fitted model, with a pointwise
#' Wald band from its covariance (engine `"glm"`: the maximum-likelihood
#' covariance; `"gam"`: the Bayesian covariance of mgcv, `Vp`). For a
#' covariate entered linearly this is a straight line through 0 at the
#' reference; for `splines::ns(age, 4)`, `s(age)` or `steps(age, 4)` it is
#' the fitted curve or steps. Where the effect changes with other covariates
#' or with time (interactions, `intervals():x`, a function of `.time`), it is
#' the effect at the values of `newdata` and in the interval that holds
#' `time`.
#'
#' @param fit A `"tw_fit"` (engine `"glm"` or `"gam"`).
#' @param term The name of a covariate (a column of the data) used by the
#'   chosen learners.
#' @param cause Causes (names or numbers; default all).
#' @param at Values of the covariate (default: for a numeric covariate, 100
#'   points from its 1% to its 99% quantile in the fitted data; for a
#'   factor, its levels). See *Default values*.
#' @param ref Reference value (default: for a numeric covariate its median in
#'   the fitted data, for a factor its first level).
#' @param newdata Optional one-row data frame with the other covariates; by
#'   default factors are at their first level and numeric covariates at
#'   their median in the fitted data.
#' @param time A time in the interval whose effect is shown (default: the
#'   first interval).
#' @param level Confidence level of the band.
#' @param ... Must be empty: a misspelt argument is an error.
#' @section Default values:
#' The quantiles of a numeric covariate are those of the fitted data's
#' person-time, read from the fit's table, which sums exposure by the
#' covariate's bins (see [learner-terms]): the bins in order of their
#' exposure-weighted mean value, each weighing its exposure, the
#' \eqn{p}-quantile being the mean value of the first bin where the
#' cumulative exposure reaches \eqn{p}. Where a covariate has at most as many
#' distinct values as bins (counts such as the number of positive nodes),
#' every bin is one value and these are the exact quantiles of the
#' person-time. A covariate entered only by [steps()] has no bins: its
#' curve runs over its cut points widened by a tenth of their span on each
#' side (so that the lowest and highest steps show), with the reference in
#' the step that holds the median person-time (at its lower cut point; in
#' the lowest step, at the curve's left end). A model without a table (the
#' model of one cross-validation fold) has no person-time: its curve runs
#' over its bin edges or cut points, widened in the same way, with the
#' reference at the curve's left end.
#' @return A data frame of class `"tw_effect"` with `cause`, the covariate
#'   values (column named after `term`), `log_rate_ratio`, `std_error`,
#'   `rate_ratio`, `lower` and `upper`; `plot()` draws it.
#' @seealso [pch_fit()], [summary.tw_fit()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' setup <- pch_setup(survival::Surv(time / 365.25, cause) ~ 1, pbc0,
#'                    learners = list(~ intervals() + splines::ns(age, 3)), min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' eff <- pch_effect(fit, "age", cause = "death")
#' plot(eff)
#' @export
pch_effect <- function(fit, term, cause = NULL, at = NULL, ref = NULL, newdata = NULL,
                       time = NULL, level = 0.95, ...) {
  call <- sys.call()
  check_dots_empty()
  check_required(c("fit", "term"))
  effect_of(fit, term, cause, at, ref, newdata, time, level, call)
}

# pch_effect() on behalf of the user's call (pch_effect() or plot()).
effect_of <- function(fit, term, cause, at, ref, newdata, time, level, call) {
  if (!inherits(fit, "tw_fit"))
    tw_abort(sprintf("'fit' must be a fit from pch_fit(), not %s.", type_label(fit)), arg = "'fit'",
             call = call)
  if (!has_covariance(fit))
    tw_abort("pch_effect() needs engine \"glm\" or \"gam\": a penalised glmnet fit has no covariance for a band.",
             class = "model", arg = "'fit'", call = call)
  check_string(term, arg = "'term'", call = call)
  check_number(level, min = 0, max = 1, len = 1L, arg = "'level'", call = call)
  setup <- fit$setup
  cause <- chosen_causes(setup, cause, call)
  keys <- learner_keys(setup, fit$chosen[cause])
  used <- unique(unlist(lapply(setup$vars[keys], function(v) all.vars(v$expr))))
  if (!term %in% used)
    tw_abort(sprintf("'term' must name a covariate of the chosen learners (%s), not \"%s\".",
                     paste(setdiff(used, time_name), collapse = ", "), term), arg = "'term'",
             call = call)
  base <- effect_row(fit, keys, newdata, call)
  lev <- factor_levels(setup, keys, term)
  if (!is.null(lev)) {
    # a factor: every level against the reference level
    if (is.null(at)) at <- lev
    if (is.null(ref)) ref <- lev[1L]
    for (a in list(list(at, "'at'"), list(ref, "'ref'")))
      if (!all(as.character(a[[1L]]) %in% lev))
        tw_abort(sprintf("%s must hold levels of %s (%s).", a[[2L]], term, truncated(lev, 6L)),
                 arg = a[[2L]], call = call)
    at <- factor(at, levels = lev)
    ref <- factor(ref, levels = lev)
    if (length(ref) != 1L) tw_abort("'ref' must be one level.", arg = "'ref'", call = call)
  } else {
    spread <- if (is.null(at) || is.null(ref)) covariate_spread(fit, keys, term, call)
    if (is.null(at)) at <- seq(spread$lo, spread$hi, length.out = 100L)
    check_number(at, arg = "'at'", call = call)
    if (is.null(ref))
      ref <- if (!is.null(newdata) && is.numeric(base[[term]])) base[[term]] else spread$ref
    check_number(ref, len = 1L, arg = "'ref'", call = call)
  }
  if (is.null(time)) time <- setup$breaks[1L]
  check_number(time, len = 1L, min = setup$breaks[1L], max = max(setup$breaks), arg = "'time'",
               call = call)
  q <- interval_index(time, setup$breaks)
  nd <- base[rep(1L, length(at) + 1L), , drop = FALSE]
  nd[[term]] <- c(ref, at)
  enc <- encode_cells(setup, nd, keys = keys, call = call)
  z <- stats::qnorm((1 + level) / 2)
  out <- lapply(cause, function(j) {
    m <- fit$models[[j]]
    X <- in_call(learner_design(setup, m$learner, enc$codes, rep(q, nrow(nd)), enc$values), call)
    L <- model_linear(m, X)
    D <- sweep(L[-1L, , drop = FALSE], 2L, L[1L, ])
    b <- m$coefficients
    b[is.na(b)] <- 0
    moved <- colSums(D != 0) > 0
    if (any(moved & !is.finite(b)))
      tw_abort(sprintf("Cause '%s': the effect of %s crosses a column whose rate is 0 (a boundary estimate); see summary().",
                       j, term), class = "model", call = call)
    D <- D[, moved, drop = FALSE]
    est <- as.vector(D %*% b[moved])
    V <- m$vcov[moved, moved, drop = FALSE]
    V[is.na(V)] <- 0
    se <- sqrt(pmax(rowSums((D %*% V) * D), 0))
    res <- data.frame(cause = j, x = at, log_rate_ratio = est, std_error = se,
                      rate_ratio = exp(est), lower = exp(est - z * se), upper = exp(est + z * se))
    names(res)[2L] <- term
    res
  })
  structure(do.call(rbind, out), term = term, ref = ref, level = level, class = c("tw_effect", "data.frame"))
}

# Causes by name from names or numbers (default all).
chosen_causes <- function(setup, cause, call) {
  causes <- setup$response$causes
  if (is.null(cause)) return(causes)
  causes[vapply(cause, function(k) match_cause(k, causes, call = call), 1L)]
}

# A row of covariates for pch_effect(): `newdata`, or for every column the
# learners use, its first level (factors) or its reference value
# (numeric covariates, see covariate_spread()).
effect_row <- function(fit, keys, newdata, call = tw_caller()) {
  if (!is.null(newdata)) {
    check_data_frame(newdata, call = call)
    if (nrow(newdata) != 1L)
      tw_abort("'newdata' must be one row: the other covariates of the effect.", call = call,
               arg = "'newdata'")
    return(newdata)
  }
  setup <- fit$setup
  row <- list()
  refs <- lapply(setup$vars[keys], term_reference)
  for (r in refs) if (!r$weak) row[names(r$values)] <- r$values
  for (r in refs) if (r$weak) for (nm in setdiff(names(r$values), names(row))) row[[nm]] <- r$values[[nm]]
  # numeric covariates at their reference in the fitted data
  for (nm in names(row)) if (is.numeric(row[[nm]])) row[[nm]] <- covariate_spread(fit, keys, nm, call)$ref
  as.data.frame(row, optional = TRUE)
}

# The levels of a factor covariate named `term`, NULL if it is none.
factor_levels <- function(setup, keys, term) {
  for (v in setup$vars[keys]) {
    lev <- term_levels_of(v, term)
    if (!is.null(lev)) return(lev)
  }
  NULL
}

# The span of a numeric covariate to show and its reference: `lo`, `hi`
# and `ref` as the help of pch_effect() says (Default values).
covariate_spread <- function(fit, keys, term, call = tw_caller()) {
  known <- Filter(Negate(is.null), lapply(fit$setup$vars[keys], term_spread, name = term, fit = fit))
  for (k in known) if (!is.null(k$lo)) return(k)
  cuts <- sort(unique(unlist(lapply(known, `[[`, "cuts"))))
  if (!length(cuts) || !all(is.finite(cuts)))
    tw_abort(sprintf("No range of %s is known to the set-up; give the values in 'at'.", term),
             class = "model", arg = "'at'", call = call)
  span <- if (length(cuts) > 1L) diff(range(cuts)) else max(abs(cuts), 1)
  lo <- min(cuts) - span / 10
  refs <- unlist(lapply(known, `[[`, "ref"))
  list(lo = lo, hi = max(cuts) + span / 10, ref = if (length(refs)) refs[[1L]] else lo)
}

# Quantiles of values x weighted by w: for each probability, the smallest
# value at which the cumulative weight reaches it.
exposure_quantiles <- function(x, w, probs) {
  o <- order(x)
  cw <- cumsum(as.vector(w)[o]) / sum(w)
  out <- lapply(probs, function(p) unname(x[o][which(cw >= p * (1 - 1e-12))[1L]]))
  out <- lapply(out, as.double)
  if (!is.null(out$lo) && out$lo == out$hi) {
    out$lo <- out$lo - 1
    out$hi <- out$hi + 1
  }
  out
}

#' @rdname pch_effect
#' @param x A `"tw_effect"`.
#' @param ... Passed to [graphics::plot()] for each cause's panel (all
#'   causes are drawn side by side on one page).
#' @export
plot.tw_effect <- function(x, ...) {
  term <- attr(x, "term")
  causes <- unique(x$cause)
  # every cause on one page, side by side, as plot.tw_fit() draws curves
  if (length(causes) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(causes)))
    on.exit(graphics::par(old))
  }
  for (j in causes) {
    d <- x[x$cause == j, , drop = FALSE]
    if (is.factor(d[[term]])) {
      k <- seq_along(d[[term]])
      graphics::plot(k, d$rate_ratio, log = "y", pch = 19, xaxt = "n", xlab = term,
                     ylim = range(d$lower, d$upper, finite = TRUE), ylab = "rate ratio",
                     main = sprintf("%s: %s", j, term), ...)
      graphics::axis(1L, at = k, labels = as.character(d[[term]]))
      graphics::segments(k, d$lower, k, d$upper)
      graphics::abline(h = 1, lty = 3)
      next
    }
    graphics::plot(d[[term]], d$rate_ratio, type = "n", log = "y",
                   ylim = range(d$lower, d$upper, finite = TRUE), xlab = term,
                   ylab = "rate ratio", main = sprintf("%s: %s", j, term), ...)
    graphics::polygon(c(d[[term]], rev(d[[term]])), c(d$lower, rev(d$upper)),
                      col = grDevices::adjustcolor("grey60", 0.4), border = NA)
    graphics::lines(d[[term]], d$rate_ratio, lwd = 2)
    graphics::abline(h = 1, lty = 3)
    graphics::abline(v = attr(x, "ref"), lty = 3)
  }
  invisible(x)
}
