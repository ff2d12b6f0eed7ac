#' Fit cause-specific piecewise-constant hazards, choosing the learner by
#' cross-validation
#'
#' For every cause and every learner of the set-up, fits the Poisson
#' model of events with log-exposure offset on all data and then on the
#' table of the other folds of each fold, starting from the fit on all data,
#' and scores the held-out fold by its count deviance; the learner with the
#' lowest total deviance is chosen per cause, with its fit on all data and
#' its folds' coefficients (which held-out scoring uses, see [pch_score()]).
#' Fitting is on the events and exposure summed by (covariate cell,
#' interval), which gives the estimates of a fit on individual person-period
#' rows (steps and factors are constant on cells; numeric terms are
#' evaluated at their covariates' exposure-weighted means by cell and
#' interval, which makes the fit that of individual rows with those means,
#' see [learner-terms]).
#'
#' The count deviance of a held-out (cell, interval) with \eqn{D} events,
#' exposure \eqn{E} and fitted rate \eqn{\lambda} is
#' \eqn{2(D \log(D/\mu) - D + \mu)}, \eqn{\mu = \lambda E}. It differs from
#' the individual-row deviance of [cv_deviance()] only by
#' \eqn{2(D \log E - D \log D) - 2\sum \log t_i} over the events, which does
#' not depend on the model: learner differences are the same.
#'
#' **Engines.** `"glm"` fits by maximum likelihood (coefficients with their
#' covariance, used by prediction intervals): the iterations of
#' [stats::glm.fit()], with its convergence rule and its aliased columns,
#' each step solved through the Cholesky factor of \eqn{X'WX}, which is
#' summed over the pairs of non-zero entries of the sparse design's rows.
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
#' towards one flat rate. glmnet suits learners of many step and level
#' columns. `"gam"` fits learners with penalised smooths (`s(age)`,
#' `te(age, .time)`) by [mgcv::gam()] on the table, with the parametric
#' columns as one matrix term, the smoothing parameters chosen on the table
#' (`method`, default `"REML"`); each cross-validation fold refits them on
#' the table of the other folds, on the same basis, so that its
#' coefficients can be kept for held-out scoring. Its covariance is mgcv's
#' Bayesian `Vp`, used by `summary()`, [pch_effect()] and prediction
#' intervals.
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
#' @param engine `"glm"`, `"glmnet"` or `"gam"`.
#' @param learners Names of the learners to compare (default: all).
#' @param cv Choose the learner by cross-validation: by default when there
#'   is more than one learner. Without it, the (one) learner is fitted on all
#'   data and `cv` of the result is `NULL`.
#' @param ... For `engine = "glmnet"`: `alpha` (default 1, the lasso),
#'   `nlambda` (default 30), `lambda_min_ratio` (default 0.001: the smallest
#'   penalty of the path relative to the largest) and `base_penalty`
#'   (default 0.01); for `"glm"`: `epsilon` and `maxit` of
#'   [stats::glm.control()] (defaults 1e-10 and 50); for `"gam"`: `method`
#'   (`"REML"`, `"ML"` or `"GCV.Cp"`, as in [mgcv::gam()]). Anything else is
#'   an error.
#' @return An object of class `"tw_fit"`: a list with the `call`, `cv` (per
#'   cause, the fold x learner deviance matrix with a `total` row), `chosen`
#'   (the chosen learner per cause), `models` (per cause, the fit on all
#'   data: coefficients, covariance for `glm`, the learner, and with
#'   cross-validation `folds`, the coefficients of each fold's fit, one
#'   column per fold), `engine`,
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
pch_fit <- function(x, data = NULL, engine = c("glm", "glmnet", "gam"), learners = NULL, cv = NULL,
                    ...) {
  call <- sys.call()
  check_required("x")
  engine <- check_choice(engine, c("glm", "glmnet", "gam"))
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
  check_engine_learners(setup, learners, engine)
  if (engine == "glmnet" && !requireNamespace("glmnet", quietly = TRUE))
    tw_abort("engine = \"glmnet\" needs the glmnet package.", class = "model")
  st <- cell_stats(x)
  check_estimable(setup, st, cv)
  causes <- setup$response$causes
  nfold <- setup$nfold
  out <- stats::setNames(vector("list", length(causes)), causes)
  cvs <- chosen <- models <- out
  designs <- lapply(stats::setNames(learners, learners), function(l)
    learner_design(setup, l, st$codes, st$interval, st$values))
  # Learner by learner: the fit on all data of every cause, then the folds
  # started from it; the pair sums of a design serve all its fits.
  if (cv) {
    res <- lapply(stats::setNames(learners, learners), function(l) {
      X <- designs[[l]]
      pairs <- if (engine == "glm") design_pairs(X)
      base <- baseline_columns(setup, l, X)
      lapply(st$events, function(D) cv_learner(X, D, st$exposure, engine, opts, base, pairs))
    })
  }
  unconverged <- 0L
  for (j in causes) {
    if (cv) {
      dev <- do.call(cbind, lapply(res, function(r) r[[j]]$dev))
      unconverged <- unconverged + sum(vapply(res, function(r) r[[j]]$unconverged, 1L))
      cvs[[j]] <- rbind(dev, total = colSums(dev))
      dimnames(cvs[[j]]) <- list(c(paste0("fold", seq_len(nfold)), "total"), learners)
      tot <- stats::setNames(cvs[[j]]["total", ], learners)
      best <- names(tot)[which.min(replace(tot, is.na(tot), Inf))]
      if (!length(best))
        tw_abort(sprintf("No learner could be scored for cause %s.", j), class = "model")
      # the fit on all data was made first, and each fold's coefficients
      # are kept for held-out scoring
      m <- res[[best]][[j]]$full
      m$folds <- res[[best]][[j]]$folds
    } else {
      best <- learners
      X <- designs[[best]]
      m <- fit_counts(X, rowSums(st$events[[j]]), rowSums(st$exposure), engine, opts,
                      base = baseline_columns(setup, best, X))
      if (engine == "glmnet") m <- glmnet_at(m, min(m$path))
    }
    chosen[[j]] <- best
    m$learner <- best
    report_fit(m, j, designs[[best]])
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
  defaults <- switch(engine,
    glm = list(epsilon = 1e-10, maxit = 50L),
    glmnet = list(alpha = 1, nlambda = 30L, lambda_min_ratio = 1e-3, base_penalty = 0.01),
    gam = list(method = "REML"))
  bad <- setdiff(names(dots), names(defaults))
  if (length(bad) || (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots))))))
    tw_abort(sprintf("Unknown argument(s) for engine \"%s\": %s (known: %s).", engine,
                     paste(if (length(bad)) bad else "<unnamed>", collapse = ", "),
                     paste(names(defaults), collapse = ", ")), call = call, arg = "'...'")
  opts <- utils::modifyList(defaults, dots)
  if (engine == "glm") {
    check_number(opts$epsilon, min = 0, len = 1L, arg = "'epsilon'", call = call)
    opts$maxit <- check_count(opts$maxit, min = 1L, arg = "'maxit'", call = call)
  } else if (engine == "gam") {
    opts$method <- check_choice(opts$method, c("REML", "ML", "GCV.Cp"), arg = "'method'",
                                call = call)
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
  codes <- decode_cells(setup, cell)
  exposure <- fill(r$exposure)
  list(codes = codes, cell = cell, interval = as.integer(u %% K) + 1L,
       exposure = exposure, events = events, nsubjects = tab$nsubjects,
       values = row_means(setup, r, fill, rowSums(exposure), codes))
}

# The value of every binned covariate on each (cell, interval) of the
# table: its exposure-weighted mean over all folds (folds' fits share it),
# the middle of its bin where there is no exposure.
row_means <- function(setup, r, fill, E, codes) {
  bv <- Filter(term_sums, setup$vars)
  lapply(bv, function(v) {
    x <- rowSums(fill(r[[xsum_name(v)]])) / E
    none <- !(E > 0)
    if (any(none)) x[none] <- bin_middle(v, codes[[v$key]][none])
    x
  })
}

bin_middle <- function(v, code) {
  e <- v$edges
  if (!length(e)) return(rep(0, length(code)))
  lo <- e[pmax(code, 1L)]
  hi <- e[pmin(code + 1L, length(e))]
  (lo + hi) / 2
}

# Held-out count deviance of one learner for every fold, with the fit on all
# data (`full`) and the coefficients of every fold's fit (`folds`, one
# column per fold). The fit on all data comes first: each fold's fit starts
# from its coefficients (engine "glm"), which are those of a fit on nine
# tenths of the data up to sampling noise, so Newton's method is within a
# few iterations of the fold's estimate from the start. For glmnet the folds
# share the path of the fit on all data; the deviance is that of the penalty
# with the lowest total, at which the fit on all data and the folds'
# solutions are returned.
cv_learner <- function(X, D, E, engine, opts, base, pairs = NULL) {
  nfold <- ncol(D)
  Dsum <- rowSums(D)
  Esum <- rowSums(E)
  full <- fit_counts(X, Dsum, Esum, engine, opts, base = base, pairs = pairs)
  path <- engine == "glmnet"
  dev <- matrix(NA_real_, nfold, if (path) length(full$path) else 1L)
  rates_of <- design_rater(full, X)
  fits <- vector("list", nfold)
  unconverged <- 0L
  for (k in seq_len(nfold)) {
    # the other folds' sums (a row held by fold k alone has exposure 0)
    m <- fit_counts(X, Dsum - D[, k], pmax(Esum - E[, k], 0), engine, opts, path = full$path,
                    base = base, start = full$coefficients, pairs = pairs)
    if (engine == "glm" && !isTRUE(m$converged)) unconverged <- unconverged + 1L
    held <- E[, k] > 0 | D[, k] > 0
    # rates of every row at once: no sparse subset of the design's rows
    rate <- as.matrix(rates_of(m))[held, , drop = FALSE]
    dev[k, ] <- count_deviance(D[held, k], E[held, k], rate)
    fits[[k]] <- m
  }
  if (!path) {
    best <- 1L
  } else {
    best <- which.min(replace(colSums(dev), is.na(colSums(dev)), Inf))
    full <- glmnet_at(full, full$path[best])
    fits <- lapply(fits, glmnet_at, lambda = full$lambda)
  }
  folds <- matrix(vapply(fits, function(m) m$coefficients, full$coefficients),
                  length(full$coefficients))
  dimnames(folds) <- list(names(full$coefficients), paste0("fold", seq_len(nfold)))
  if (engine == "glm") attr(folds, "converged") <- vapply(fits, function(m) isTRUE(m$converged), NA)
  list(dev = dev[, best], full = full, folds = folds, unconverged = unconverged)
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
# takes the model at one penalty. `base` marks the baseline columns; `start`
# (glm) the coefficients to start from and `pairs` the design's
# design_pairs().
fit_counts <- function(X, D, E, engine, opts, path = NULL, base = NULL, start = NULL,
                       pairs = NULL) {
  if (engine == "glm") return(fit_glm(X, D, E, opts, start = start, pairs = pairs))
  if (engine == "gam") return(fit_gam(X, D, E, opts))
  ok <- E > 0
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

# Maximum likelihood of the Poisson model with log link and offset log(E),
# after the boundary: a column with exposure but no events has the
# maximum-likelihood coefficient -Inf (the rate there is 0), and the rows it
# covers then add nothing to the likelihood of the others, so it is set and
# those rows are dropped before the fit. Rows without exposure are left out.
# The estimates are those of stats::glm.fit() on the remaining rows (same
# iterations, convergence rule and aliased columns), found by
# poisson_irls(); `start` are coefficients to start from (columns at the
# boundary or without rows are ignored), `pairs` the design's
# design_pairs().
fit_glm <- function(X, D, E, opts, start = NULL, pairs = NULL) {
  ind <- attr(X, "indicator")
  X <- as_design(X)
  n <- nrow(X)
  p <- ncol(X)
  if (is.null(ind)) ind <- rep(TRUE, p)
  ok <- E > 0
  # exposed rows and events by column, for the 0/1 columns (a numeric
  # column without events where it is not 0 need not have a rate of 0)
  nz <- X
  nz@x <- rep(1, length(nz@x))        # where each column is not 0
  by_col <- as.matrix(Matrix::crossprod(nz, cbind(ok, D * ok)))
  bnd <- ind & by_col[, 1L] > 0 & by_col[, 2L] == 0
  dead <- if (any(bnd)) as.vector(X[, bnd, drop = FALSE] %*% rep(1, sum(bnd))) > 0
          else logical(n)
  use <- ok & !dead
  beta <- rep(NA_real_, p)
  beta[bnd] <- -Inf
  V <- matrix(NA_real_, p, p)
  f <- NULL
  if (any(!bnd) && any(use)) {
    # a column without rows left is aliased, as glm.fit() has it
    left <- if (any(bnd)) as.vector(Matrix::crossprod(nz, as.numeric(use))) else by_col[, 1L]
    act <- which(!bnd & left > 0)
    if (is.null(pairs)) pairs <- design_pairs(X)
    f <- poisson_irls(X, pairs, D, log(E), use, act, start, opts)
    beta[act] <- f$coefficients
    idn <- act[f$identified]
    if (length(idn)) V[idn, idn] <- f$cov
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

as_design <- function(X) {
  if (!methods::is(X, "dgCMatrix"))
    X <- methods::as(methods::as(methods::as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  X
}

# The pair sums of a design X (n x p): a sparse p^2 x n matrix P with
# P %*% w[order] = the upper triangle of X' diag(w) X, column by column,
# for any row weights w. Each column of P holds the products x_ia x_ib,
# a <= b, of one row's non-zero entries, so that the product costs one
# multiplication per pair of non-zeros of a row: with r non-zeros per row,
# n r (r + 1) / 2 against n p^2 / 2 for the dense product. Built once per
# design, it serves every iteration of every fit on the design's rows
# (folds and causes differ only in the weights).
design_pairs <- function(X) {
  X <- as_design(X)
  n <- nrow(X)
  p <- ncol(X)
  Xt <- Matrix::t(X)                  # column i: the non-zeros of row i, sorted
  r <- diff(Xt@p)
  slot <- cbind(rep.int(seq_len(n), r), sequence(r))
  col <- matrix(0L, n, max(r, 0L))
  val <- matrix(0, n, max(r, 0L))
  col[slot] <- Xt@i + 1L
  val[slot] <- Xt@x
  # the columns of P are the rows of X ordered by their number of non-zeros
  # r, so that the rows of one r make their pairs in one matrix operation
  ord <- order(r)
  cp <- c(0L, cumsum((r[ord] * (r[ord] + 1L)) %/% 2L))
  ones <- all(Xt@x == 1)
  at <- integer(cp[n + 1L])
  x <- if (ones) rep(1, length(at)) else numeric(length(at))
  for (v in setdiff(unique(r[ord]), 0L)) {
    i <- ord[r[ord] == v]
    to <- (cp[match(i[1L], ord)] + 1L):cp[match(i[length(i)], ord) + 1L]
    # pairs (s, t), s <= t, of the row's entries, by t then s: entry
    # (col_s, col_t) of the upper triangle, at (col_t - 1) p + col_s, in
    # increasing order within the row, as a column of P needs them
    st <- which(upper.tri(diag(v), diag = TRUE), arr.ind = TRUE)
    at[to] <- t((col[i, st[, 2L], drop = FALSE] - 1L) * p + col[i, st[, 1L], drop = FALSE])
    if (!ones) x[to] <- t(val[i, st[, 1L], drop = FALSE] * val[i, st[, 2L], drop = FALSE])
  }
  P <- methods::new("dgCMatrix", i = at - 1L, p = cp, x = x, Dim = c(p * p, n))
  list(P = P, p = p, order = ord)
}

# X' diag(w) X of the columns `cols` from the design's pair sums.
pair_sums <- function(pairs, w, cols) {
  A <- matrix(as.vector(pairs$P %*% w[pairs$order]), pairs$p, pairs$p)[cols, cols, drop = FALSE]
  A <- A + t(A)
  diag(A) <- diag(A) / 2
  A
}

# Iteratively reweighted least squares for the Poisson model with log link:
# the iterations of stats::glm.fit() (start from y + 0.1 or from `start`,
# convergence when |dev - dev_old| / (|dev| + 0.1) < epsilon, at most
# `maxit` iterations, step halving while the deviance is not finite), each
# weighted least-squares step solved through the Cholesky factor of X'WX
# from the pair sums instead of a QR decomposition of the dense weighted
# design. After the first step, each step solves for the change of the
# coefficients (X'WX d = X'(y - mu)), so the rounding of a solve does not
# carry over to the estimate: the fixed point is the zero of the score.
#
# Columns `act` of X take part, on the rows `use`. A column that the
# Cholesky factor finds (nearly) determined by the columns before it, its
# squared residual below `tol_chol` of its weighted sum of squares, sends
# that step to the QR decomposition glm.fit() would make (dqrdc2 with
# tolerance min(1e-7, epsilon / 1000)), which decides the aliased columns:
# coefficients NA, counted as 0, as glm.fit() has them. Later steps then
# leave those columns out of the factor.
#
# Returns the coefficients of `act` (NA for aliased columns), the positions
# in `act` of the identified columns and the inverse of X'WX over them (from
# the factor of the last step, as glm.fit()'s covariance comes from its last
# QR), the deviance, the rank and the iterations.
poisson_irls <- function(X, pairs, y, off, use, act, start, opts, tol_chol = 1e-10) {
  eps <- opts$epsilon
  maxit <- opts$maxit
  tol_qr <- min(1e-7, eps / 1000)
  tiny <- .Machine$double.eps
  n <- nrow(X)
  p <- ncol(X)
  u <- which(use)
  y <- y[u]
  off <- off[u]
  pos <- which(y > 0)
  ypos <- y[pos]
  deviance <- function(mu) {
    r <- mu
    r[pos] <- ypos * log(ypos / mu[pos]) - (ypos - mu[pos])
    2 * sum(r)
  }
  linear <- function(b) {
    full <- numeric(p)
    full[act] <- b
    as.vector(X %*% full)[u]
  }
  on_rows <- function(v) {
    out <- numeric(n)
    out[u] <- v
    out
  }
  k <- length(act)
  keep <- rep(TRUE, k)                # not found aliased
  if (is.null(start)) {
    b <- NULL
    mu <- y + 0.1
    eta <- log(mu)
  } else {
    b <- start[act]
    b[!is.finite(b)] <- 0
    eta <- linear(b) + off
    mu <- pmax(exp(eta), tiny)
  }
  devold <- deviance(mu)
  direct <- TRUE                      # solve for the coefficients, not their change
  converged <- FALSE
  factor <- NULL
  for (iter in seq_len(maxit)) {
    g <- y - mu
    r <- if (direct) mu * (eta - off) + g else g          # X'r: X'Wz or the score
    rhs <- as.vector(Matrix::crossprod(X, on_rows(r)))[act]
    step <- rep(NA_real_, k)
    A <- pair_sums(pairs, on_rows(mu), act)
    kk <- which(keep)
    R <- if (length(kk)) tryCatch(chol(A[kk, kk, drop = FALSE]), error = function(e) NULL)
         else matrix(0, 0, 0)
    if (!is.null(R) && all(diag(R)^2 >= tol_chol * diag(A)[kk])) {
      step[kk] <- backsolve(R, backsolve(R, rhs[kk], transpose = TRUE))
      factor <- list(R = R, identified = kk)
    } else {
      # glm.fit()'s own step: QR of the weighted design, which decides the
      # aliased columns; solved for the coefficients, as a column dropped
      # now may still carry a coefficient
      sw <- sqrt(mu)
      Xw <- as.matrix(X[u, act, drop = FALSE]) * sw
      if (!direct) r <- mu * (eta - off) + g
      q <- qr(Xw, tol = tol_qr)
      step <- qr.coef(q, r / sw)
      direct <- TRUE
      keep <- !is.na(step)
      rk <- seq_len(q$rank)
      factor <- list(R = qr.R(q)[rk, rk, drop = FALSE], identified = q$pivot[rk])
    }
    step[!keep] <- 0
    bnew <- if (direct) step else b + step
    eta <- linear(bnew) + off
    mu <- pmax(exp(eta), tiny)
    dev <- deviance(mu)
    halvings <- 0L
    while (!is.finite(dev)) {
      if (is.null(b) || halvings >= maxit)
        tw_abort("The Poisson fit found no finite deviance: no valid set of coefficients.",
                 class = "model", call = NULL)
      halvings <- halvings + 1L
      bnew <- (bnew + b) / 2
      eta <- linear(bnew) + off
      mu <- pmax(exp(eta), tiny)
      dev <- deviance(mu)
    }
    b <- bnew
    # the next step solves for the change, unless an aliased column still
    # carries a coefficient (halved from before it was found aliased)
    direct <- any(b[!keep] != 0)
    if (abs(dev - devold) / (abs(dev) + 0.1) < eps) {
      converged <- TRUE
      break
    }
    devold <- dev
  }
  b[!keep] <- NA
  list(coefficients = b, identified = factor$identified,
       cov = if (length(factor$identified)) chol2inv(factor$R) else matrix(0, 0, 0),
       deviance = dev, rank = length(factor$identified), converged = converged, iter = iter)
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
  if (m$engine != "glmnet") return(as.vector(design_rates(m, X, matrix(m$coefficients))))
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

# Rates on the rows of X of models that share the columns of `m` (the folds
# of a fit): a function of the model. A gam's columns are computed once for
# all of them.
design_rater <- function(m, X) {
  if (m$engine != "gam") return(function(m) fitted_rates(m, X))
  L <- gam_columns(m, X)
  function(m) exp(as.vector(L %*% m$coefficients))
}

# Rates of a glm model for coefficient columns B (p x draws): aliased
# coefficients (NA) count as 0, and a row covered by a column whose rate is
# 0 (coefficient -Inf) has rate 0.
design_rates <- function(m, X, B) {
  B[is.na(B) | is.infinite(B)] <- 0
  eta <- if (identical(m$engine, "gam")) gam_columns(m, X) %*% B else as.matrix(X %*% B)
  rate <- exp(pmin(eta, 700))
  zero <- m$zero_rate
  if (any(zero)) {
    dead <- as.vector(X[, zero, drop = FALSE] %*% rep(1, sum(zero))) > 0
    rate[dead, ] <- 0
  }
  rate
}

# The model without `fold`, for cross-validated scoring of predictions: a
# "tw_fit" without cross-validation results, usable with predict(). `x` is a
# fit (its table, engine, options and chosen learners; a glmnet fit keeps its
# chosen penalty) or a table (fitted with glm); `learner` is one for all
# causes, or one per cause.
#
# A cause whose learner is the one the fit chose by cross-validation takes
# the coefficients that its fold's fit left in the fit (the model's
# `folds`): nothing is refitted. With `vcov = TRUE` (engine "glm") their
# covariance is the inverse of X'WX at them on the other folds' rows, as a
# refit gives it; with `vcov = FALSE` it is left out (NULL), for point
# predictions. Other causes are refitted on the table without the fold, a
# glm fit starting from the coefficients on all data when its learner is
# the fit's.
fit_fold <- function(x, fold, learner = NULL, vcov = TRUE) {
  is_fit <- inherits(x, "tw_fit")
  if (is_fit) {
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
  causes <- stats::setNames(setup$response$causes, setup$response$causes)
  learner <- stats::setNames(rep_len(learner, length(causes)), causes)
  stored <- vapply(causes, function(j)
    is_fit && identical(learner[[j]], x$chosen[[j]]) && !is.null(x$models[[j]]$folds), NA)
  st <- if (!all(stored) || (vcov && engine == "glm")) cell_stats(tab)
  keep <- setdiff(seq_len(setup$nfold), fold)
  models <- lapply(causes, function(j) {
    if (stored[[j]] && !(vcov && engine == "glm")) return(stored_fold(x$models[[j]], fold))
    X <- learner_design(setup, learner[[j]], st$codes, st$interval, st$values)
    D <- rowSums(st$events[[j]][, keep, drop = FALSE])
    E <- rowSums(st$exposure[, keep, drop = FALSE])
    if (stored[[j]]) return(stored_fold(x$models[[j]], fold, X, D, E))
    same <- is_fit && identical(learner[[j]], x$models[[j]]$learner)
    m <- if (engine == "glm")
      fit_counts(X, D, E, "glm", opts, start = if (same) x$models[[j]]$coefficients)
    else if (engine == "gam") fit_counts(X, D, E, "gam", opts)
    else glmnet_at(fit_counts(X, D, E, "glmnet", opts, path = x$models[[j]]$path,
                              base = baseline_columns(setup, learner[[j]], X)),
                   x$models[[j]]$lambda)
    m$learner <- learner[[j]]
    m
  })
  structure(list(call = x$call, cv = NULL, chosen = learner, models = models, engine = engine,
                 options = opts, table = NULL, setup = setup, fold = fold),
            class = "tw_fit")
}

# The model of one fold from the coefficients kept in the fit's model `m`;
# for glm, with the covariance at them when the fold's design X and the
# events D and exposure E of the other folds are given.
stored_fold <- function(m, fold, X = NULL, D = NULL, E = NULL) {
  b <- m$folds[, fold]
  if (m$engine == "glmnet") {
    return(list(engine = "glmnet", coefficients = b, cols = m$cols, labels = m$labels,
                lambda = m$lambda, path = m$path, learner = m$learner))
  }
  if (m$engine == "gam") {
    # the fold's basis is the fit's (same rows); its covariance is not kept
    none <- rep(FALSE, length(b))
    return(list(engine = "gam", coefficients = b, vcov = NULL, gam = m$gam, converged = NA,
                iter = NA_integer_, deviance = NA_real_, df = NA_real_, boundary = none,
                zero_rate = none, learner = m$learner))
  }
  zero <- !is.na(b) & b == -Inf
  V <- NULL
  if (!is.null(X)) {
    V <- matrix(NA_real_, length(b), length(b), dimnames = list(names(b), names(b)))
    idn <- which(is.finite(b))
    if (length(idn)) {
      # rows with exposure, less those of a column at the boundary, at the
      # rates of the coefficients
      w <- (E > 0) * E * as.vector(design_rates(list(zero_rate = zero), X, matrix(b)))
      V[idn, idn] <- chol2inv(chol(pair_sums(design_pairs(X), w, idn)))
    }
  }
  se <- if (is.null(V)) NA else sqrt(pmax(diag(V), 0))
  list(engine = "glm", coefficients = b, vcov = V, converged = attr(m$folds, "converged")[[fold]],
       iter = NA_integer_, deviance = NA_real_, df = sum(is.finite(b)),
       boundary = zero | (!zero & !is.na(se) & se > 50), zero_rate = zero, learner = m$learner)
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
#' intervals on the log scale, for engine `"glm"` from the
#' maximum-likelihood covariance and for `"gam"` from mgcv's Bayesian
#' covariance `Vp` (which accounts for the smoothing penalty); a glmnet fit
#' has none. For `"gam"`, `summary()` lists the parametric coefficients and,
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
#' @param per Units for one-number terms: a named vector such as
#'   `c(age = 10)` gives the coefficients, rate ratios and intervals of the
#'   term `age` (and of its products with other terms) per 10 years instead
#'   of per year. Names are terms as the coefficients show them (`age`,
#'   `log(bili)`).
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
summary.tw_fit <- function(object, level = 0.95, per = NULL, ...) {
  check_dots_empty()
  check_number(level, min = 0, max = 1, len = 1L)
  per <- check_per(object, per)
  z <- stats::qnorm((1 + level) / 2)
  coefs <- lapply(object$models, function(m) {
    b <- m$coefficients
    if (m$engine == "glmnet") return(data.frame(estimate = b, rate_ratio = exp(b)))
    se <- sqrt(pmax(diag(m$vcov), 0))
    keep <- if (m$engine == "gam") seq_len(m$gam$nsdf) else seq_along(b)
    b <- b[keep]
    se <- se[keep]
    u <- per_units(names(b), per)
    note <- ifelse(m$boundary[keep], "boundary", ifelse(is.na(b), "aliased", ""))
    out <- data.frame(estimate = b * u, std_error = se * u, rate_ratio = exp(b * u),
                      lower = exp((b - z * se) * u), upper = exp((b + z * se) * u), note = note,
                      check.names = FALSE)
    rownames(out) <- per_labels(names(b), u)
    out
  })
  smooths <- lapply(object$models, function(m) {
    if (m$engine != "gam" || !length(m$gam$smooth)) return(NULL)
    st <- summary(m$gam)$s.table
    data.frame(edf = st[, 1L], ref_df = st[, 2L], chi_sq = st[, 3L], p_value = st[, 4L],
               row.names = rownames(st))
  })
  structure(list(fit = object, coefficients = coefs, smooths = smooths, level = level),
            class = "summary.tw_fit")
}

# Units of one-number terms for summary() and confint(): a named vector of
# positive numbers, each name a numeric term of the fit (such as "age" or
# "log(bili)").
check_per <- function(fit, per, call = tw_caller()) {
  if (is.null(per)) return(NULL)
  if (is.list(per)) per <- unlist(per)
  check_number(per, min = 0, arg = "'per'", call = call)
  terms <- unique(unlist(lapply(fit$models, function(m) unlist(strsplit(names(m$coefficients), ":",
                                                                        fixed = TRUE)))))
  if (is.null(names(per)) || any(!names(per) %in% terms) || any(per <= 0))
    tw_abort(sprintf("'per' must give positive units by term of the fit, e.g. per = c(age = 10); the fit's terms include %s.",
                     truncated(setdiff(terms, grep("^interval\\(|=", terms, value = TRUE)), 6L)),
             call = call, arg = "'per'")
  per
}

per_labels <- function(nms, u) {
  ifelse(u == 1, nms, sprintf("%s (per %s)", nms, vapply(u, format, "", digits = 4)))
}

# The unit of each coefficient: the product of the units of its terms.
per_units <- function(nms, per) {
  if (is.null(per)) return(rep(1, length(nms)))
  vapply(strsplit(nms, ":", fixed = TRUE), function(parts) {
    u <- per[parts[parts %in% names(per)]]
    if (length(u)) prod(u) else 1
  }, 1)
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
                if (fit$engine != "glmnet") sprintf(" (rate ratios with %g%% intervals)", 100 * x$level)
                else ""))
    tab <- x$coefficients[[j]]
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
  z <- stats::qnorm((1 + level) / 2)
  pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE, scientific = FALSE,
                      digits = 3), "%")
  by_cause(object, cause, function(m) {
    b <- m$coefficients
    se <- sqrt(pmax(diag(m$vcov), 0))
    u <- per_units(names(b), per)
    ci <- cbind(b - z * se, b + z * se) * u
    dimnames(ci) <- list(per_labels(names(b), u), pct)
    if (is.null(parm)) return(ci)
    if (is.character(parm) && all(parm %in% names(b))) return(ci[match(parm, names(b)), , drop = FALSE])
    if (is.numeric(parm) && all(parm %in% seq_along(b))) return(ci[parm, , drop = FALSE])
    tw_abort("'parm' must name or number coefficients of the fit.", arg = "'parm'", call = NULL)
  })
}

check_covariance <- function(object, what, call = tw_caller()) {
  if (object$engine == "glmnet")
    tw_abort(sprintf("%s is given for engines \"glm\" and \"gam\": a glmnet fit has no covariance that accounts for the penalty.",
                     what), class = "model", call = call)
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
