# Engine "gam": the Poisson model of the table with penalised smooths,
# fitted by mgcv. The design's parametric columns (intervals, steps,
# levels, numeric terms and their products) enter as one matrix term; the
# smooths (s(), te(), ti(), t2()) are built by mgcv from the values of their
# covariates on the table's rows (exposure-weighted means of binned
# covariates, levels of the others, the interval's midpoint for the time),
# and their smoothing parameters are chosen on the table (REML by default).
#
# Cross-validation folds refit on the same rows with the held-out fold's
# events and exposure taken off, rows without exposure left in at weight 0:
# mgcv then builds the same basis (it depends on the covariate values of
# the rows, not on their weights), so every fold's coefficients multiply
# the same columns and can be kept like those of the other engines.

# One fit. `X` is a learner_design() with its smooths (attribute
# "smooths"); rows without exposure have weight 0.
fit_gam <- function(X, D, E, opts) {
  sm <- gam_smooths(X)
  ok <- E > 0
  env <- new.env(parent = sm$env)
  for (f in smooth_specials) assign(f, getExportedValue("mgcv", f), envir = env)
  rhs <- Reduce(function(a, b) call("+", a, b),
                c(list(0, quote(.X)), sm$exprs, list(quote(offset(.off)))))
  fo <- stats::as.formula(call("~", quote(.y), rhs), env)
  dat <- c(list(.y = D, .X = as.matrix(X), .off = log(ifelse(ok, E, 1)), .w = as.numeric(ok)),
           sm$frame)
  cl <- call("gam", fo, family = quote(stats::poisson()), data = quote(dat), weights = quote(.w),
             method = opts$method)
  cl[[1L]] <- quote(mgcv::gam)
  g <- keep_rng(eval(cl))
  p <- ncol(X)
  b <- g$coefficients
  names(b)[seq_len(p)] <- colnames(X)
  V <- g$Vp
  dimnames(V) <- list(names(b), names(b))
  none <- rep(FALSE, length(b))
  list(engine = "gam", coefficients = b, vcov = V, gam = g, converged = isTRUE(g$converged),
       iter = g$iter, deviance = g$deviance, df = sum(g$edf), boundary = none, zero_rate = none)
}

# The columns of the linear predictor of a gam fit on design rows X (its
# parametric columns and the values of its smooths' covariates).
gam_columns <- function(m, X) {
  sm <- gam_smooths(X)
  nd <- c(list(.X = as.matrix(X), .off = numeric(nrow(X))), sm$frame)
  keep_rng(mgcv::predict.gam(m$gam, newdata = nd, type = "lpmatrix"))
}

# The smooths of a design (none for a learner without them).
gam_smooths <- function(X) {
  sm <- attr(X, "smooths")
  if (is.null(sm)) list(exprs = list(), env = globalenv(), frame = list()) else sm
}

# Runs `expr` leaving the random-number state as it was (mgcv may draw a
# sample of rows for a large basis and then restore a state it creates).
keep_rng <- function(expr) {
  had <- exists(".Random.seed", globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = globalenv())
          else if (exists(".Random.seed", globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  expr
}

# Engines and learners that go together: smooths need engine "gam".
check_engine_learners <- function(setup, learners, engine, call = tw_caller()) {
  smooth <- vapply(setup$parsed[learners], function(p) length(p$smooth) > 0L, NA)
  if (engine != "gam" && any(smooth))
    tw_abort(sprintf("Learner '%s' has penalised smooths (s(), te(), ...): fit it with engine = \"gam\".",
                     learners[smooth][1L]), class = "model", call = call, arg = "'engine'")
  if (engine == "gam" && !requireNamespace("mgcv", quietly = TRUE))
    tw_abort("engine = \"gam\" needs the mgcv package.", class = "model", call = call)
}
