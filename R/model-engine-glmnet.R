# Engine "glmnet": the penalised Poisson model of the table by
# glmnet::glmnet(), along a path of penalties chosen with the learner by
# cross-validation. The interval columns are penalised lightly
# (`base_penalty` times the others): they are deviations from glmnet's
# unpenalised intercept, and an interval without events keeps a finite rate.
#
# Numeric columns (any with values other than 0 and 1) are standardised
# before the penalty applies, as glmnet does by default: each is divided by
# its standard deviation over the table's rows, and the coefficients are
# returned on the original scale. The fit, and every predicted risk, then
# do not depend on the unit of a covariate (years or centuries). 0/1
# columns (intervals, levels, steps) are left as they are, so their penalty
# is that of a change of rate between two groups.

#' @exportS3Method
engine_defaults.tw_engine_glmnet <- function(e)
  list(alpha = 1, nlambda = 30L, lambda_min_ratio = 1e-3, base_penalty = 0.01)

#' @exportS3Method
engine_check.tw_engine_glmnet <- function(e, opts, call) {
  check_number(opts$alpha, min = 0, max = 1, len = 1L, arg = "'alpha'", call = call)
  opts$nlambda <- check_count(opts$nlambda, min = 2L, arg = "'nlambda'", call = call)
  check_number(opts$lambda_min_ratio, min = 1e-8, max = 0.5, len = 1L, arg = "'lambda_min_ratio'",
               call = call)
  check_number(opts$base_penalty, min = 0, max = 1, len = 1L, arg = "'base_penalty'", call = call)
  opts
}

#' @exportS3Method
engine_require.tw_engine_glmnet <- function(e) {
  if (!requireNamespace("glmnet", quietly = TRUE))
    tw_abort("engine = \"glmnet\" needs the glmnet package.", class = "model", call = e$call)
}

# glmnet brings its own intercept: the penalised columns are the design's
# other columns, with their penalty factors and the scale that standardises
# them (the scale of the whole table, shared by its folds). The
# standardised columns `Xg` are formed once, on every row of the table, for
# all fits on the design (causes and folds), which differ only in the
# weights of the rows (see engine_fit()).
#' @exportS3Method
engine_prepare.tw_engine_glmnet <- function(e, X, base) {
  # glmnet always fits its own unpenalised constant: a learner written
  # without an intercept (- 1) and without intervals() would get one
  if (!any(attr(X, "assign") == 0L) && !any(base))
    tw_abort("Engine \"glmnet\" always fits an intercept, so a learner without one (written with - 1 and without intervals()) cannot be fitted as written: drop the - 1, add intervals(), or use engine \"glm\".",
             class = "model", call = e$call)
  cols <- which(attr(X, "assign") != 0L)
  pf <- ifelse(base[cols], e$options$base_penalty, 1)
  if (all(pf == pf[1L])) pf[] <- 1
  scale <- column_scale(X[, cols, drop = FALSE])
  # rows with the same design row are one row of the fit (see engine_fit())
  g <- design_groups(X)
  Xf <- if (is.null(g)) X else X[g$first, , drop = FALSE]
  Xg <- as_design(Xf[, cols, drop = FALSE] %*% Matrix::Diagonal(x = 1 / scale))
  if (ncol(Xg) < 2L) {                       # glmnet needs two columns
    Xg <- cbind(Xg, Matrix::Matrix(0, nrow(Xg), 2L - ncol(Xg), sparse = TRUE))
    pf <- c(pf, rep(1, 2L - length(pf)))
  }
  list(X = X, base = base, cols = cols, pf = pf, scale = scale, Xg = Xg, group = g$group)
}

# Standard deviations of the columns that are not 0/1, over the rows (with
# the divisor n, as glmnet standardises); 1 for 0/1 and constant columns.
column_scale <- function(X) {
  X <- as_design(X)
  n <- nrow(X)
  s <- rep(1, ncol(X))
  if (!n) return(s)
  j <- rep.int(seq_len(ncol(X)), diff(X@p))
  binary <- tapply(X@x == 1, factor(j, levels = seq_len(ncol(X))), all)
  num <- which(!is.na(binary) & !binary)
  for (k in num) {
    x <- X[, k]
    sd <- sqrt(mean((x - mean(x))^2))
    if (sd > 0) s[k] <- sd
  }
  s
}

# The whole path: its own, or that of `like` (the fit on all data, whose
# path the folds share). A path that stops early is used up to its last
# solution (glmnet says so in a warning, which is expected here); much
# lower penalties than lambda_min_ratio of the largest let the rate of an
# interval without events run off to zero, where coordinate descent stalls.
# Rows without exposure (those of the held-out fold alone) take part with
# weight 0: glmnet scales the weights to sum to the number of rows, so that
# 0/1 weights give the fit on the rows of weight 1, and the standardised
# columns are not subset or formed again for each fit.
#' @exportS3Method
#
# Rows of the table with the same design row (`prep$group`) are fitted as
# one: a group of m rows with exposure, events D and exposure E is the row
# of weight m, response D / m and offset log(E / m), whose weighted
# Poisson loss is that of its rows and whose weight keeps glmnet's scaling
# of the weights (to the number of rows with exposure).
engine_fit.tw_engine_glmnet <- function(e, prep, D, E, like = NULL) {
  opts <- e$options
  path <- like$path
  ok <- as.numeric(E > 0)
  if (!is.null(prep$group)) {
    ok <- group_sums(ok, prep$group)
    D <- group_sums(D, prep$group) / pmax(ok, 1)
    E <- group_sums(E, prep$group) / pmax(ok, 1)
  }
  fit <- function() glmnet::glmnet(prep$Xg, D, weights = ok, family = "poisson",
                                   offset = log(ifelse(ok > 0, E, 1)), alpha = opts$alpha,
                                   penalty.factor = prep$pf, lambda = path, nlambda = opts$nlambda,
                                   lambda.min.ratio = opts$lambda_min_ratio, intercept = TRUE,
                                   standardize = FALSE)
  # glmnet warns when it stops a path early (returning the solutions it
  # reached). On all data that warning reaches the user through fit_table();
  # a fold's path stopping short of the penalties it was given is reported
  # as a fit that did not converge, counted with the other folds'.
  g <- if (is.null(path)) fit() else withCallingHandlers(fit(), warning = function(w)
    if (grepl("Convergence for|converge", conditionMessage(w))) invokeRestart("muffleWarning"))
  # the coefficients of the path on the original scale of the columns
  beta <- g$beta[seq_along(prep$cols), , drop = FALSE] / prep$scale
  assign <- c(0L, attr(prep$X, "assign")[prep$cols])
  new_model("glmnet", list(glmnet = g, beta = beta, path = if (is.null(path)) g$lambda else path,
                           cols = prep$cols, labels = colnames(prep$X), scale = prep$scale,
                           coefficients = path_coefficients(g, beta, length(g$lambda), prep),
                           assign = assign, converged = all(path %in% g$lambda)))
}

path_coefficients <- function(g, beta, i, m) {
  b <- c(unname(g$a0[i]), as.matrix(beta[, i, drop = FALSE])[, 1L])
  names(b) <- c("(Intercept)", m$labels[m$cols])
  b
}

# The model at one penalty (the k-th of the path; a path stopped early: its
# last solution), without the path.
#' @exportS3Method
model_select.tw_model_glmnet <- function(m, k) glmnet_at(m, m$path[k])
#' @exportS3Method
model_like.tw_model_glmnet <- function(m, like) {
  if (is.null(like$lambda)) model_select(m, length(m$path)) else glmnet_at(m, like$lambda)
}

glmnet_at <- function(m, lambda) {
  g <- m$glmnet
  i <- path_index(g, lambda)
  new_model("glmnet", list(coefficients = path_coefficients(g, m$beta, i, m), cols = m$cols,
                           labels = m$labels, scale = m$scale, lambda = lambda, path = m$path,
                           dev_ratio = g$dev.ratio[i], assign = m$assign,
                           converged = lambda %in% g$lambda))
}

# The solutions of glmnet's path `g` at penalties `lambda`: a penalty the
# path did not reach (it stopped early) takes its last solution.
path_index <- function(g, lambda) {
  i <- match(lambda, g$lambda)
  i[is.na(i)] <- length(g$lambda)
  i
}

# glmnet's intercept and the penalised columns.
#' @exportS3Method
model_linear.tw_model_glmnet <- function(m, X)
  cbind(1, as.matrix(X[, m$cols, drop = FALSE]))

# On a path: every penalty of `path` (a path stopped early repeats its last
# solution).
#' @exportS3Method
model_path_rates.tw_model_glmnet <- function(m, X, L = model_linear(m, X)) {
  if (is.null(m$glmnet)) return(linear_rates(m, X, matrix(m$coefficients), L))
  g <- m$glmnet
  i <- path_index(g, m$path)
  B <- rbind(g$a0, as.matrix(m$beta))[, i, drop = FALSE]
  exp(as.matrix(L %*% B))
}

# The columns of the linear predictor of the folds of a path on the rows of
# X, kept sparse: a product with the path's coefficients costs one
# multiplication per non-zero of the design and penalty.
#' @exportS3Method
model_rater.tw_model_glmnet <- function(m, X, prep = NULL) {
  L <- cbind(1, as_design(X)[, m$cols, drop = FALSE])
  function(f) model_path_rates(f, X, L)
}

#' @exportS3Method
model_fold.tw_model_glmnet <- function(m, fold, X = NULL, D = NULL, E = NULL) {
  new_model("glmnet", list(coefficients = m$folds[, fold], cols = m$cols, labels = m$labels,
                           scale = m$scale, lambda = m$lambda, path = m$path, assign = m$assign,
                           learner = m$learner, converged = TRUE))
}

# A penalised fit leaves no coefficient NA: columns without exposure are
# found on the table.
#' @exportS3Method
model_design_coef.tw_model_glmnet <- function(m) list(coef = NULL, na_when_absent = FALSE)

# Estimates without standard errors: a penalised fit has no covariance that
# accounts for the penalty.
#' @exportS3Method
model_coef_table.tw_model_glmnet <- function(m, z, u) {
  b <- m$coefficients
  out <- data.frame(estimate = b * u, rate_ratio = exp(b * u), check.names = FALSE)
  rownames(out) <- per_labels(names(b), u)
  out
}
