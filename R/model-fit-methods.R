#' Methods for fitted piecewise-constant hazards
#'
#' `print()` shows the learner choice; `summary()` the coefficients of every
#' cause's refit with standard errors and rate ratios with confidence
#' intervals (engine `"glm"`); `coef()`, `vcov()` and `confint()` give
#' them for one cause or, by default, as a list by cause; `nobs()` is the
#' number of subjects tabulated.
#'
#' Coefficients are log rate ratios (the interval coefficients are log
#' rates). A coefficient marked `"boundary"` is `-Inf`: a rate of 0 where
#' its column (an interval, level or step) has exposure but no events of the
#' cause. One marked `"weak"` is finite but weakly identified: its standard
#' error exceeds 50 on the log scale, so the data say almost nothing about
#' it (quasi-separation, or columns that nearly determine one another);
#' `"aliased"` marks a column
#' that other columns determine (coefficient `NA`, counted as 0 in
#' predictions, as for [stats::glm()]). Confidence intervals are Wald
#' intervals on the log scale, for engine `"glm"` from the
#' maximum-likelihood covariance and for `"gam"` from mgcv's Bayesian
#' covariance `Vp` (which accounts for the smoothing penalty); a glmnet fit
#' has none (its `summary()` gives the estimates and rate ratios at the
#' chosen penalty, on the original scale of the covariates). For `"gam"`, `summary()` lists the parametric coefficients and,
#' per smooth, its effective degrees of freedom and mgcv's approximate test;
#' [pch_effect()] draws a smooth or any other effect of a covariate with its
#' band.
#'
#' @param object,x A `"tw_fit"`.
#' @param cause A cause (name or number); `NULL` for all, as a list by
#'   cause.
#' @param parm Coefficients (names or positions) for `confint()`; default
#'   all.
#' @param level Confidence level.
#' @param per Units for numeric terms of one column: a named vector such as
#'   `c(age = 10)` gives the coefficients, rate ratios and intervals of the
#'   term `age` (and of its products with other terms) per 10 years instead
#'   of per year, for every engine. Names are the terms as the learner
#'   writes them (`age`, `log(bili)`); a term of several columns
#'   (`splines::ns(age, 4)`) has no unit and is refused.
#' @param digits Significant digits printed (for `print()` of a fit, of the
#'   cross-validated deviances; by default two decimals).
#' @param ... Must be empty.
#' @return `summary()`: an object of class `"summary.tw_fit"` whose
#'   `coefficients` hold, by cause, a data frame with `estimate`,
#'   `std_error`, `rate_ratio`, `lower`, `upper` and `note`.
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' setup <- pch_setup(survival::Surv(time / 365.25, cause) ~ 1, pbc0,
#'                    learners = list(main = ~ intervals() + edema), min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' summary(fit)
#' confint(fit, cause = "death")
#' nobs(fit)
#' @name tw_fit-methods
NULL

#' @rdname tw_fit-methods
#' @export
print.tw_fit <- function(x, digits = NULL, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  setup <- x$setup
  cat(sprintf("<tw_fit> cause-specific piecewise-constant hazards, %s\n", engine_line(x)))
  cat(sprintf("  %d intervals on [%s, %s]; causes: %s\n", length(setup$breaks) - 1L,
              format(setup$breaks[1L]), format(max(setup$breaks)), paste(setup$response$causes, collapse = ", ")))
  if (!is.null(x$fold)) {
    cat(sprintf("  fitted without fold %d; learners: %s\n", x$fold,
                paste(sprintf("%s = %s", names(x$chosen), x$chosen), collapse = ", ")))
  } else if (is.null(x$cv)) {
    cat(sprintf("  learner: %s (no cross-validation)\n",
                paste(sprintf("%s = %s", names(x$chosen), x$chosen), collapse = ", ")))
  } else {
    cat(sprintf("  learner choice by %d-fold cross-validated deviance (total; * chosen):\n", setup$nfold))
    print(cv_table(x, digits), right = TRUE)
  }
  for (f in list(c("boundary", "boundary estimates (rate 0: exposure but no events)"),
                 c("weak", "weakly identified estimates (standard error above 50)"))) {
    n <- vapply(x$models, function(m) sum(if (is.null(m[[f[1L]]])) FALSE else m[[f[1L]]]), 1)
    if (any(n > 0))
      cat(sprintf("  %s: %s; see summary()\n", f[2L],
                  paste(sprintf("%s %d", names(n)[n > 0], n[n > 0]), collapse = ", ")))
  }
  invisible(x)
}

# The engines of a fit: the one chosen, and the engine of the learners it
# does not fit itself (gam for learners with smooths; glm for learners
# without them when gam was chosen).
engine_line <- function(x) {
  kinds <- x$learner_engines
  other <- names(kinds)[!is.null(kinds) & kinds != x$engine]
  if (!length(other)) return(sprintf("engine %s", x$engine))
  smooth <- has_smooths(x$setup, other)
  parts <- vapply(split(other, paste(kinds[other], smooth)), function(l)
    sprintf("\"%s\" for learners %s smooths (%s)", kinds[[l[1L]]],
            if (smooth[[l[1L]]]) "with" else "without", paste(l, collapse = ", ")), "")
  sprintf("engine %s; %s", x$engine, paste(parts, collapse = "; "))
}

cv_table <- function(x, digits = NULL) {
  tot <- matrix(unlist(lapply(x$cv, function(m) m["total", ])), length(x$cv), byrow = TRUE,
                dimnames = list(names(x$cv), colnames(x$cv[[1L]])))
  txt <- if (is.null(digits)) formatC(tot, format = "f", digits = 2L) else format(tot, digits = digits)
  out <- as.data.frame(matrix(txt, nrow(tot), dimnames = dimnames(tot)), check.names = FALSE)
  for (j in rownames(tot)) {
    k <- match(x$chosen[[j]], colnames(tot))
    out[j, k] <- paste0(out[j, k], "*")
  }
  out
}

#' @rdname tw_fit-methods
#' @export
summary.tw_fit <- function(object, level = 0.95, per = NULL, ...) {
  check_dots_empty()
  check_number(level, min = 0, max = 1, len = 1L)
  per <- check_per(object, per)
  z <- stats::qnorm((1 + level) / 2)
  coefs <- lapply(object$models, function(m)
    model_coef_table(m, z, per_units(object$setup, m, per)))
  smooths <- lapply(object$models, model_smooths)
  structure(list(fit = object, coefficients = coefs, smooths = smooths, level = level),
            class = "summary.tw_fit")
}

# Units of numeric terms for summary() and confint(): a named vector of
# positive numbers, each name a numeric term of one column of the fit's
# learners (such as "age" or "log(bili)").
check_per <- function(fit, per, call = tw_caller()) {
  if (is.null(per)) return(NULL)
  if (is.list(per)) per <- unlist(per)
  check_number(per, min = 0, arg = "'per'", call = call)
  terms <- per_terms(fit)
  if (is.null(names(per)) || any(!names(per) %in% terms) || any(per <= 0))
    tw_abort(sprintf("'per' must give positive units by numeric term of one column of the fit, e.g. per = c(age = 10); %s.",
                     if (length(terms)) sprintf("the fit's such terms are %s", truncated(terms, 6L))
                     else "the fit has no such term"),
             call = call, arg = "'per'")
  per
}

# The variables of the chosen learners that are numeric terms of one
# column, by their labels.
per_terms <- function(fit) {
  setup <- fit$setup
  unique(unlist(lapply(fit$models, function(m) {
    parsed <- setup$parsed[[m$learner]]
    one <- vapply(parsed$keys, function(k) {
      v <- if (is.na(k)) NULL else setup$vars[[k]]
      !is.null(v) && term_per_unit(v)
    }, NA)
    parsed$labels[one]
  })))
}

# The unit of each coefficient of model `m`: the product of the units of
# the variables of its term (the design's "assign" picks the term; smooth
# coefficients and the intercept have none).
per_units <- function(setup, m, per) {
  p <- length(m$coefficients)
  if (is.null(per)) return(rep(1, p))
  parsed <- setup$parsed[[m$learner]]
  a <- m$assign
  vapply(seq_len(p), function(i) {
    t <- if (i <= length(a)) a[[i]] else 0L
    if (t == 0L) return(1)
    labs <- parsed$labels[parsed$term_vars[[t]]]
    prod(per[labs[labs %in% names(per)]])
  }, 1)
}

#' @rdname tw_fit-methods
#' @export
print.summary.tw_fit <- function(x, digits = 4L, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  fit <- x$fit
  print(fit)
  for (j in names(fit$models)) {
    m <- fit$models[[j]]
    cat(sprintf("\nCause %s: learner '%s'%s\n", j, fit$chosen[[j]],
                if (!is.null(m$lambda)) sprintf(" (engine %s, lambda %.3g)", m$engine, m$lambda)
                else sprintf(" (engine %s)", m$engine)))
    if (!is.null(fit$cv)) {
      cat("  cross-validated deviance by fold:\n")
      print(round(fit$cv[[j]], 2L))
    }
    tab <- x$coefficients[[j]]
    cat(sprintf("  coefficients of the refit on all data%s:\n",
                if (!is.null(tab$std_error)) sprintf(" (rate ratios with %g%% intervals)", 100 * x$level)
                else ""))
    num <- vapply(tab, is.numeric, NA)
    tab[num] <- lapply(tab[num], signif, digits)
    print(tab)
    if (!is.null(x$smooths[[j]])) {
      cat("  penalised smooths (effective degrees of freedom, approximate tests):\n")
      print(signif(x$smooths[[j]], digits))
    }
  }
  invisible(x)
}

#' @rdname tw_fit-methods
#' @export
coef.tw_fit <- function(object, cause = NULL, ...) {
  check_dots_empty()
  by_cause(object, cause, function(m) m$coefficients)
}

#' @rdname tw_fit-methods
#' @export
vcov.tw_fit <- function(object, cause = NULL, ...) {
  check_dots_empty()
  check_covariance(object, "vcov()")
  by_cause(object, cause, function(m) m$vcov)
}

#' @rdname tw_fit-methods
#' @export
confint.tw_fit <- function(object, parm = NULL, level = 0.95, cause = NULL, per = NULL, ...) {
  check_dots_empty()
  check_number(level, min = 0, max = 1, len = 1L)
  check_covariance(object, "confint()")
  per <- check_per(object, per)
  call <- sys.call()
  z <- stats::qnorm((1 + level) / 2)
  pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, scientific = FALSE,
                      digits = 3), "%")
  by_cause(object, cause, function(m) {
    b <- m$coefficients
    se <- sqrt(pmax(diag(m$vcov), 0))
    u <- per_units(object$setup, m, per)
    ci <- cbind(b - z * se, b + z * se) * u
    dimnames(ci) <- list(per_labels(names(b), u), pct)
    if (is.null(parm)) return(ci)
    if (is.character(parm) && all(parm %in% names(b))) return(ci[match(parm, names(b)), , drop = FALSE])
    if (is.numeric(parm) && all(parm %in% seq_along(b))) return(ci[parm, , drop = FALSE])
    tw_abort("'parm' must name or number coefficients of the fit.", arg = "'parm'", call = call)
  })
}

# Every model of the fit has a covariance (engine "glmnet" gives none that
# accounts for the penalty).
check_covariance <- function(object, what, call = tw_caller()) {
  if (!has_covariance(object)) {
    none <- names(object$models)[vapply(object$models, function(m) is.null(m$vcov), NA)]
    tw_abort(sprintf("%s is given for engines \"glm\" and \"gam\": the model of cause %s is a penalised fit (engine \"%s\") without a covariance that accounts for the penalty.",
                     what, paste0("'", none, "'", collapse = ", "), object$models[[none[1L]]]$engine),
             class = "model", call = call)
  }
}

#' @rdname tw_fit-methods
#' @export
nobs.tw_fit <- function(object, ...) {
  check_dots_empty()
  if (is.null(object$table)) NA_integer_ else object$table$nsubjects
}

# One element of the fit's models for a cause, or all of them by cause.
by_cause <- function(object, cause, f, call = tw_caller()) {
  if (is.null(cause)) return(lapply(object$models, f))
  f(object$models[[match_cause(cause, object$setup$response$causes, call = call)]])
}
