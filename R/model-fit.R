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
#' **Degenerate problems** are never fitted silently:
#' * a cause without events in the table, and an interval without exposure
#'   (nobody under observation there), are errors of class
#'   `tarnwick_error_data` that say what to change;
#' * where a design column has exposure but no events of a cause (an
#'   interval, a level or a step without events), the maximum-likelihood
#'   rate there is 0: with engine `"glm"` its coefficient is `-Inf`, the rows
#'   it covers drop out of the rest of the fit, and the refit on all data
#'   warns with class `tarnwick_warning_boundary` and marks the coefficient
#'   `"boundary"` in `summary()` (a coefficient without information for
#'   another reason, a standard error above 50 on the log scale, is marked
#'   the same way). Merge intervals or levels, or use engine `"glmnet"`,
#'   which shrinks such rates towards their neighbours. In cross-validation
#'   folds, such estimates are what they are: the held-out deviance judges
#'   them;
#' * a fit that does not converge warns with class
#'   `tarnwick_warning_convergence`.
#'
#' @param x A [pch_setup()] (then `data` is tabulated first) or a
#'   [pch_tabulate()] table.
#' @param data A data frame, when `x` is a set-up.
#' @param engine `"glm"` or `"glmnet"`.
#' @param learners Names of the learners to compare (default: all).
#' @param cv Choose the learner by cross-validation: by default when there
#'   is more than one learner. Without it, the (one) learner is fitted on all
#'   data and `cv` of the result is `NULL`.
#' @param ... For `engine = "glmnet"`: `alpha` (default 1, the lasso),
#'   `nlambda` (default 30), `lambda_min_ratio` (default 0.001: the smallest
#'   penalty of the path relative to the largest) and `base_penalty`
#'   (default 0.01); for `"glm"`: `epsilon` and `maxit` of
#'   [stats::glm.control()] (defaults 1e-10 and 50). Anything else is an
#'   error.
#' @return An object of class `"tw_fit"`: a list with the `call`, `cv` (per
#'   cause, the fold x learner deviance matrix with a `total` row), `chosen`
#'   (the chosen learner per cause), `models` (per cause, the refit on all
#'   data: coefficients, covariance for `glm`, the learner), `engine`,
#'   `table` and `setup`. Methods: `print`, `summary`, `coef`, `vcov`,
#'   `confint`, `nobs`, `predict`, `plot`.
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
pch_fit <- function(x, data = NULL, engine = c("glm", "glmnet"), learners = NULL, cv = NULL, ...) {
  call <- sys.call()
  check_required("x")
  engine <- check_choice(engine, c("glm", "glmnet"))
  if (inherits(x, "tw_setup")) {
    if (!is.data.frame(data))
      tw_abort(sprintf("'data' must be a data frame when 'x' is a set-up, not %s.", type_label(data)),
               arg = "'data'")
    x <- tabulate_data(x, data)
  } else if (inherits(x, "tw_table")) {
    if (!is.null(data)) tw_abort("'data' is only used when 'x' is a set-up; 'x' is a table.", arg = "'data'")
  } else {
    tw_abort(sprintf("'x' must be a tw_setup (with 'data') or a tw_table, not %s.", type_label(x)),
             arg = "'x'")
  }
  setup <- x$setup
  if (is.null(learners)) learners <- names(setup$learners)
  if (!is.character(learners) || !length(learners) || anyNA(learners) ||
      !all(learners %in% names(setup$learners)) || anyDuplicated(learners))
    tw_abort(sprintf("'learners' must name distinct learners of the set-up (%s).",
                     paste(names(setup$learners), collapse = ", ")), arg = "'learners'")
  if (is.null(cv)) cv <- length(learners) > 1L
  check_flag(cv)
  if (!cv && length(learners) > 1L)
    tw_abort("Without cross-validation there is nothing to choose the learner by: give one learner, or cv = TRUE.",
             arg = "'cv'")
  opts <- engine_options(engine, list(...))
  if (engine == "glmnet" && !requireNamespace("glmnet", quietly = TRUE))
    tw_abort("engine = \"glmnet\" needs the glmnet package.", class = "model")
  st <- cell_stats(x)
  check_estimable(setup, st, cv)
  causes <- setup$response$causes
  nfold <- setup$nfold
  out <- stats::setNames(vector("list", length(causes)), causes)
  cvs <- chosen <- models <- out
  designs <- lapply(stats::setNames(learners, learners), function(l)
    learner_design(setup, l, st$codes, st$interval))
  unconverged <- 0L
  for (j in causes) {
    D <- st$events[[j]]
    if (cv) {
      dev <- matrix(NA_real_, nfold, length(learners), dimnames = list(NULL, learners))
      refits <- stats::setNames(vector("list", length(learners)), learners)
      for (l in learners) {
        res <- cv_learner(designs[[l]], D, st$exposure, engine, opts,
                          baseline_columns(setup, l, designs[[l]]))
        dev[, l] <- res$dev
        refits[l] <- list(res$full)
        unconverged <- unconverged + res$unconverged
      }
      cvs[[j]] <- rbind(dev, total = colSums(dev))
      dimnames(cvs[[j]]) <- list(c(paste0("fold", seq_len(nfold)), "total"), learners)
      tot <- stats::setNames(cvs[[j]]["total", ], learners)
      best <- names(tot)[which.min(replace(tot, is.na(tot), Inf))]
      if (!length(best))
        tw_abort(sprintf("No learner could be scored for cause %s.", j), class = "model")
    } else {
      best <- learners
      refits <- list()
    }
    chosen[[j]] <- best
    X <- designs[[best]]
    m <- if (engine == "glm" || is.null(refits[[best]]))
      fit_counts(X, rowSums(D), rowSums(st$exposure), engine, opts,
                 base = baseline_columns(setup, best, X))
    else refits[[best]]
    if (engine == "glmnet" && is.null(m$coefficients)) m <- glmnet_at(m, min(m$path))
    m$learner <- best
    report_fit(m, j, X)
    models[[j]] <- m
  }
  if (unconverged)
    tw_warn(sprintf("%d cross-validation fit(s) did not converge; their held-out deviance is that of their last iteration. Raise 'maxit' (pch_fit(maxit = )) or simplify the learners.",
                    unconverged), class = "convergence")
  structure(list(call = stored_call(call), cv = if (cv) cvs, chosen = unlist(chosen), models = models,
                 engine = engine, options = opts, table = x, setup = setup),
            class = "tw_fit")
}

# What no fit can estimate, refused before fitting: a table without
# subjects, a cause without events, an interval without exposure, and
# cross-validation folds without subjects.
check_estimable <- function(setup, st, cv, call = tw_caller()) {
  if (!length(st$interval))
    tw_abort("The table holds no exposure: there is nothing to estimate. Tabulate data with follow-up.",
             class = "data", call = call)
  for (j in setup$response$causes) if (sum(st$events[[j]]) == 0)
    tw_abort(sprintf("Cause '%s' has no events in the data: nothing to estimate for it. Drop the cause (recode its level as censoring, or drop the unused level) or use data that hold its events.",
                     j), class = "data", call = call, cause = j)
  if (any(!is.finite(rowSums(st$exposure))))
    tw_abort("The exposure overflows the largest double: follow-up times are too large; rescale the time (for example to years).",
             class = "data", call = call)
  K <- length(setup$breaks) - 1L
  expo <- tabulate_sum(st$interval, rowSums(st$exposure), K)
  if (any(expo <= 0)) {
    q <- which(expo <= 0)[1L]
    tw_abort(sprintf("Interval %s has no exposure: nobody is under observation there. Merge it with a neighbouring interval or shorten the grid (breaks = ).",
                     sub("^interval", "", interval_labels(setup$breaks)[q])),
             class = "data", call = call, interval = q)
  }
  if (cv) {
    folds <- colSums(st$exposure > 0 | Reduce(`+`, st$events) > 0)
    if (any(folds == 0))
      tw_abort(sprintf("Cross-validation needs data in every fold; fold(s) %s hold none (%d subjects in %d folds). Use fewer folds (pch_setup(nfold = )) or more data.",
                       paste(which(folds == 0), collapse = ", "), sum(st$nsubjects), setup$nfold),
               class = "data", call = call)
  }
}

tabulate_sum <- function(g, x, n) {
  out <- numeric(n)
  s <- rowsum(x, g)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# The refit's warnings: estimates at the boundary and non-convergence, with
# the columns named.
report_fit <- function(m, cause, X, call = tw_caller()) {
  if (m$engine != "glm") return(invisible())
  if (any(m$boundary)) {
    lab <- colnames(X)[m$boundary]
    tw_warn(sprintf("Cause '%s', learner '%s': %s %s no events of the cause, so the estimated rate there is 0 (marked \"boundary\" in summary()). Merge intervals or levels, or use engine = \"glmnet\", which shrinks such rates.",
                    cause, m$learner, truncated(lab, 3L), if (length(lab) > 1L) "have" else "has"),
            class = "boundary", call = call, cause = cause, columns = lab)
  }
  if (!isTRUE(m$converged))
    tw_warn(sprintf("Cause '%s', learner '%s': the fit did not converge in %d iterations. Raise 'maxit' (pch_fit(maxit = )) or simplify the learner.",
                    cause, m$learner, m$iter), class = "convergence", call = call, cause = cause)
}

engine_options <- function(engine, dots, call = tw_caller()) {
  defaults <- if (engine == "glm") list(epsilon = 1e-10, maxit = 50L)
              else list(alpha = 1, nlambda = 30L, lambda_min_ratio = 1e-3, base_penalty = 0.01)
  bad <- setdiff(names(dots), names(defaults))
  if (length(bad) || (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots))))))
    tw_abort(sprintf("Unknown argument(s) for engine \"%s\": %s (known: %s).", engine,
                     paste(if (length(bad)) bad else "<unnamed>", collapse = ", "),
                     paste(names(defaults), collapse = ", ")), call = call, arg = "'...'")
  opts <- utils::modifyList(defaults, dots)
  if (engine == "glm") {
    check_number(opts$epsilon, min = 0, len = 1L, arg = "'epsilon'", call = call)
    opts$maxit <- check_count(opts$maxit, min = 1L, arg = "'maxit'", call = call)
  } else {
    check_number(opts$alpha, min = 0, max = 1, len = 1L, arg = "'alpha'", call = call)
    opts$nlambda <- check_count(opts$nlambda, min = 2L, arg = "'nlambda'", call = call)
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
  u <- sort(unique(ci))
  ui <- match(ci, u)
  at <- cbind(ui, r$fold)
  fill <- function(v) { m <- matrix(0, length(u), nfold); m[at] <- v; m }
  causes <- setup$response$causes
  events <- lapply(stats::setNames(paste0("event_", causes), causes), function(nm) fill(r[[nm]]))
  cell <- u %/% K
  list(codes = decode_cells(setup, cell), cell = cell, interval = as.integer(u %% K) + 1L,
       exposure = fill(r$exposure), events = events, nsubjects = tab$nsubjects)
}

# Held-out count deviance of one learner for every fold. For glmnet the
# folds share the path of the fit on all data; the deviance is that of the
# penalty with the lowest total, and the full-data model at that penalty is
# returned as `full`.
cv_learner <- function(X, D, E, engine, opts, base) {
  nfold <- ncol(D)
  full <- NULL
  if (engine == "glmnet") full <- fit_counts(X, rowSums(D), rowSums(E), engine, opts, base = base)
  dev <- matrix(NA_real_, nfold, if (is.null(full)) 1L else length(full$path))
  unconverged <- 0L
  for (k in seq_len(nfold)) {
    m <- fit_counts(X, rowSums(D[, -k, drop = FALSE]), rowSums(E[, -k, drop = FALSE]),
                    engine, opts, path = full$path, base = base)
    if (engine == "glm" && !isTRUE(m$converged)) unconverged <- unconverged + 1L
    held <- E[, k] > 0 | D[, k] > 0
    dev[k, ] <- count_deviance(D[held, k], E[held, k], fitted_rates(m, X[held, , drop = FALSE]))
  }
  if (engine == "glm") return(list(dev = dev[, 1L], unconverged = unconverged))
  best <- which.min(replace(colSums(dev), is.na(colSums(dev)), Inf))
  list(dev = dev[, best], full = glmnet_at(full, full$path[best]), unconverged = 0L)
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
# takes the model at one penalty. `base` marks the baseline columns.
fit_counts <- function(X, D, E, engine, opts, path = NULL, base = NULL) {
  ok <- E > 0
  if (engine == "glm") return(fit_glm(X[ok, , drop = FALSE], D[ok], E[ok], opts))
  # glmnet brings its own intercept; the interval columns are penalised
  # lightly, so that the baseline is shrunk towards one flat rate only where
  # the data say little (an interval without events keeps a finite rate).
  cols <- which(attr(X, "assign") != 0L)
  Xg <- X[ok, cols, drop = FALSE]
  pf <- ifelse(base[cols], opts$base_penalty, 1)
  if (ncol(Xg) < 2L) {                       # glmnet needs two columns
    Xg <- cbind(Xg, Matrix::Matrix(0, nrow(Xg), 2L - ncol(Xg), sparse = TRUE))
    pf <- c(pf, rep(1, 2L - length(pf)))
  }
  if (all(pf == pf[1L])) pf[] <- 1
  # The path ends at lambda_min_ratio times its largest penalty: much lower
  # penalties let the rate of an interval without events run off to zero,
  # where coordinate descent stalls. A path that stops early is used up to
  # its last solution (glmnet says so in a warning, which is expected here).
  g <- withCallingHandlers(
    glmnet::glmnet(Xg, D[ok], family = "poisson", offset = log(E[ok]), alpha = opts$alpha,
                   penalty.factor = pf, lambda = path, nlambda = opts$nlambda,
                   lambda.min.ratio = opts$lambda_min_ratio, intercept = TRUE,
                   standardize = FALSE),
    warning = function(w) if (grepl("Convergence for|converge", conditionMessage(w)))
      invokeRestart("muffleWarning"))
  list(engine = "glmnet", glmnet = g, path = if (is.null(path)) g$lambda else path,
       cols = cols, labels = colnames(X))
}

# Maximum likelihood by glm.fit() after the boundary: a column with exposure
# but no events has the maximum-likelihood coefficient -Inf (the rate there
# is 0), and the rows it covers then add nothing to the likelihood of the
# others, so it is set and those rows are dropped before the fit.
fit_glm <- function(X, D, E, opts) {
  p <- ncol(X)
  rows <- Matrix::colSums(X) > 0
  ev <- as.vector(Matrix::crossprod(X, D))
  bnd <- rows & ev == 0
  dead <- if (any(bnd)) as.vector(X[, bnd, drop = FALSE] %*% rep(1, sum(bnd))) > 0
          else logical(nrow(X))
  live <- which(!bnd)
  beta <- rep(NA_real_, p)
  beta[bnd] <- -Inf
  V <- matrix(NA_real_, p, p)
  f <- NULL
  if (length(live) && any(!dead)) {
    Xd <- as.matrix(X[!dead, live, drop = FALSE])
    f <- withCallingHandlers(
      stats::glm.fit(Xd, D[!dead], offset = log(E[!dead]), family = stats::poisson(),
                     control = stats::glm.control(epsilon = opts$epsilon, maxit = opts$maxit)),
      # both are reported from the result: non-convergence from $converged,
      # rates at 0 as boundary estimates below
      warning = function(w)
        if (grepl("did not converge|fitted rates numerically 0", conditionMessage(w)))
          invokeRestart("muffleWarning"))
    beta[live] <- f$coefficients
    r <- f$rank
    piv <- f$qr$pivot[seq_len(r)]
    if (r) V[live[piv], live[piv]] <- chol2inv(f$qr$qr[seq_len(r), seq_len(r), drop = FALSE])
  }
  se <- sqrt(pmax(diag(V), 0))
  # estimates without information: a combination of columns at the boundary
  weak <- !bnd & !is.na(se) & se > 50
  names(beta) <- colnames(X)
  dimnames(V) <- list(colnames(X), colnames(X))
  list(engine = "glm", coefficients = beta, vcov = V,
       converged = if (is.null(f)) TRUE else f$converged, iter = if (is.null(f)) 0L else f$iter,
       deviance = if (is.null(f)) 0 else f$deviance, df = if (is.null(f)) 0L else f$rank,
       boundary = bnd | weak, zero_rate = bnd)
}

glmnet_at <- function(m, lambda) {
  g <- m$glmnet
  i <- match(lambda, g$lambda)
  if (is.na(i)) i <- length(g$lambda)        # a path stopped early: its last solution
  b <- c(unname(g$a0[i]), as.matrix(g$beta[seq_along(m$cols), i, drop = FALSE])[, 1L])
  names(b) <- c("(Intercept)", m$labels[m$cols])
  list(engine = "glmnet", coefficients = b, cols = m$cols, labels = m$labels, lambda = lambda,
       path = m$path, dev_ratio = g$dev.ratio[i])
}

# Rates of a fitted model on design rows: a vector, or for a glmnet path a
# matrix with one column per penalty of the path (a path stopped early
# repeats its last solution).
fitted_rates <- function(m, X) {
  if (m$engine == "glm") return(as.vector(design_rates(m, X, matrix(m$coefficients))))
  if (is.null(m$glmnet)) {
    b <- m$coefficients
    return(exp(b[[1L]] + as.vector(X[, m$cols, drop = FALSE] %*% b[-1L])))
  }
  g <- m$glmnet
  eta <- as.matrix(X[, m$cols, drop = FALSE] %*% g$beta[seq_along(m$cols), , drop = FALSE]) +
    rep(g$a0, each = nrow(X))
  i <- match(m$path, g$lambda)
  i[is.na(i)] <- length(g$lambda)
  exp(eta[, i, drop = FALSE])
}

# Rates of a glm model for coefficient columns B (p x draws): aliased
# coefficients (NA) count as 0, and a row covered by a column whose rate is
# 0 (coefficient -Inf) has rate 0.
design_rates <- function(m, X, B) {
  B[is.na(B) | is.infinite(B)] <- 0
  eta <- as.matrix(X %*% B)
  rate <- exp(pmin(eta, 700))
  zero <- m$zero_rate
  if (any(zero)) {
    dead <- as.vector(X[, zero, drop = FALSE] %*% rep(1, sum(zero))) > 0
    rate[dead, ] <- 0
  }
  rate
}

# The model refitted on the table without `fold`, for cross-validated
# scoring of predictions: a "tw_fit" without cross-validation results,
# usable with predict(). `x` is a fit (its table, engine, options and chosen
# learners; a glmnet fit keeps its chosen penalty) or a table (fitted with
# glm); `learner` is one for all causes, or one per cause.
fit_fold <- function(x, fold, learner = NULL) {
  if (inherits(x, "tw_fit")) {
    tab <- x$table
    engine <- x$engine
    opts <- x$options
    if (is.null(learner)) learner <- x$chosen
  } else {
    tab <- x
    engine <- "glm"
    opts <- engine_options("glm", list())
    if (is.null(learner)) learner <- names(tab$setup$learners)[1L]
  }
  setup <- tab$setup
  causes <- setup$response$causes
  learner <- stats::setNames(rep_len(learner, length(causes)), causes)
  st <- cell_stats(tab)
  keep <- setdiff(seq_len(setup$nfold), fold)
  models <- lapply(stats::setNames(causes, causes), function(j) {
    X <- learner_design(setup, learner[[j]], st$codes, st$interval)
    D <- rowSums(st$events[[j]][, keep, drop = FALSE])
    E <- rowSums(st$exposure[, keep, drop = FALSE])
    base <- baseline_columns(setup, learner[[j]], X)
    m <- if (engine == "glm") fit_counts(X, D, E, "glm", opts)
         else glmnet_at(fit_counts(X, D, E, "glmnet", opts, path = x$models[[j]]$path,
                                   base = base), x$models[[j]]$lambda)
    m$learner <- learner[[j]]
    m
  })
  structure(list(call = x$call, cv = NULL, chosen = learner, models = models, engine = engine,
                 options = opts, table = NULL, setup = setup, fold = fold),
            class = "tw_fit")
}

#' Methods for fitted piecewise-constant hazards
#'
#' `print()` shows the learner choice; `summary()` the coefficients of every
#' cause's refit with standard errors and rate ratios with confidence
#' intervals (engine `"glm"`); `coef()`, `vcov()` and `confint()` give
#' them for one cause or, by default, as a list by cause; `nobs()` is the
#' number of subjects tabulated.
#'
#' Coefficients are log rate ratios (the interval coefficients are log
#' rates). A coefficient marked `"boundary"` is `-Inf` (a rate of 0 where its
#' column has no events) or has no information; `"aliased"` marks a column
#' that other columns determine (coefficient `NA`, counted as 0 in
#' predictions, as for [stats::glm()]). Confidence intervals are Wald
#' intervals on the log scale, given for engine `"glm"` only (a penalised fit
#' has no covariance that would account for the penalty).
#'
#' @param object,x A `"tw_fit"`.
#' @param cause A cause (name or number); `NULL` for all, as a list by
#'   cause.
#' @param parm Coefficients (names or positions) for `confint()`; default
#'   all.
#' @param level Confidence level.
#' @param digits Significant digits printed.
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
print.tw_fit <- function(x, ...) {
  check_dots_empty()
  setup <- x$setup
  cat(sprintf("<tw_fit> cause-specific piecewise-constant hazards, engine %s\n", x$engine))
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
    print(cv_table(x), right = TRUE)
  }
  flags <- vapply(x$models, function(m) sum(m$boundary), 1)
  if (any(flags > 0))
    cat(sprintf("  boundary estimates (rate 0 or no information): %s; see summary()\n",
                paste(sprintf("%s %d", names(flags)[flags > 0], flags[flags > 0]), collapse = ", ")))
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

#' @rdname tw_fit-methods
#' @export
summary.tw_fit <- function(object, level = 0.95, ...) {
  check_dots_empty()
  check_number(level, min = 0, max = 1, len = 1L)
  z <- stats::qnorm((1 + level) / 2)
  coefs <- lapply(object$models, function(m) {
    b <- m$coefficients
    if (m$engine == "glm") {
      se <- sqrt(pmax(diag(m$vcov), 0))
      note <- ifelse(m$boundary, "boundary", ifelse(is.na(b), "aliased", ""))
      data.frame(estimate = b, std_error = se, rate_ratio = exp(b), lower = exp(b - z * se),
                 upper = exp(b + z * se), note = note, check.names = FALSE)
    } else {
      data.frame(estimate = b, rate_ratio = exp(b))
    }
  })
  structure(list(fit = object, coefficients = coefs, level = level), class = "summary.tw_fit")
}

#' @rdname tw_fit-methods
#' @export
print.summary.tw_fit <- function(x, digits = 4L, ...) {
  check_dots_empty()
  fit <- x$fit
  print(fit)
  for (j in names(fit$models)) {
    cat(sprintf("\nCause %s: learner '%s'%s\n", j, fit$chosen[[j]],
                if (fit$engine == "glmnet") sprintf(" (lambda %.3g)", fit$models[[j]]$lambda) else ""))
    if (!is.null(fit$cv)) {
      cat("  cross-validated deviance by fold:\n")
      print(round(fit$cv[[j]], 2L))
    }
    cat(sprintf("  coefficients of the refit on all data%s:\n",
                if (fit$engine == "glm") sprintf(" (rate ratios with %g%% intervals)", 100 * x$level)
                else ""))
    tab <- x$coefficients[[j]]
    num <- vapply(tab, is.numeric, NA)
    tab[num] <- lapply(tab[num], signif, digits)
    print(tab)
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
  if (object$engine != "glm")
    tw_abort("vcov() is given for engine \"glm\" only: a penalised fit has no covariance that accounts for the penalty.",
             class = "model")
  by_cause(object, cause, function(m) m$vcov)
}

#' @rdname tw_fit-methods
#' @export
confint.tw_fit <- function(object, parm = NULL, level = 0.95, cause = NULL, ...) {
  check_dots_empty()
  check_number(level, min = 0, max = 1, len = 1L)
  if (object$engine != "glm")
    tw_abort("confint() is given for engine \"glm\" only: a penalised fit has no covariance that accounts for the penalty.",
             class = "model")
  z <- stats::qnorm((1 + level) / 2)
  pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, scientific = FALSE,
                      digits = 3), "%")
  by_cause(object, cause, function(m) {
    b <- m$coefficients
    se <- sqrt(pmax(diag(m$vcov), 0))
    ci <- cbind(b - z * se, b + z * se)
    dimnames(ci) <- list(names(b), pct)
    if (is.null(parm)) return(ci)
    if (is.character(parm) && all(parm %in% names(b))) return(ci[parm, , drop = FALSE])
    if (is.numeric(parm) && all(parm %in% seq_along(b))) return(ci[parm, , drop = FALSE])
    tw_abort("'parm' must name or number coefficients of the fit.", arg = "'parm'", call = NULL)
  })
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
