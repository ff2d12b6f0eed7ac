# Engine "gam": the Poisson model of the table with penalised smooths,
# fitted by mgcv. The design's parametric columns (intervals, steps,
# levels, numeric terms and their products) enter as one matrix term; the
# smooths (s(), te(), ti(), t2()) are built by mgcv from the values of their
# covariates on the table's rows (exposure-weighted means of binned
# covariates, levels of the others, the interval's midpoint for the time),
# and their smoothing parameters are chosen on the table (REML by default).
#
# The boundary is set first, as engine "glm" sets it: a 0/1 column with
# exposure but no events has the maximum-likelihood coefficient -Inf (its
# rate is 0), the column leaves the matrix term and the rows it covers get
# weight 0. Without this, mgcv runs such a coefficient off to about -60
# with a standard error of millions, and an interval of the risk of [0, 1].
#
# Cross-validation folds refit on the same rows with the held-out fold's
# events and exposure taken off, rows without exposure (or at the
# boundary) left in at weight 0: mgcv then builds the same basis (it
# depends on the covariate values of the rows, not on their weights), so
# every fold's coefficients multiply the same columns and can be kept like
# those of the other engines.

#' @exportS3Method
engine_defaults.tw_engine_gam <- function(e) list(method = "REML")

#' @exportS3Method
engine_check.tw_engine_gam <- function(e, opts, call) {
  opts$method <- check_choice(opts$method, c("REML", "ML", "GCV.Cp"), arg = "'method'", call = call)
  opts
}

#' @exportS3Method
engine_require.tw_engine_gam <- function(e) {
  if (!requireNamespace("mgcv", quietly = TRUE))
    tw_abort("engine = \"gam\" needs the mgcv package.", class = "model", call = e$call)
}

#' @exportS3Method
engine_fit.tw_engine_gam <- function(e, prep, D, E, like = NULL) fit_gam(prep$X, D, E, e$options)

# What to change when mgcv fails: a smooth of a covariate that is not
# numeric is the common mistake (s(sex) makes mgcv fail deep inside).
#' @exportS3Method
engine_advice.tw_engine_gam <- function(e, err, prep) {
  sm <- gam_smooths(prep$X)
  for (ex in sm$exprs) {
    main <- as.list(ex)[-1L]
    if (!is.null(names(main))) main <- main[!names(main) %in% c("by", "bs", "k", "m", "fx", "id", "xt", "pc", "sp", "d")]
    vars <- unique(unlist(lapply(main, all.vars)))
    bad <- vars[vapply(vars, function(v) !is.null(sm$frame[[v]]) && !is.numeric(sm$frame[[v]]), NA)]
    if (length(bad))
      return(sprintf("The smooth %s is of %s, which is not numeric: enter it as a term of its own (~ ... + %s) or as the 'by' variable of a smooth of a numeric covariate (s(age, by = %s)).",
                     deparse_one(ex), bad[1L], bad[1L], bad[1L]))
  }
  "Give the smooths fewer basis functions (k =) than their covariates have distinct values, or simplify the learner."
}

# One fit. `X` is a learner_design() with its smooths (attribute
# "smooths"); rows without exposure, or covered by a column at the
# boundary, have weight 0.
fit_gam <- function(X, D, E, opts) {
  sm <- gam_smooths(X)
  bd <- boundary_columns(X, D, E)
  bnd <- bd$columns
  par <- which(!bnd)
  ok <- E > 0 & !bd$dead
  env <- new.env(parent = sm$env)
  for (f in smooth_specials) assign(f, getExportedValue("mgcv", f), envir = env)
  rhs <- Reduce(function(a, b) call("+", a, b),
                c(list(0, quote(.X)), sm$exprs, list(quote(offset(.off)))))
  fo <- stats::as.formula(call("~", quote(.y), rhs), env)
  dat <- c(list(.y = D, .X = as.matrix(X)[, par, drop = FALSE], .off = log(ifelse(E > 0, E, 1)),
                .w = as.numeric(ok)), sm$frame)
  cl <- call("gam", fo, family = quote(stats::poisson()), data = quote(dat), weights = quote(.w),
             method = opts$method)
  cl[[1L]] <- quote(mgcv::gam)
  g <- keep_rng(eval(cl))
  # coefficients over all the design's columns, the boundary at -Inf,
  # then the smooths'
  p <- ncol(X)
  ns <- length(g$coefficients) - length(par)
  b <- c(rep(-Inf, p), g$coefficients[length(par) + seq_len(ns)])
  b[par] <- g$coefficients[seq_along(par)]
  names(b) <- c(colnames(X), names(g$coefficients)[length(par) + seq_len(ns)])
  keep <- c(par, p + seq_len(ns))
  V <- matrix(NA_real_, length(b), length(b), dimnames = list(names(b), names(b)))
  V[keep, keep] <- g$Vp
  zero <- c(bnd, rep(FALSE, ns))
  new_model("gam", list(coefficients = b, vcov = V, gam = g, par = par, nsdf = p,
                        converged = isTRUE(g$converged), iter = g$iter, deviance = g$deviance,
                        df = sum(g$edf), boundary = zero, zero_rate = zero,
                        weak = weak_columns(b, V), assign = attr(X, "assign")))
}

# The columns of the linear predictor of a gam fit on design rows X: the
# design's parametric columns and the basis of the smooths.
#' @exportS3Method
model_linear.tw_model_gam <- function(m, X) {
  sm <- gam_smooths(X)
  par <- if (is.null(m$par)) seq_len(ncol(X)) else m$par
  nsdf <- gam_nsdf(m)
  Xd <- as.matrix(X)
  nd <- c(list(.X = Xd[, par, drop = FALSE], .off = numeric(nrow(X))), sm$frame)
  L <- keep_rng(mgcv::predict.gam(m$gam, newdata = nd, type = "lpmatrix"))
  cbind(Xd[, seq_len(nsdf), drop = FALSE], L[, -seq_along(par), drop = FALSE])
}

# The fold's basis is the fit's (same rows); its covariance is not kept.
#' @exportS3Method
model_fold.tw_model_gam <- function(m, fold, X = NULL, D = NULL, E = NULL) {
  b <- m$folds[, fold]
  zero <- !is.na(b) & b == -Inf
  new_model("gam", list(coefficients = b, vcov = NULL, gam = m$gam, par = m$par, nsdf = m$nsdf,
                        converged = NA, iter = NA_integer_, deviance = NA_real_, df = NA_real_,
                        boundary = zero, zero_rate = zero, assign = m$assign, learner = m$learner))
}

# The number of parametric coefficients (they come first).
gam_nsdf <- function(m) if (is.null(m$nsdf)) m$gam$nsdf else m$nsdf

# The parametric coefficients; the smooths are summarised by model_smooths().
#' @exportS3Method
model_coef_table.tw_model_gam <- function(m, z, u)
  model_coef_table.tw_model(m, z, u, keep = seq_len(gam_nsdf(m)))

# The parametric columns; a penalised fit may estimate a column without
# exposure at a finite value rather than NA.
#' @exportS3Method
model_design_coef.tw_model_gam <- function(m)
  list(coef = m$coefficients[seq_len(gam_nsdf(m))],
       na_when_absent = FALSE)

#' @exportS3Method
model_smooths.tw_model_gam <- function(m) {
  if (!length(m$gam$smooth)) return(NULL)
  st <- summary(m$gam)$s.table
  data.frame(edf = st[, 1L], ref_df = st[, 2L], chi_sq = st[, 3L], p_value = st[, 4L],
             row.names = rownames(st))
}

# The columns of the linear predictor of a gam fit on design rows X (kept
# for callers of the engine's columns).
gam_columns <- function(m, X) model_linear(m, X)

# The smooths of a design (none for a learner without them).
gam_smooths <- function(X) {
  sm <- attr(X, "smooths")
  if (is.null(sm)) list(exprs = list(), env = globalenv(), frame = list()) else sm
}
