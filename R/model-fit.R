#' Fit cause-specific piecewise-constant hazards, choosing the learner by
#' cross-validation
#'
#' For every cause and every learner of the specification, fits the Poisson
#' model of events with log-exposure offset on the table of the other folds
#' and scores the held-out fold by its count deviance; the learner with the
#' lowest total deviance is chosen per cause and refitted on all data.
#' Fitting is on the events and exposure summed by (covariate cell,
#' interval), which gives the estimates of a fit on individual person-period
#' rows (continuous covariates enter through their step columns, so every
#' learner is constant on cells).
#'
#' The count deviance of a held-out (cell, interval) with \eqn{D} events,
#' exposure \eqn{E} and fitted rate \eqn{\lambda} is
#' \eqn{2(D \log(D/\mu) - D + \mu)}, \eqn{\mu = \lambda E}. It differs from
#' the individual-row deviance of [cv_deviance()] only by
#' \eqn{2(D \log E - D \log D) - 2\sum \log t_i} over the events, which does
#' not depend on the model: learner differences are the same.
#'
#' **Engines.** `"glm"` fits by [stats::glm.fit()] (maximum likelihood;
#' coefficients with their covariance, used by prediction intervals).
#' `"glmnet"` fits the penalised Poisson model by [glmnet::glmnet()]
#' (`alpha = 1` lasso, `0` ridge, passed in `...`) with the interval columns
#' lightly penalised (`base_penalty`, a fraction of the other columns'
#' penalty) so that an interval without events does not stall the path; the
#' penalty `lambda` is chosen with the learner, by the same cross-validated
#' deviance over a common path.
#'
#' @param x A [pch_spec()] (then `data` is tabulated first) or a
#'   [pch_tabulate()] table.
#' @param data A data frame, when `x` is a specification.
#' @param engine `"glm"` or `"glmnet"`.
#' @param learners Names of the learners to compare (default: all).
#' @param ... For `engine = "glmnet"`: `alpha` (default 1), `nlambda`
#'   (default 30), `base_penalty` (default 0.01); for `"glm"`: `epsilon`
#'   and `maxit` of [stats::glm.control()] (defaults 1e-10 and 50).
#' @return An object of class `"tw_fit"`: a list with `cv` (per cause, the
#'   fold x learner deviance matrix with a `total` row), `chosen` (the chosen
#'   learner per cause), `models` (per cause, the refit on all data:
#'   coefficients, covariance for `glm`, the learner), `engine`, `table` and
#'   `spec`. Methods: `print`, `summary`, `coef`, `predict`, `plot`.
#' @seealso [pch_spec()], [predict.tw_fit()], [plot.tw_fit()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' pbc0$years <- pbc0$time / 365.25
#' spec <- pch_spec(survival::Surv(years, cause) ~ 1, pbc0,
#'                  learners = list(base = ~ intervals(),
#'                                  bili = ~ intervals() + steps(bili, 4),
#'                                  main = ~ intervals() + steps(bili, 4) + edema),
#'                  min_events = 5, id = "id")
#' fit <- pch_fit(spec, pbc0)
#' fit
#' summary(fit)
#' @export
pch_fit <- function(x, data = NULL, engine = c("glm", "glmnet"), learners = NULL, ...) {
  engine <- check_choice(engine, c("glm", "glmnet"))
  if (inherits(x, "tw_spec")) {
    if (!is.data.frame(data))
      tw_abort("'data' must be a data frame when 'x' is a specification.")
    x <- pch_tabulate(x, data)
  } else if (!inherits(x, "tw_table")) {
    tw_abort(sprintf("'x' must be a tw_spec (with 'data') or a tw_table, not %s.", type_label(x)))
  }
  spec <- x$spec
  if (is.null(learners)) learners <- names(spec$learners)
  if (!is.character(learners) || !length(learners) || !all(learners %in% names(spec$learners)))
    tw_abort(sprintf("'learners' must name learners of the specification (%s).",
                     paste(names(spec$learners), collapse = ", ")))
  opts <- engine_options(engine, list(...))
  if (engine == "glmnet" && !requireNamespace("glmnet", quietly = TRUE))
    tw_abort("engine = \"glmnet\" needs the glmnet package.", class = "model")
  st <- cell_stats(x)
  causes <- spec$response$causes
  nfold <- spec$nfold
  cv <- chosen <- models <- stats::setNames(vector("list", length(causes)), causes)
  designs <- lapply(stats::setNames(learners, learners), function(l)
    learner_design(spec, l, st$codes, st$interval))
  for (j in causes) {
    D <- st$events[[j]]
    dev <- matrix(NA_real_, nfold, length(learners), dimnames = list(NULL, learners))
    lam <- stats::setNames(vector("list", length(learners)), learners)
    for (l in learners) {
      res <- cv_learner(designs[[l]], D, st$exposure, engine, opts)
      if (engine == "glmnet") {
        best <- which.min(colSums(res$dev))
        dev[, l] <- res$dev[, best]
        lam[[l]] <- res$lambda[best]
      } else {
        dev[, l] <- res$dev[, 1L]
      }
    }
    cv[[j]] <- with_total(dev, learners)
    tot <- cv[[j]]["total", ]
    best <- names(tot)[which.min(replace(tot, is.na(tot), Inf))]
    chosen[[j]] <- best
    models[[j]] <- fit_counts(designs[[best]], rowSums(D), rowSums(st$exposure), engine, opts,
                              lambda = lam[[best]])
    models[[j]]$learner <- best
  }
  structure(list(cv = cv, chosen = unlist(chosen), models = models, engine = engine,
                 options = opts, table = x, spec = spec),
            class = "tw_fit")
}

engine_options <- function(engine, dots, call = tw_caller()) {
  defaults <- if (engine == "glm") list(epsilon = 1e-10, maxit = 50L)
              else list(alpha = 1, nlambda = 30L, base_penalty = 0.01)
  bad <- setdiff(names(dots), names(defaults))
  if (length(bad) || (length(dots) && is.null(names(dots))))
    tw_abort(sprintf("Unknown option(s) for engine \"%s\": %s (known: %s).", engine,
                     paste(if (length(bad)) bad else "<unnamed>", collapse = ", "),
                     paste(names(defaults), collapse = ", ")), call = call)
  opts <- utils::modifyList(defaults, dots)
  if (engine == "glm") {
    check_number(opts$epsilon, min = 0, len = 1L, arg = "'epsilon'", call = call)
    check_count(opts$maxit, min = 1L, arg = "'maxit'", call = call)
  } else {
    check_number(opts$alpha, min = 0, max = 1, len = 1L, arg = "'alpha'", call = call)
    check_count(opts$nlambda, min = 2L, arg = "'nlambda'", call = call)
    check_number(opts$base_penalty, min = 0, max = 1, len = 1L, arg = "'base_penalty'", call = call)
  }
  opts
}

# Events and exposure by (cell, interval) and fold: one row per distinct
# (cell, interval) of the table, one column per fold.
cell_stats <- function(tab) {
  r <- tab$rows
  spec <- tab$spec
  nfold <- spec$nfold
  K <- length(spec$breaks) - 1L
  ci <- r$cell * K + (r$interval - 1L)
  u <- unique(ci)
  u <- sort(u)
  ui <- match(ci, u)
  at <- cbind(ui, r$fold)
  fill <- function(v) { m <- matrix(0, length(u), nfold); m[at] <- v; m }
  causes <- spec$response$causes
  events <- lapply(stats::setNames(paste0("event_", causes), causes), function(nm) fill(r[[nm]]))
  cell <- u %/% K
  list(codes = decode_cells(spec, cell), cell = cell, interval = as.integer(u %% K) + 1L,
       exposure = fill(r$exposure), events = events)
}

# Held-out count deviance of one learner for every fold (glmnet: for every
# lambda of a path common to the folds).
cv_learner <- function(X, D, E, engine, opts) {
  nfold <- ncol(D)
  lambda <- NULL
  if (engine == "glmnet") {
    full <- fit_counts(X, rowSums(D), rowSums(E), engine, opts, path = TRUE)
    lambda <- full$lambda
  }
  dev <- matrix(NA_real_, nfold, max(1L, length(lambda)))
  for (k in seq_len(nfold)) {
    m <- fit_counts(X, rowSums(D[, -k, drop = FALSE]), rowSums(E[, -k, drop = FALSE]),
                    engine, opts, lambda = lambda, path = engine == "glmnet")
    held <- E[, k] > 0 | D[, k] > 0
    rate <- fitted_rates(m, X[held, , drop = FALSE])
    dev[k, ] <- count_deviance(D[held, k], E[held, k], rate)
  }
  list(dev = dev, lambda = lambda)
}

# Poisson count deviance 2 (D log(D / mu) - D + mu), mu = rate * E bounded
# below by eps inside the logarithm; rate may be a matrix (one column per
# lambda).
count_deviance <- function(D, E, rate, eps = 1e-10) {
  rate <- as.matrix(rate)
  mu <- rate * E
  dlogd <- ifelse(D > 0, D * log(D), 0)
  colSums(2 * (dlogd - D * log(pmax(mu, eps)) - D + mu))
}

# One Poisson fit on counts by (cell, interval); rows without exposure are
# left out.
fit_counts <- function(X, D, E, engine, opts, lambda = NULL, path = FALSE) {
  ok <- E > 0
  if (engine == "glm") {
    Xd <- as.matrix(X[ok, , drop = FALSE])
    f <- suppressWarnings(stats::glm.fit(Xd, D[ok], offset = log(E[ok]), family = stats::poisson(),
                                         control = stats::glm.control(epsilon = opts$epsilon,
                                                                      maxit = opts$maxit)))
    beta <- f$coefficients
    p <- f$rank
    piv <- f$qr$pivot[seq_len(p)]
    V <- matrix(NA_real_, length(beta), length(beta), dimnames = list(names(beta), names(beta)))
    if (p) V[piv, piv] <- chol2inv(f$qr$qr[seq_len(p), seq_len(p), drop = FALSE])
    return(list(engine = "glm", coefficients = beta, vcov = V, converged = f$converged,
                deviance = f$deviance, df = p))
  }
  pf <- ifelse(grepl("^interval\\(", colnames(X)) & !grepl(":", colnames(X)), opts$base_penalty, 1)
  Xs <- X[ok, , drop = FALSE]
  g <- glmnet::glmnet(Xs, D[ok], family = "poisson", offset = log(E[ok]), alpha = opts$alpha,
                      penalty.factor = pf, lambda = if (path && !is.null(lambda)) lambda
                      else if (!path) lambda else NULL,
                      nlambda = opts$nlambda, intercept = TRUE, standardize = FALSE)
  list(engine = "glmnet", glmnet = g, lambda = if (is.null(lambda)) g$lambda else lambda,
       coefficients = if (!path) glmnet_coef(g, lambda) else NULL)
}

glmnet_coef <- function(g, lambda) {
  b <- as.matrix(stats::coef(g, s = lambda))[, 1L]
  b
}

# Rates of a fitted model on design rows: a vector, or for a glmnet path a
# matrix with one column per lambda.
fitted_rates <- function(m, X) {
  if (m$engine == "glm") {
    b <- m$coefficients
    b[is.na(b)] <- 0
    return(exp(as.vector(X %*% b)))
  }
  if (!is.null(m$coefficients)) {
    b <- m$coefficients
    return(exp(b[1L] + as.vector(X %*% b[-1L])))
  }
  eta <- as.matrix(X %*% m$glmnet$beta) + rep(m$glmnet$a0, each = nrow(X))
  keep <- match(m$lambda, m$glmnet$lambda)
  out <- exp(eta[, keep, drop = FALSE])
  # a path stopped early repeats its last solution for the remaining lambdas
  if (anyNA(keep)) {
    last <- max(which(!is.na(keep)), 0L)
    for (i in which(is.na(keep))) out[, i] <- if (last) out[, last] else NA
  }
  out
}

#' Fit on all folds but one
#'
#' The model refitted on the table without `fold`, for cross-validated
#' scoring of predictions: a `"tw_fit"` without cross-validation results,
#' usable with [predict.tw_fit()] and `predict_cif_matrix()`.
#'
#' @param x A `"tw_fit"` (its table, engine, options and chosen learners; a
#'   glmnet fit keeps its chosen penalty) or a `"tw_table"`.
#' @param fold The fold to leave out.
#' @param learner Learner name (one for all causes, or one per cause, named
#'   by cause); by default the learners chosen by `x`, or for a table its
#'   first learner.
#' @param engine Engine when `x` is a table.
#' @return A `"tw_fit"`.
#' @keywords internal
#' @noRd
fit_fold <- function(x, fold, learner = NULL, engine = "glm") {
  if (inherits(x, "tw_fit")) {
    tab <- x$table
    engine <- x$engine
    opts <- x$options
    if (is.null(learner)) learner <- x$chosen
  } else {
    tab <- x
    opts <- engine_options(engine, list())
    if (is.null(learner)) learner <- names(tab$spec$learners)[1L]
  }
  spec <- tab$spec
  causes <- spec$response$causes
  learner <- rep_len(learner, length(causes))
  names(learner) <- causes
  fold <- check_whole(fold, min = 1L, max = spec$nfold, len = 1L)
  st <- cell_stats(tab)
  keep <- setdiff(seq_len(spec$nfold), fold)
  models <- lapply(stats::setNames(causes, causes), function(j) {
    X <- learner_design(spec, learner[[j]], st$codes, st$interval)
    lam <- NULL
    if (engine == "glmnet")
      lam <- if (inherits(x, "tw_fit") && identical(x$models[[j]]$learner, learner[[j]]))
        x$models[[j]]$lambda else fit_counts(X, rowSums(st$events[[j]]), rowSums(st$exposure),
                                             engine, opts, path = TRUE)$lambda[opts$nlambda %/% 2]
    m <- fit_counts(X, rowSums(st$events[[j]][, keep, drop = FALSE]),
                    rowSums(st$exposure[, keep, drop = FALSE]), engine, opts, lambda = lam)
    m$learner <- learner[[j]]
    m
  })
  structure(list(cv = NULL, chosen = learner, models = models, engine = engine, options = opts,
                 table = NULL, spec = spec, fold = fold),
            class = "tw_fit")
}

#' @export
print.tw_fit <- function(x, ...) {
  spec <- x$spec
  cat(sprintf("<tw_fit> cause-specific piecewise-constant hazards, engine %s\n", x$engine))
  cat(sprintf("  %d intervals on [0, %s]; causes: %s\n", length(spec$breaks) - 1L,
              format(max(spec$breaks)), paste(spec$response$causes, collapse = ", ")))
  if (is.null(x$cv)) {
    cat(sprintf("  fitted without fold %d; learners: %s\n", x$fold,
                paste(sprintf("%s = %s", names(x$chosen), x$chosen), collapse = ", ")))
    return(invisible(x))
  }
  cat(sprintf("  learner choice by %d-fold cross-validated deviance (total; * chosen):\n", spec$nfold))
  tab <- cv_table(x)
  print(tab, right = TRUE)
  invisible(x)
}

cv_table <- function(x) {
  tot <- t(vapply(x$cv, function(m) m["total", ], x$cv[[1L]]["total", ]))
  if (length(x$cv) == 1L) tot <- matrix(tot, 1L, dimnames = list(names(x$cv), colnames(x$cv[[1L]])))
  out <- as.data.frame(matrix(formatC(tot, format = "f", digits = 2L), nrow(tot), dimnames = dimnames(tot)),
                       check.names = FALSE)
  for (j in rownames(tot)) {
    k <- match(x$chosen[[j]], colnames(tot))
    out[j, k] <- paste0(out[j, k], "*")
  }
  out
}

#' @export
summary.tw_fit <- function(object, ...) {
  coefs <- lapply(object$models, function(m) {
    if (m$engine == "glm") {
      se <- sqrt(pmax(diag(m$vcov), 0))
      data.frame(estimate = m$coefficients, std_error = se, rate_ratio = exp(m$coefficients),
                 check.names = FALSE)
    } else {
      data.frame(estimate = m$coefficients, rate_ratio = exp(m$coefficients))
    }
  })
  structure(list(fit = object, coefficients = coefs), class = "summary.tw_fit")
}

#' @export
print.summary.tw_fit <- function(x, digits = 4L, ...) {
  fit <- x$fit
  print(fit)
  for (j in names(fit$models)) {
    cat(sprintf("\nCause %s: learner '%s'%s\n", j, fit$chosen[[j]],
                if (fit$engine == "glmnet") sprintf(" (lambda %.3g)", fit$models[[j]]$lambda) else ""))
    if (!is.null(fit$cv)) {
      cat("  cross-validated deviance by fold:\n")
      print(round(fit$cv[[j]], 2L))
    }
    cat("  coefficients of the refit on all data:\n")
    print(signif(x$coefficients[[j]], digits))
  }
  invisible(x)
}

#' @export
coef.tw_fit <- function(object, cause = NULL, ...) {
  if (is.null(cause)) return(lapply(object$models, `[[`, "coefficients"))
  object$models[[match_cause(object$spec, cause)]]$coefficients
}

match_cause <- function(spec, cause, call = tw_caller()) {
  causes <- spec$response$causes
  k <- if (is.character(cause) && length(cause) == 1L) match(cause, causes)
       else if (is.numeric(cause) && length(cause) == 1L && cause %in% seq_along(causes)) cause
       else NA
  if (is.na(k))
    tw_abort(sprintf("'cause' must be one of %s.", paste0('"', causes, '"', collapse = ", ")),
             call = call)
  as.integer(k)
}
