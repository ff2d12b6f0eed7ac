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
#' @param at Values of the covariate (default: 100 points from its first to
#'   its last bin edge or cut point; for a factor, its levels).
#' @param ref Reference value (default: for a binned covariate the middle
#'   edge of its bins, for a factor its first level, else the first value of
#'   `at`).
#' @param newdata Optional one-row data frame with the other covariates; by
#'   default factors are at their first level and numeric covariates at
#'   their reference.
#' @param time A time in the interval whose effect is shown (default: the
#'   first interval).
#' @param level Confidence level of the band.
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
                       time = NULL, level = 0.95) {
  check_required(c("fit", "term"))
  if (!inherits(fit, "tw_fit"))
    tw_abort(sprintf("'fit' must be a fit from pch_fit(), not %s.", type_label(fit)), arg = "'fit'")
  if (fit$engine == "glmnet")
    tw_abort("pch_effect() needs engine \"glm\" or \"gam\": a penalised glmnet fit has no covariance for a band.",
             class = "model", arg = "'fit'")
  check_string(term)
  check_number(level, min = 0, max = 1, len = 1L)
  setup <- fit$setup
  causes <- setup$response$causes
  if (is.null(cause)) cause <- causes
  cause <- causes[vapply(cause, function(k) match_cause(k, causes), 1L)]
  keys <- learner_keys(setup, fit$chosen[cause])
  used <- unique(unlist(lapply(setup$vars[keys], function(v) all.vars(v$expr))))
  if (!term %in% used)
    tw_abort(sprintf("'term' must name a covariate of the chosen learners (%s), not \"%s\".",
                     paste(setdiff(used, time_name), collapse = ", "), term), arg = "'term'")
  base <- effect_row(setup, keys, newdata)
  lev <- factor_levels(setup, keys, term)
  if (!is.null(lev)) {
    # a factor: every level against the reference level
    if (is.null(at)) at <- lev
    if (is.null(ref)) ref <- lev[1L]
    for (a in list(list(at, "'at'"), list(ref, "'ref'")))
      if (!all(as.character(a[[1L]]) %in% lev))
        tw_abort(sprintf("%s must hold levels of %s (%s).", a[[2L]], term, truncated(lev, 6L)),
                 arg = a[[2L]])
    at <- factor(at, levels = lev)
    ref <- factor(ref, levels = lev)
    if (length(ref) != 1L) tw_abort("'ref' must be one level.", arg = "'ref'")
  } else {
    if (is.null(at)) at <- effect_range(setup, keys, term)
    check_number(at, arg = "'at'")
    if (is.null(ref)) ref <- if (!is.null(base[[term]]) && is.numeric(base[[term]])) base[[term]] else at[1L]
    check_number(ref, len = 1L)
  }
  if (is.null(time)) time <- setup$breaks[1L]
  check_number(time, len = 1L, min = setup$breaks[1L], max = max(setup$breaks))
  q <- interval_index(time, setup$breaks)
  nd <- base[rep(1L, length(at) + 1L), , drop = FALSE]
  nd[[term]] <- c(ref, at)
  enc <- encode_cells(setup, nd, keys = keys)
  z <- stats::qnorm((1 + level) / 2)
  out <- lapply(cause, function(j) {
    m <- fit$models[[j]]
    X <- learner_design(setup, m$learner, enc$codes, rep(q, nrow(nd)), enc$values)
    L <- if (m$engine == "gam") gam_columns(m, X) else as.matrix(X)
    D <- sweep(L[-1L, , drop = FALSE], 2L, L[1L, ])
    b <- m$coefficients
    b[is.na(b)] <- 0
    moved <- colSums(D != 0) > 0
    if (any(moved & !is.finite(b)))
      tw_abort(sprintf("Cause '%s': the effect of %s crosses a column whose rate is 0 (a boundary estimate); see summary().",
                       j, term), class = "model")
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

# A row of covariates for pch_effect(): `newdata`, or for every column the
# learners use, its first level (factors) or the middle edge of its bins or
# cut points (numeric covariates).
effect_row <- function(setup, keys, newdata, call = tw_caller()) {
  if (!is.null(newdata)) {
    check_data_frame(newdata, call = call)
    if (nrow(newdata) != 1L)
      tw_abort("'newdata' must be one row: the other covariates of the effect.", call = call,
               arg = "'newdata'")
    return(newdata)
  }
  row <- list()
  refs <- lapply(setup$vars[keys], term_reference)
  for (r in refs) if (!r$weak) row[names(r$values)] <- r$values
  for (r in refs) if (r$weak) for (nm in setdiff(names(r$values), names(row))) row[[nm]] <- r$values[[nm]]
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

middle <- function(x) if (length(x)) x[(length(x) + 1L) %/% 2L] else 0

# Values of a covariate to show: the span of its bins' edges or its cut
# points, widened by a tenth on each side.
effect_range <- function(setup, keys, term) {
  r <- NULL
  for (v in setup$vars[keys]) {
    vr <- term_range_of(v, term)
    if (!is.null(vr)) r <- range(r, vr)
  }
  if (is.null(r) || !all(is.finite(r)))
    tw_abort(sprintf("No range of %s is known to the set-up; give the values in 'at'.", term),
             class = "model", arg = "'at'")
  if (r[1L] == r[2L]) r <- r + c(-1, 1)
  seq(r[1L], r[2L], length.out = 100L)
}

#' @rdname pch_effect
#' @param x A `"tw_effect"`.
#' @param ... Passed to [graphics::plot()].
#' @export
plot.tw_effect <- function(x, ...) {
  term <- attr(x, "term")
  for (j in unique(x$cause)) {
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
