#' Fit cause-specific piecewise-constant hazards, choosing the learner by
#' cross-validation
#'
#' For every cause and every learner of the set-up, fits the Poisson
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
#' penalty; they are deviations from glmnet's unpenalised intercept) and the
#' path ending at `lambda_min_ratio` times its largest penalty, so that an
#' interval without events keeps a finite rate and does not stall the path.
#' The penalty is chosen with the learner, by the same cross-validated
#' deviance, over the path of the fit on all data shared by the folds; the
#' refit is the full-data path at that penalty. A learner made of
#' `intervals()` alone is then a lasso (or ridge) of the interval rates
#' towards one flat rate.
#'
#' @param x A [pch_setup()] (then `data` is tabulated first) or a
#'   [pch_tabulate()] table.
#' @param data A data frame, when `x` is a set-up.
#' @param engine `"glm"` or `"glmnet"`.
#' @param learners Names of the learners to compare (default: all).
#' @param ... For `engine = "glmnet"`: `alpha` (default 1, the lasso),
#'   `nlambda` (default 30), `lambda_min_ratio` (default 0.001: the smallest
#'   penalty of the path relative to the largest) and `base_penalty`
#'   (default 0.01); for `"glm"`: `epsilon` and `maxit` of
#'   [stats::glm.control()] (defaults 1e-10 and 50).
#' @return An object of class `"tw_fit"`: a list with `cv` (per cause, the
#'   fold x learner deviance matrix with a `total` row), `chosen` (the chosen
#'   learner per cause), `models` (per cause, the refit on all data:
#'   coefficients, covariance for `glm`, the learner), `engine`, `table` and
#'   `setup`. Methods: `print`, `summary`, `coef`, `predict`, `plot`.
#' @seealso [pch_setup()], [predict.tw_fit()], [plot.tw_fit()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' pbc0$years <- pbc0$time / 365.25
#' setup <- pch_setup(survival::Surv(years, cause) ~ 1, pbc0,
#'                  learners = list(base = ~ intervals(),
#'                                  bili = ~ intervals() + steps(bili, 4),
#'                                  main = ~ intervals() + steps(bili, 4) + edema),
#'                  min_events = 5, id = "id")
#' fit <- pch_fit(setup, pbc0)
#' fit
#' summary(fit)
#' @export
pch_fit <- function(x, data = NULL, engine = c("glm", "glmnet"), learners = NULL, ...) {
  engine <- check_choice(engine, c("glm", "glmnet"))
  if (inherits(x, "tw_setup")) {
    if (!is.data.frame(data))
      tw_abort("'data' must be a data frame when 'x' is a set-up.")
    x <- pch_tabulate(x, data)
  } else if (!inherits(x, "tw_table")) {
    tw_abort(sprintf("'x' must be a tw_setup (with 'data') or a tw_table, not %s.", type_label(x)))
  }
  setup <- x$setup
  if (is.null(learners)) learners <- names(setup$learners)
  if (!is.character(learners) || !length(learners) || !all(learners %in% names(setup$learners)))
    tw_abort(sprintf("'learners' must name learners of the set-up (%s).",
                     paste(names(setup$learners), collapse = ", ")))
  opts <- engine_options(engine, list(...))
  if (engine == "glmnet" && !requireNamespace("glmnet", quietly = TRUE))
    tw_abort("engine = \"glmnet\" needs the glmnet package.", class = "model")
  st <- cell_stats(x)
  causes <- setup$response$causes
  nfold <- setup$nfold
  cv <- chosen <- models <- stats::setNames(vector("list", length(causes)), causes)
  designs <- lapply(stats::setNames(learners, learners), function(l)
    learner_design(setup, l, st$codes, st$interval))
  for (j in causes) {
    D <- st$events[[j]]
    dev <- matrix(NA_real_, nfold, length(learners), dimnames = list(NULL, learners))
    refits <- stats::setNames(vector("list", length(learners)), learners)
    for (l in learners) {
      res <- cv_learner(designs[[l]], D, st$exposure, engine, opts)
      dev[, l] <- res$dev
      refits[l] <- list(res$full)
    }
    cv[[j]] <- rbind(dev, total = colSums(dev))
    dimnames(cv[[j]]) <- list(c(paste0("fold", seq_len(nfold)), "total"), learners)
    tot <- stats::setNames(cv[[j]]["total", ], learners)
    best <- names(tot)[which.min(replace(tot, is.na(tot), Inf))]
    if (!length(best)) tw_abort(sprintf("No learner could be scored for cause %s.", j), class = "model")
    chosen[[j]] <- best
    models[[j]] <- if (engine == "glm")
      fit_counts(designs[[best]], rowSums(D), rowSums(st$exposure), engine, opts)
    else refits[[best]]
    models[[j]]$learner <- best
  }
  structure(list(cv = cv, chosen = unlist(chosen), models = models, engine = engine,
                 options = opts, table = x, setup = setup),
            class = "tw_fit")
}

engine_options <- function(engine, dots, call = tw_caller()) {
  defaults <- if (engine == "glm") list(epsilon = 1e-10, maxit = 50L)
              else list(alpha = 1, nlambda = 30L, lambda_min_ratio = 1e-3, base_penalty = 0.01)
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
    check_number(opts$lambda_min_ratio, min = 1e-8, max = 0.5, len = 1L, arg = "'lambda_min_ratio'",
                 call = call)
    check_number(opts$base_penalty, min = 0, max = 1, len = 1L, arg = "'base_penalty'", call = call)
  }
  opts
}

# Events and exposure by (cell, interval) and fold: one row per distinct
# (cell, interval) of the table, one column per fold.
cell_stats <- function(tab) {
  r <- tab$rows
  setup <- tab$setup
  nfold <- setup$nfold
  K <- length(setup$breaks) - 1L
  ci <- r$cell * K + (r$interval - 1L)
  u <- unique(ci)
  u <- sort(u)
  ui <- match(ci, u)
  at <- cbind(ui, r$fold)
  fill <- function(v) { m <- matrix(0, length(u), nfold); m[at] <- v; m }
  causes <- setup$response$causes
  events <- lapply(stats::setNames(paste0("event_", causes), causes), function(nm) fill(r[[nm]]))
  cell <- u %/% K
  list(codes = decode_cells(setup, cell), cell = cell, interval = as.integer(u %% K) + 1L,
       exposure = fill(r$exposure), events = events)
}

# Held-out count deviance of one learner for every fold. For glmnet the
# folds share the path of the fit on all data; the deviance is that of the
# penalty with the lowest total, and the full-data model at that penalty is
# returned as `full`.
cv_learner <- function(X, D, E, engine, opts) {
  nfold <- ncol(D)
  full <- NULL
  if (engine == "glmnet") full <- fit_counts(X, rowSums(D), rowSums(E), engine, opts)
  dev <- matrix(NA_real_, nfold, if (is.null(full)) 1L else length(full$path))
  for (k in seq_len(nfold)) {
    m <- fit_counts(X, rowSums(D[, -k, drop = FALSE]), rowSums(E[, -k, drop = FALSE]),
                    engine, opts, path = full$path)
    held <- E[, k] > 0 | D[, k] > 0
    dev[k, ] <- count_deviance(D[held, k], E[held, k], fitted_rates(m, X[held, , drop = FALSE]))
  }
  if (engine == "glm") return(list(dev = dev[, 1L]))
  best <- which.min(replace(colSums(dev), is.na(colSums(dev)), Inf))
  list(dev = dev[, best], full = glmnet_at(full, full$path[best]))
}

# Poisson count deviance 2 (D log(D / mu) - D + mu), mu = rate * E bounded
# below by eps inside the logarithm; rate may be a matrix (one column per
# penalty).
count_deviance <- function(D, E, rate, eps = 1e-10) {
  rate <- as.matrix(rate)
  mu <- rate * E
  dlogd <- ifelse(D > 0, D * log(D), 0)
  colSums(2 * (dlogd - D * log(pmax(mu, eps)) - D + mu))
}

# One Poisson fit on counts by (cell, interval); rows without exposure are
# left out. glmnet fits a whole path (its own, or `path`); glmnet_at() then
# takes the model at one penalty.
fit_counts <- function(X, D, E, engine, opts, path = NULL) {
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
  # glmnet brings its own intercept; the interval columns are penalised
  # lightly, so that the baseline is shrunk towards one flat rate only where
  # the data say little (an interval without events keeps a finite rate).
  X <- X[ok, colnames(X) != "(Intercept)", drop = FALSE]
  base <- grepl("^interval\\(", colnames(X)) & !grepl(":", colnames(X), fixed = TRUE)
  pf <- ifelse(base, opts$base_penalty, 1)
  if (ncol(X) < 2L) X <- cbind(X, .zero = 0)   # glmnet needs two columns
  if (length(pf) < ncol(X)) pf <- c(pf, 1)
  if (all(pf == pf[1L])) pf[] <- 1
  # The path ends at lambda_min_ratio times its largest penalty: much lower
  # penalties let the rate of an interval without events run off to zero,
  # where coordinate descent stalls. A path that stops early all the same is
  # used up to its last solution.
  g <- suppressWarnings(
    glmnet::glmnet(X, D[ok], family = "poisson", offset = log(E[ok]), alpha = opts$alpha,
                   penalty.factor = pf, lambda = path, nlambda = opts$nlambda,
                   lambda.min.ratio = opts$lambda_min_ratio, intercept = TRUE,
                   standardize = FALSE))
  list(engine = "glmnet", glmnet = g, path = if (is.null(path)) g$lambda else path)
}

glmnet_at <- function(m, lambda) {
  g <- m$glmnet
  i <- match(lambda, g$lambda)
  if (is.na(i)) i <- length(g$lambda)        # a path stopped early: its last solution
  b <- c("(Intercept)" = unname(g$a0[i]), as.matrix(g$beta[, i, drop = FALSE])[, 1L])
  b <- b[names(b) != ".zero"]
  list(engine = "glmnet", coefficients = b, lambda = lambda, path = m$path,
       dev_ratio = g$dev.ratio[i])
}

# Rates of a fitted model on design rows: a vector, or for a glmnet path a
# matrix with one column per penalty of the path (a path stopped early
# repeats its last solution).
fitted_rates <- function(m, X) {
  if (m$engine == "glm") {
    b <- m$coefficients
    b[is.na(b)] <- 0
    return(exp(as.vector(X %*% b)))
  }
  if (is.null(m$glmnet)) {
    b <- m$coefficients
    return(exp(b[[1L]] + as.vector(X[, names(b)[-1L], drop = FALSE] %*% b[-1L])))
  }
  g <- m$glmnet
  cols <- setdiff(rownames(g$beta), ".zero")
  eta <- as.matrix(X[, cols, drop = FALSE] %*% g$beta[cols, , drop = FALSE]) +
    rep(g$a0, each = nrow(X))
  i <- match(m$path, g$lambda)
  i[is.na(i)] <- length(g$lambda)
  exp(eta[, i, drop = FALSE])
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
    if (engine != "glm")
      tw_abort("From a table, fit_fold() fits with glm; pass a glmnet tw_fit to keep its penalty.",
               class = "model")
    opts <- engine_options(engine, list())
    if (is.null(learner)) learner <- names(tab$setup$learners)[1L]
  }
  setup <- tab$setup
  causes <- setup$response$causes
  learner <- rep_len(learner, length(causes))
  names(learner) <- causes
  fold <- check_whole(fold, min = 1L, max = setup$nfold, len = 1L)
  st <- cell_stats(tab)
  keep <- setdiff(seq_len(setup$nfold), fold)
  models <- lapply(stats::setNames(causes, causes), function(j) {
    X <- learner_design(setup, learner[[j]], st$codes, st$interval)
    D <- rowSums(st$events[[j]][, keep, drop = FALSE])
    E <- rowSums(st$exposure[, keep, drop = FALSE])
    if (engine == "glm") {
      m <- fit_counts(X, D, E, engine, opts)
    } else {
      # the penalty chosen on all data, on the same path
      ref <- x$models[[j]]
      if (!identical(ref$learner, learner[[j]]))
        tw_abort(sprintf("A glmnet fit fixes the penalty of its chosen learner only; cause %s chose '%s'.",
                         j, ref$learner), class = "model")
      m <- glmnet_at(fit_counts(X, D, E, engine, opts, path = ref$path), ref$lambda)
    }
    m$learner <- learner[[j]]
    m
  })
  structure(list(cv = NULL, chosen = learner, models = models, engine = engine, options = opts,
                 table = NULL, setup = setup, fold = fold),
            class = "tw_fit")
}

#' @export
print.tw_fit <- function(x, ...) {
  setup <- x$setup
  cat(sprintf("<tw_fit> cause-specific piecewise-constant hazards, engine %s\n", x$engine))
  cat(sprintf("  %d intervals on [0, %s]; causes: %s\n", length(setup$breaks) - 1L,
              format(max(setup$breaks)), paste(setup$response$causes, collapse = ", ")))
  if (is.null(x$cv)) {
    cat(sprintf("  fitted without fold %d; learners: %s\n", x$fold,
                paste(sprintf("%s = %s", names(x$chosen), x$chosen), collapse = ", ")))
    return(invisible(x))
  }
  cat(sprintf("  learner choice by %d-fold cross-validated deviance (total; * chosen):\n", setup$nfold))
  tab <- cv_table(x)
  print(tab, right = TRUE)
  invisible(x)
}

cv_table <- function(x) {
  tot <- matrix(unlist(lapply(x$cv, function(m) m["total", ])), length(x$cv), byrow = TRUE,
                dimnames = list(names(x$cv), colnames(x$cv[[1L]])))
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
  object$models[[match_cause(object$setup, cause)]]$coefficients
}

match_cause <- function(setup, cause, call = tw_caller()) {
  causes <- setup$response$causes
  k <- if (is.character(cause) && length(cause) == 1L) match(cause, causes)
       else if (is.numeric(cause) && length(cause) == 1L && cause %in% seq_along(causes)) cause
       else NA
  if (is.na(k))
    tw_abort(sprintf("'cause' must be one of %s.", paste0('"', causes, '"', collapse = ", ")),
             call = call)
  as.integer(k)
}
