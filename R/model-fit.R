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
#' **Engines.** `engine` is the engine of the learners without penalised
#' smooths; learners with smooths (`s()`, `te()`, `ti()`, `t2()`) are fitted
#' by `"gam"` whatever it is, so that one set-up can compare smooth and
#' unsmoothed learners on the same folds by the same held-out deviance
#' (`fit$learner_engines` gives the engine of each learner, and each
#' cause's model its own `engine`). `engine = "gam"` fits every learner by
#' mgcv; its learners without smooths, which it would fit without penalty,
#' are fitted by `"glm"`: the same maximum-likelihood estimates, without
#' mgcv's set-up.
#'
#' `"glm"` fits by maximum likelihood (coefficients with their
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
#' Numeric columns (those with values other than 0 and 1, such as `age` or
#' `splines::ns(age, 3)`) are standardised as glmnet does by default: each
#' is divided by its standard deviation over the table's rows before the
#' penalty applies, and the coefficients are returned on the original
#' scale, so the fit and the predicted risks do not depend on the unit of a
#' covariate (age in years or in centuries). Columns of 0/1 (intervals,
#' levels, steps) are not rescaled.
#' The penalty is chosen with the learner, by the same cross-validated
#' deviance, over the path of the fit on all data shared by the folds; the
#' refit is the full-data path at that penalty. A learner made of
#' `intervals()` alone is then a lasso (or ridge) of the interval rates
#' towards one flat rate. glmnet suits learners of many step and level
#' columns. `"gam"` fits learners with penalised smooths (`s(age)`,
#' `te(age, .time)`) by [mgcv::gam()] on the table, with the parametric
#' columns as one matrix term, the smoothing parameters chosen on the table
#' (`method`, default `"REML"`). Each cross-validation fold keeps what the
#' fit on all data settled, its basis and its smoothing parameters, and
#' refits the coefficients on the table of the other folds by penalised
#' iteratively reweighted least squares with those smoothing parameters
#' held fixed (as `mgcv::gam(..., sp = )` would): the fold's coefficients
#' are those of a fixed-smoothing-parameter fit, not of a fit that chooses
#' its own smoothing parameters on the fold, which they approach when the
#' folds are large. With `method = "REML"` the smoothing parameters of the
#' fit on all data minimise mgcv's REML criterion (its Laplace
#' approximation for the Poisson model), found on the table's sums of
#' products with an exact gradient; learners are compared on the
#' penalised fits at them, and mgcv then fits the chosen learner's model at
#' them, so the fit is mgcv's at those smoothing parameters (they agree with
#' mgcv's own search to about 1e-3 on the log scale where the criterion
#' has a clear minimum; where it is flat, as for a smooth it would make a
#' straight line, either may stop anywhere on the flat part, and where it
#' has more than one minimum they may end in different ones). A model whose
#' penalised fit leaves columns aliased (a smooth of time beside
#' `intervals()`) goes to mgcv's own search, which handles them. Smoothing
#' parameters that a term fixes or links (`sp =`, `id =`), and the methods
#' `"ML"` and `"GCV.Cp"`, are left to mgcv's own search. The folds'
#' coefficients are kept for held-out scoring. Its covariance is mgcv's
#' Bayesian `Vp`, used by `summary()`, [pch_effect()] and prediction
#' intervals. A failure of glmnet or mgcv is an error of class
#' `tarnwick_error_model` that says what to change (a smooth of a factor,
#' too many basis functions); their warnings come with class
#' `tarnwick_warning_engine`.
#'
#' **The table** is checked before fitting, wherever it was made: its
#' exposure must be finite and not negative, its events whole and not
#' negative, and its folds, intervals and cells within the set-up's ranges
#' (errors of class `tarnwick_error_data`).
#'
#' **Degenerate problems** are never fitted silently:
#' * a cause without events in the table, and an interval without exposure
#'   (nobody under observation there), are errors of class
#'   `tarnwick_error_data` that say what to change;
#' * where a design column has exposure but no events of a cause (an
#'   interval, a level or a step without events), the maximum-likelihood
#'   rate there is 0: with engines `"glm"` and `"gam"` its coefficient is
#'   `-Inf`, the rows it covers drop out of the rest of the fit, and the
#'   refit on all data warns with class `tarnwick_warning_boundary` and marks
#'   the coefficient `"boundary"` in `summary()`. Merge intervals or levels,
#'   or use engine `"glmnet"`, which shrinks such rates towards their
#'   neighbours;
#' * a finite estimate without information, a standard error above 50 on
#'   the log scale (quasi-separation: a combination of columns holds almost
#'   no events, as when a level has events in one interval only), is
#'   weakly identified: the refit warns with class `tarnwick_warning_weak`
#'   and `summary()` marks it `"weak"`. Drop or merge the term, use coarser
#'   cut points or levels, or engine `"glmnet"`. In cross-validation folds,
#'   such estimates are what they are: the held-out deviance judges them;
#' * a fit that does not converge warns with class
#'   `tarnwick_warning_convergence`.
#'
#' @param x A [pch_setup()] (then `data` is tabulated first) or a
#'   [pch_tabulate()] table.
#' @param data A data frame, when `x` is a set-up.
#' @param engine `"glm"`, `"glmnet"` or `"gam"`: the engine of the learners
#'   without smooths (learners with smooths are fitted by `"gam"`).
#' @param learners Names of the learners to compare (default: all).
#' @param cv Choose the learner by cross-validation: by default when there
#'   is more than one learner. Without it, the (one) learner is fitted on all
#'   data and `cv` of the result is `NULL`.
#' @param ... For `engine = "glmnet"`: `alpha` (default 1, the lasso),
#'   `nlambda` (default 30), `lambda_min_ratio` (default 0.001: the smallest
#'   penalty of the path relative to the largest) and `base_penalty`
#'   (default 0.01); for `"glm"`: `epsilon` and `maxit` of
#'   [stats::glm.control()] (defaults 1e-10 and 50); for `"gam"`: `method`
#'   (`"REML"`, `"ML"` or `"GCV.Cp"`, as in [mgcv::gam()]), also with another
#'   engine when some learners have smooths. Anything else is an error.
#' @return An object of class `"tw_fit"`: a list with the `call`, `cv` (per
#'   cause, the fold x learner deviance matrix with a `total` row), `chosen`
#'   (the chosen learner per cause), `models` (per cause, the fit on all
#'   data: coefficients, covariance for `glm`, the learner, and with
#'   cross-validation `folds`, the coefficients of each fold's fit, one
#'   column per fold), `engine` (as given), `learner_engines` (the engine of
#'   each learner),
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
  engine <- check_choice(engine, engine_names)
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
  check_table(x)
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
  kinds <- learner_engines(setup, learners, engine)
  opts <- engine_options(unique(c(kinds, engine)), list(...))
  engines <- lapply(kinds, new_engine, options = opts, call = call)
  for (e in engines[!duplicated(kinds)]) engine_require(e)
  st <- cell_stats(x)
  check_estimable(setup, st, cv)
  causes <- setup$response$causes
  out <- stats::setNames(vector("list", length(causes)), causes)
  cvs <- chosen <- models <- out
  # Learner by learner, what every fit on its design shares (the design,
  # the pair sums of engine glm, the scale of engine glmnet); then the fit
  # on all data of every cause, and the folds started from it.
  preps <- tryCatch(lapply(stats::setNames(learners, learners), function(l) {
    X <- learner_design(setup, l, st$codes, st$interval, st$values)
    prep <- engine_prepare(engines[[l]], X, baseline_columns(setup, l, X))
    prep$learner <- l
    prep
  }), tarnwick_error = function(e) rethrow(e, call))
  if (cv) {
    res <- lapply(stats::setNames(learners, learners), function(l)
      lapply(st$events, function(D) cv_learner(engines[[l]], preps[[l]], D, st$exposure)))
  }
  unconverged <- 0L
  for (j in causes) {
    if (cv) {
      best <- choose_learner(res, j, setup$nfold, call)
      cvs[[j]] <- best$cv
      unconverged <- unconverged + best$unconverged
      best <- best$learner
      # the fit on all data was made first (completed now that it is
      # chosen), and each fold's coefficients are kept for held-out scoring
      m <- engine_conditions(engines[[best]], preps[[best]], model_finish(res[[best]][[j]]$full))
      m$folds <- res[[best]][[j]]$folds
    } else {
      best <- learners
      m <- fit_table(engines[[best]], preps[[best]], rowSums(st$events[[j]]), rowSums(st$exposure))
      m <- model_select(m, length(m$path))
    }
    chosen[[j]] <- best
    m$learner <- best
    report_fit(m, j, call)
    models[[j]] <- m
  }
  if (unconverged)
    tw_warn(sprintf("%d cross-validation fit(s) did not converge; their held-out deviance is that of their last iteration (glmnet: of the last penalty its path reached). Simplify the learners, or raise 'maxit' (pch_fit(maxit = ), engine \"glm\").",
                    unconverged), class = "convergence")
  structure(list(call = stored_call(call), cv = if (cv) cvs, chosen = unlist(chosen), models = models,
                 engine = engine, learner_engines = kinds, options = opts, table = x, setup = setup),
            class = "tw_fit")
}

# The deviances of every learner for cause j (fold x learner, with a
# `total` row) and the learner of the lowest total.
choose_learner <- function(res, j, nfold, call) {
  learners <- names(res)
  dev <- do.call(cbind, lapply(res, function(r) r[[j]]$dev))
  cvj <- rbind(dev, total = colSums(dev))
  dimnames(cvj) <- list(c(paste0("fold", seq_len(nfold)), "total"), learners)
  tot <- stats::setNames(cvj["total", ], learners)
  best <- names(tot)[which.min(replace(tot, is.na(tot), Inf))]
  if (!length(best))
    tw_abort(sprintf("No learner could be scored for cause %s.", j), class = "model", call = call)
  list(cv = cvj, learner = best,
       unconverged = sum(vapply(res, function(r) r[[j]]$unconverged, 1L)))
}

# A table handed to pch_fit(), wherever it was made (tabulated, combined,
# edited, read back): the columns every fit reads, with exposure finite and
# not negative, events whole and not negative, and keys (fold, interval,
# cell) within the set-up's ranges.
check_table <- function(tab, call = tw_caller()) {
  setup <- tab$setup
  r <- tab$rows
  if (!inherits(setup, "tw_setup") || !is.data.frame(r))
    tw_abort("'x' is not a table of pch_tabulate(): it has no set-up or no rows.", call = call,
             arg = "'x'")
  causes <- setup$response$causes
  need <- c("fold", "cell", "interval", "exposure", paste0("event_", causes))
  miss <- setdiff(need, names(r))
  if (length(miss))
    tw_abort(sprintf("The table has no column %s: tabulate the data with pch_tabulate().",
                     paste0("'", miss, "'", collapse = ", ")), class = "data", call = call)
  K <- length(setup$breaks) - 1L
  bad_row <- function(ok) if (all(ok)) 0L else which(!ok)[1L]
  is_num <- function(v) is.numeric(v) && !is.object(v)
  whole <- function(v) !is.na(v) & is.finite(v) & v == round(v)
  checks <- list(
    list("exposure", function(v) !is.na(v) & is.finite(v) & v >= 0,
         "finite and not negative (a time under observation)"),
    list("fold", function(v) whole(v) & v >= 1 & v <= setup$nfold,
         sprintf("a fold number between 1 and %d", setup$nfold)),
    list("interval", function(v) whole(v) & v >= 1 & v <= K,
         sprintf("an interval number between 1 and %d", K)),
    list("cell", function(v) whole(v) & v >= 0, "a cell code, whole and not negative"))
  for (j in causes)
    checks <- c(checks, list(list(paste0("event_", j), function(v) whole(v) & v >= 0,
                                  "a count of events, whole and not negative")))
  for (xs in grep("^xsum_", names(r), value = TRUE))
    checks <- c(checks, list(list(xs, function(v) !is.na(v) & is.finite(v), "finite")))
  for (ck in checks) {
    v <- r[[ck[[1L]]]]
    i <- if (is_num(v)) bad_row(ck[[2L]](v)) else 1L
    if (i)
      tw_abort(sprintf("The table's column '%s' must be %s in every row; row %d holds %s. Tabulate the data again with pch_tabulate().",
                       ck[[1L]], ck[[3L]], i, if (is_num(v)) format(v[i]) else type_label(v)),
               class = "data", call = call, column = ck[[1L]], row = i)
  }
  invisible(tab)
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
  expo <- group_sums(rowSums(st$exposure), st$interval, K)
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

# Poisson count deviance 2 (D log(D / mu) - D + mu), mu = rate * E bounded
# below by eps inside the logarithm; rate may be a matrix (one column per
# penalty).
count_deviance <- function(D, E, rate, eps = 1e-10) {
  rate <- as.matrix(rate)
  mu <- rate * E
  # the terms in D are summed over the rows with events only (most rows of
  # a fold have none): one logarithm per such row and column
  pos <- which(D > 0)
  Dp <- D[pos]
  2 * (sum(Dp * log(Dp)) - sum(Dp) - colSums(Dp * log(pmax(mu[pos, , drop = FALSE], eps))) +
         colSums(mu))
}

# The refit's warnings, with the columns named: rates estimated at 0
# (boundary), estimates without information (weakly identified) and
# non-convergence.
report_fit <- function(m, cause, call = tw_caller()) {
  lab <- names(m$coefficients)
  what <- sprintf("Cause '%s', learner '%s'", cause, m$learner)
  if (any(m$boundary)) {
    b <- lab[m$boundary]
    tw_warn(sprintf("%s: %s %s exposure but no events of the cause, so the estimated rate there is 0 (marked \"boundary\" in summary()). Merge intervals or levels, or use engine = \"glmnet\", which shrinks such rates.",
                    what, truncated(b, 3L), if (length(b) > 1L) "have" else "has"),
            class = "boundary", call = call, cause = cause, columns = b)
  }
  if (any(m$weak)) {
    w <- lab[m$weak]
    tw_warn(sprintf("%s: %s %s weakly identified: finite, but with a standard error above 50 on the log scale, so the data say almost nothing about %s (quasi-separation: a combination of columns holds (almost) no events of the cause, or the columns nearly determine one another). Marked \"weak\" in summary(); drop or merge the term, use coarser cut points or levels, or use engine = \"glmnet\", which shrinks such estimates.",
                    what, truncated(w, 3L), if (length(w) > 1L) "are" else "is",
                    if (length(w) > 1L) "them" else "it"),
            class = "weak", call = call, cause = cause, columns = w)
  }
  if (!model_converged(m))
    tw_warn(sprintf("%s: the fit did not converge%s. Raise 'maxit' (pch_fit(maxit = ), engine \"glm\") or simplify the learner.",
                    what, if (is.null(m$iter) || is.na(m$iter)) "" else sprintf(" in %d iterations", m$iter)),
            class = "convergence", call = call, cause = cause)
}

# Held-out count deviance of one learner for every fold, with the fit on all
# data (`full`) and the coefficients of every fold's fit (`folds`, one
# column per fold). The fit on all data comes first: each fold's fit starts
# from it (engine "glm": its coefficients, which are those of a fit on
# nine tenths of the data up to sampling noise, so Newton's method is
# within a few iterations of the fold's estimate from the start; engine
# "glmnet": its path). For a path the deviance is that of the penalty with
# the lowest total, at which the fit on all data and the folds' solutions
# are returned.
cv_learner <- function(e, prep, D, E) {
  nfold <- ncol(D)
  Dsum <- rowSums(D)
  Esum <- rowSums(E)
  full <- engine_conditions(e, prep, engine_fit_choice(e, prep, Dsum, Esum))
  rates_of <- model_rater(full, prep$X, prep)
  dev <- NULL
  unconverged <- 0L
  # the other folds' sums (a row held by fold k alone has exposure 0)
  fits <- fit_table(e, prep, Dsum - D, pmax(Esum - E, 0), like = full, folds = TRUE)
  for (k in seq_len(nfold)) {
    m <- fits[[k]]
    if (!model_converged(m)) unconverged <- unconverged + 1L
    held <- E[, k] > 0 | D[, k] > 0
    # rates of every row at once: no sparse subset of the design's rows
    rate <- as.matrix(rates_of(m))[held, , drop = FALSE]
    d <- count_deviance(D[held, k], E[held, k], rate)
    if (is.null(dev)) dev <- matrix(NA_real_, nfold, length(d))
    dev[k, ] <- d
  }
  best <- which.min(replace(colSums(dev), is.na(colSums(dev)), Inf))
  full <- model_select(full, best)
  fits <- lapply(fits, model_like, like = full)
  folds <- matrix(vapply(fits, function(m) m$coefficients, full$coefficients),
                  length(full$coefficients))
  dimnames(folds) <- list(names(full$coefficients), paste0("fold", seq_len(nfold)))
  attr(folds, "converged") <- vapply(fits, model_converged, NA)
  list(dev = dev[, best], full = full, folds = folds, unconverged = unconverged)
}

# The model without `fold`, for cross-validated scoring of predictions: a
# "tw_fit" without cross-validation results, usable with predict(). `x` is a
# fit (its table, engines, options and chosen learners; a glmnet fit keeps
# its chosen penalty) or a table (fitted with glm, and gam for learners
# with smooths); `learner` is one for all causes, or one per cause.
#
# A cause whose learner is the one the fit chose by cross-validation takes
# the coefficients that its fold's fit left in the fit (the model's
# `folds`): nothing is refitted. With `vcov = TRUE` (engine "glm") their
# covariance is the inverse of X'WX at them on the other folds' rows, as a
# refit gives it; with `vcov = FALSE` it is left out (NULL), for point
# predictions. Other causes are refitted on the table without the fold,
# starting from the fit's model of the cause (glm: its coefficients when
# its learner is the same; glmnet: its path and penalty).
fit_fold <- function(x, fold, learner = NULL, vcov = TRUE, call = tw_caller()) {
  is_fit <- inherits(x, "tw_fit")
  if (is_fit) {
    tab <- x$table
    engine <- x$engine
    opts <- x$options
    if (is.null(learner)) learner <- x$chosen
  } else {
    tab <- x
    engine <- "glm"
    opts <- NULL
    if (is.null(learner)) learner <- names(tab$setup$learners)[1L]
  }
  setup <- tab$setup
  causes <- stats::setNames(setup$response$causes, setup$response$causes)
  learner <- stats::setNames(rep_len(learner, length(causes)), causes)
  kinds <- stats::setNames(unname(learner_engines(setup, learner, engine)), causes)
  same <- vapply(causes, function(j) is_fit && identical(learner[[j]], x$models[[j]]$learner), NA)
  kinds[same] <- vapply(x$models[causes[same]], `[[`, "", "engine")
  if (is.null(opts)) opts <- engine_options(unique(kinds), list(), call = call)
  stored <- vapply(causes, function(j)
    same[[j]] && identical(learner[[j]], x$chosen[[j]]) && !is.null(x$models[[j]]$folds), NA)
  # a kept fold's covariance may need the fold's rows
  rows <- vapply(causes, function(j) stored[[j]] && vcov && model_fold_rows(x$models[[j]]), NA)
  st <- if (!all(stored) || any(rows)) cell_stats(tab)
  keep <- setdiff(seq_len(setup$nfold), fold)
  models <- lapply(causes, function(j) {
    if (stored[[j]] && !rows[[j]]) return(model_fold(x$models[[j]], fold))
    X <- learner_design(setup, learner[[j]], st$codes, st$interval, st$values)
    D <- rowSums(st$events[[j]][, keep, drop = FALSE])
    E <- rowSums(st$exposure[, keep, drop = FALSE])
    if (stored[[j]]) return(model_fold(x$models[[j]], fold, X, D, E))
    e <- new_engine(kinds[[j]], opts, call)
    prep <- engine_prepare(e, X, baseline_columns(setup, learner[[j]], X))
    like <- if (is_fit) x$models[[j]]
    m <- model_like(fit_table(e, prep, D, E, like = like), like)
    m$learner <- learner[[j]]
    m
  })
  structure(list(call = x$call, cv = NULL, chosen = learner, models = models, engine = engine,
                 learner_engines = kinds, options = opts, table = NULL, setup = setup, fold = fold),
            class = "tw_fit")
}

# Names kept for the callers of prediction and scoring; each dispatches to
# the model's engine.

# Rates of a fitted model on design rows: a vector, or for a glmnet path a
# matrix with one column per penalty of the path.
fitted_rates <- function(m, X) drop_one(model_path_rates(m, X))

# Rates on the rows of X of models that share the columns of `m` (the folds
# of a fit): a function of the model.
design_rater <- function(m, X) {
  rates <- model_rater(m, X)
  function(f) drop_one(rates(f))
}

# Rates of a model for coefficient columns B (p x draws); `L` the columns
# of its linear predictor on the rows of X, when already built.
design_rates <- function(m, X, B, L = model_linear(m, X)) model_rates(m, X, B, L)

drop_one <- function(r) if (ncol(r) == 1L) as.vector(r) else r
