# Engine "gam": the Poisson model of the table with penalised smooths,
# fitted by mgcv. The design's parametric columns (intervals, steps,
# levels, numeric terms and their products) enter as one matrix term; the
# smooths (s(), te(), ti(), t2()) are built by mgcv from the values of their
# covariates on the table's rows (exposure-weighted means of binned
# covariates, levels of the others, the interval's midpoint for the time),
# and their smoothing parameters are chosen on the table (REML by default,
# found on the pair sums: see gam_reml()).
#
# The boundary is set first, as engine "glm" sets it: a 0/1 column with
# exposure but no events has the maximum-likelihood coefficient -Inf (its
# rate is 0), the column leaves the matrix term and the rows it covers get
# weight 0. Without this, mgcv runs such a coefficient off to about -60
# with a standard error of millions, and an interval of the risk of [0, 1].
#
# Cross-validation folds refit on the same rows with the held-out fold's
# events and exposure taken off, on what the fit on all data settled: its
# basis (the columns of its linear predictor on the table's rows, built
# once) and its smoothing parameters, held fixed. Each fold's fit is the
# penalised Poisson IRLS of poisson_irls() with the penalty
# sum_j sp_j S_j of the fit on all data, started from its coefficients;
# the boundary of the fold is set first, as for the fit on all data. Every
# fold's coefficients then multiply the same columns and can be kept like
# those of the other engines. Re-estimating the smoothing parameters per
# fold (a REML fit per fold) cost over 100 times as much per fold and, in
# the trial of bench/README.md, moved a learner's held-out deviance by
# 0.01 where the learners differed by 100 and more, and chose the same
# learners.

#' @exportS3Method
engine_defaults.tw_engine_gam <- function(e) list(method = "REML")

#' @exportS3Method
engine_check.tw_engine_gam <- function(e, opts, call) {
  opts$method <- check_choice(opts$method, c("REML", "ML", "GCV.Cp"), arg = "'method'", call = call)
  opts
}

# A learner without smooths has no penalty: mgcv's fit of it is the
# maximum-likelihood fit of engine "glm" (same estimates, covariance and
# boundary), which glm's IRLS on the pair sums reaches without mgcv's
# set-up of the model, several times faster.
#' @exportS3Method
engine_unpenalised.tw_engine_gam <- function(e) "glm"

#' @exportS3Method
engine_require.tw_engine_gam <- function(e) {
  if (!requireNamespace("mgcv", quietly = TRUE))
    tw_abort("engine = \"gam\" needs the mgcv package.", class = "model", call = e$call)
}

# The basis of a fit on all data on the table's rows, kept by
# engine_fit() for the folds that share it (an environment: the
# preparation is copied into every fit).
#' @exportS3Method
engine_prepare.tw_engine_gam <- function(e, X, base)
  list(X = X, base = base, rows = new.env(parent = emptyenv()))

# `like`: a fit on all data of the same learner, whose basis and smoothing
# parameters a fold's fit keeps.
#' @exportS3Method
engine_fit.tw_engine_gam <- function(e, prep, D, E, like = NULL) {
  if (is.null(like$gam) || !same_gam_terms(like, prep$X))
    return(fit_gam(prep$X, D, E, e$options, rows = prep$rows))
  fit_gam_fixed(prep, like, as.matrix(D), as.matrix(E))[[1L]]
}

# Learner choice needs the coefficients at REML's smoothing parameters,
# which the search ends with; mgcv's fit at them only for the learner
# chosen.
#' @exportS3Method
engine_fit_choice.tw_engine_gam <- function(e, prep, D, E)
  fit_gam(prep$X, D, E, e$options, rows = prep$rows, defer = TRUE)

#' @exportS3Method
model_finish.tw_model_gam <- function(m) if (is.null(m$finish)) m else m$finish()

# The folds share the basis and smoothing parameters of the fit on all
# data: their penalised fits run side by side (see poisson_irls()).
#' @exportS3Method
engine_fit_folds.tw_engine_gam <- function(e, prep, D, E, like = NULL) {
  if (is.null(like$gam) || !same_gam_terms(like, prep$X)) return(NextMethod())
  fit_gam_fixed(prep, like, D, E)
}

# Does the model `m` have the terms of the design X (its parametric columns
# and smooths)?
same_gam_terms <- function(m, X) {
  identical(names(m$coefficients)[seq_len(m$nsdf)], colnames(X)) &&
    identical(m$smooth_terms, smooth_labels(X))
}

smooth_labels <- function(X) vapply(gam_smooths(X)$exprs, deparse_one, "")

# Fits with the basis and smoothing parameters of `like`, the fit on all
# data, to the events D and exposure E (n x F matrices: a list of F
# models). The columns of its linear predictor on the table's rows and
# their pair sums are computed once for every fold of a cause (kept in
# prep$rows).
fit_gam_fixed <- function(prep, like, D, E) {
  rows <- gam_table_rows(prep, like)
  p <- like$nsdf
  k <- length(like$coefficients)
  bd <- boundary_columns(prep$X, D, E)
  bnd <- rbind(bd$columns, matrix(FALSE, k - p, ncol(D)))
  use <- E > 0 & !bd$dead
  left <- as.matrix(Matrix::crossprod(rows$nz, use + 0))
  act <- lapply(seq_len(ncol(D)), function(j) which(!bnd[, j] & left[, j] > 0))
  run <- which(lengths(act) > 0 & colSums(use) > 0)
  fits <- vector("list", ncol(D))
  if (length(run))
    fits[run] <- poisson_irls(rows$L, rows$pairs, D[, run, drop = FALSE], log(E[, run, drop = FALSE]),
                              use[, run, drop = FALSE], act[run], like$coefficients,
                              list(epsilon = 1e-10, maxit = 100L), penalty = rows$penalty)
  lapply(seq_len(ncol(D)), function(j) {
    f <- fits[[j]]
    b <- rep(NA_real_, k)
    b[bnd[, j]] <- -Inf
    if (!is.null(f)) b[act[[j]]] <- f$coefficients
    names(b) <- names(like$coefficients)
    new_model("gam", list(coefficients = b, vcov = NULL, gam = like$gam, par = like$par, nsdf = p,
                          smooth_terms = like$smooth_terms,
                          converged = is.null(f) || f$converged, iter = if (is.null(f)) 0L else f$iter,
                          deviance = NA_real_, df = NA_real_, boundary = bnd[, j],
                          zero_rate = bnd[, j], assign = like$assign))
  })
}

# What the folds of the fit on all data `like` share: the columns of its
# linear predictor on the table's rows (`L`, sparse), their pattern and
# pair sums (the basis of prep$rows when `like` was fitted on it, as
# every fit on all data of the learner is; else computed by mgcv's
# prediction), and its penalty.
gam_table_rows <- function(prep, like) {
  rows <- prep$rows
  on_basis <- any(vapply(rows$fitted, identical, NA, like$coefficients))
  if (!on_basis && !identical(rows$other_of, like$coefficients))
    list2env(list(other = gam_columns(as_design(model_linear(like, prep$X))),
                  other_of = like$coefficients), rows)
  c(if (on_basis) rows$basis else rows$other, list(penalty = gam_penalty(like)))
}

# Columns of a linear predictor on the table's rows, with their pattern
# of non-zeros and pair sums.
gam_columns <- function(L) {
  nz <- L
  nz@x <- rep(1, length(nz@x))
  list(L = L, nz = nz, pairs = design_pairs(L))
}

# The folds' rates on the table's rows from the columns kept by the fit
# (`prep`: the preparation of its design).
#' @exportS3Method
model_rater.tw_model_gam <- function(m, X, prep = NULL) {
  if (is.null(prep$rows)) return(model_rater.tw_model(m, X))
  L <- gam_table_rows(prep, m)$L
  function(f) model_path_rates(f, X, L)
}

# The penalty sum_j sp_j S_j of a gam fit over the model's coefficients
# (the design's columns, then the smooths'), from mgcv's penalty matrices
# of each smooth and its smoothing parameters (`full.sp`: one per penalty
# matrix, linked ones repeated).
gam_penalty <- function(m) {
  g <- m$gam
  k <- length(m$coefficients)
  shift <- m$nsdf - length(m$par)     # mgcv's coefficients leave out the boundary columns
  sp <- if (length(g$full.sp)) g$full.sp else g$sp
  S <- matrix(0, k, k)
  i <- 0L
  for (sm in g$smooth) for (Sj in sm$S) {
    i <- i + 1L
    at <- shift + sm$first.para:sm$last.para
    S[at, at] <- S[at, at] + sp[[i]] * Sj
  }
  if (i != length(sp))
    tw_abort("The smoothing parameters of the gam fit do not match its penalties.", class = "model",
             call = NULL)
  S
}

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
# boundary, have weight 0. `sp`: smoothing parameters to hold fixed
# (mgcv's `sp`), instead of choosing them by `opts$method`. `defer`: a fit
# made to compare learners, completed by model_finish() if chosen.
fit_gam <- function(X, D, E, opts, sp = NULL, rows = NULL, defer = FALSE) {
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
  off <- log(ifelse(E > 0, E, 1))
  w <- as.numeric(ok)
  # mgcv's set-up (the basis, its constraints and penalties, the model
  # matrix) depends on the covariates of the rows, the offset and the
  # parametric columns, not on the events: made once for the causes that
  # share them (kept in `rows`), each cause then fitted from it
  G <- if (is.null(sp) && !is.null(rows) && identical(rows$setup_key, list(par, off))) rows$G
  if (is.null(G)) {
    dat <- c(list(.y = D, .X = as.matrix(X)[, par, drop = FALSE], .off = off, .w = w), sm$frame)
    cl <- call("gam", fo, family = quote(stats::poisson()), data = quote(dat), weights = quote(.w),
               method = opts$method, sp = sp, knots = gam_knots(sm),
               fit = is.null(rows) || !is.null(sp))
    cl[[1L]] <- quote(mgcv::gam)
    G <- keep_rng(eval(cl))
    if (inherits(G, "gam")) return(gam_model(G, X, par, bnd, sm))
    # the columns of the linear predictor on the table's rows: the
    # design's, then the smooths' basis
    list2env(list(G = G, setup_key = list(par, off), fitted = list(),
                  basis = gam_columns(cbind(as_design(X),
                                            as_design(G$X[, -seq_along(par), drop = FALSE])))),
             rows)
  }
  G$y <- D
  G$w <- w
  G$mf$.y <- D
  G$mf[["(weights)"]] <- w
  # REML's smoothing parameters found on the pair sums, mgcv's fit at them
  # (see gam_reml()); the fit then shows them as its smoothing parameters,
  # as a fit that chose them does
  r <- if (identical(opts$method, "REML"))
    gam_reml(G, rows$basis, c(par, ncol(X) + seq_len(ncol(G$X) - length(par))))
  # its linear predictor on the table's rows is rows$basis, which the
  # folds and the held-out rates of this fit use
  on_basis <- function(m) {
    rows$fitted <- c(rows$fitted, list(m$coefficients))
    m
  }
  at_sp <- function() {
    g <- keep_rng(mgcv::gam(G = G, method = "REML", sp = r$sp, start = r$start))
    g$sp <- r$sp
    on_basis(gam_model(g, X, par, bnd, sm))
  }
  if (is.null(r))
    return(on_basis(gam_model(keep_rng(mgcv::gam(G = G, method = opts$method)), X, par, bnd, sm)))
  if (!defer) return(at_sp())
  # REML's penalised fit, whose coefficients the folds start from; mgcv's
  # fit at its smoothing parameters (covariance, effective degrees of
  # freedom) is made by model_finish(), for the learner chosen
  g <- list(coefficients = stats::setNames(r$start, G$term.names), smooth = G$smooth, sp = r$sp,
            converged = TRUE, iter = NA_integer_, deviance = NA_real_, edf = NA_real_)
  m <- on_basis(gam_model(g, X, par, bnd, sm))
  m$finish <- at_sp
  m
}

# Knots of the thin plate smooths of one covariate (s(age), s(age, k = 20),
# s(age, by = sex); basis "tp" or "ts"). mgcv builds a thin plate basis on
# every distinct value of the covariate (a random 2000 of them when there
# are more), and on a table nearly every row holds its own value (the
# exposure-weighted mean of its cell and interval), so the set-up's
# eigen-decomposition and every prediction (one basis function per knot)
# grow with the table. The rank-k basis hardly changes once the knots are a
# few times k: such smooths get 50 knots (4k for k above 12), type-1
# quantiles of the distinct values, which keep the extremes. NULL when no
# smooth has more distinct values than that; other bases keep mgcv's
# knots, as does a covariate one of whose smooths they are not for.
gam_knots <- function(sm) {
  out <- list()
  skip <- character()
  for (ex in sm$exprs) {
    a <- as.list(ex)[-1L]
    nm <- if (is.null(names(a))) rep("", length(a)) else names(a)
    covs <- unlist(lapply(a[nm == "" | nm == "by"], all.vars))
    bs <- if ("bs" %in% nm) a[["bs"]] else "tp"
    k <- if ("k" %in% nm) a[["k"]] else 10
    one <- identical(deparse_one(ex[[1L]]), "s") && sum(nm == "") == 1L && is.name(a[[1L]]) &&
      is.character(bs) && bs %in% c("tp", "ts") && is.numeric(k) && length(k) == 1L
    if (!one) {
      skip <- c(skip, covs)
      next
    }
    cov <- as.character(a[[1L]])
    x <- sm$frame[[cov]]
    nk <- max(50, 4 * k)
    if (!is.numeric(x)) next
    u <- sort(unique(x))
    if (length(u) <= nk) next
    out[[cov]] <- unique(u[pmax(1L, ceiling(seq(0, 1, length.out = nk) * length(u)))])
  }
  out <- out[setdiff(names(out), skip)]
  if (length(out)) out
}

# The model of a gam fit `g` of the parametric columns `par` of X (the
# others at the boundary, `bnd`) and the smooths `sm`.
gam_model <- function(g, X, par, bnd, sm) {
  # coefficients over all the design's columns, the boundary at -Inf,
  # then the smooths'
  p <- ncol(X)
  ns <- length(g$coefficients) - length(par)
  b <- c(rep(-Inf, p), g$coefficients[length(par) + seq_len(ns)])
  b[par] <- g$coefficients[seq_along(par)]
  names(b) <- c(colnames(X), names(g$coefficients)[length(par) + seq_len(ns)])
  keep <- c(par, p + seq_len(ns))
  V <- NULL
  if (!is.null(g$Vp)) {
    V <- matrix(NA_real_, length(b), length(b), dimnames = list(names(b), names(b)))
    V[keep, keep] <- g$Vp
  }
  zero <- c(bnd, rep(FALSE, ns))
  new_model("gam", list(coefficients = b, vcov = V, gam = g, par = par, nsdf = p,
                        smooth_terms = vapply(sm$exprs, deparse_one, ""),
                        converged = isTRUE(g$converged), iter = g$iter, deviance = g$deviance, df = sum(g$edf), boundary = zero, zero_rate = zero,
                        weak = weak_columns(b, V), assign = attr(X, "assign")))
}

# The columns of the linear predictor of a gam fit on design rows X: the
# design's parametric columns and the basis of the smooths. mgcv builds the
# basis once per run of rows alike in the smooths' covariates (a profile's
# rows in every interval, unless a smooth is of time; see row_runs()):
# each row of the basis depends on its own values only.
#' @exportS3Method
model_linear.tw_model_gam <- function(m, X) {
  sm <- gam_smooths(X)
  par <- if (is.null(m$par)) seq_len(ncol(X)) else m$par
  nsdf <- gam_nsdf(m)
  lead <- as.matrix(X[, seq_len(nsdf), drop = FALSE])
  if (!nrow(X)) return(matrix(0, 0L, length(m$coefficients)))
  if (!length(m$gam$smooth)) return(lead)
  vars <- unique(unlist(lapply(m$gam$smooth, function(s) c(s$term, if (s$by != "NA") s$by))))
  runs <- row_runs(sm$frame[intersect(vars, names(sm$frame))], nrow(X))
  u <- runs$first
  nd <- c(list(.X = as.matrix(X[u, par, drop = FALSE]), .off = numeric(length(u))),
          lapply(sm$frame, `[`, u))
  L <- keep_rng(mgcv::predict.gam(m$gam, newdata = nd, type = "lpmatrix"))
  cbind(lead, L[runs$run, -seq_along(par), drop = FALSE])
}


# The fold's basis is the fit's (same rows); its covariance is not kept.
#' @exportS3Method
model_fold.tw_model_gam <- function(m, fold, X = NULL, D = NULL, E = NULL) {
  b <- m$folds[, fold]
  zero <- !is.na(b) & b == -Inf
  new_model("gam", list(coefficients = b, vcov = NULL, gam = m$gam, par = m$par, nsdf = m$nsdf,
                        smooth_terms = m$smooth_terms, converged = NA, iter = NA_integer_, deviance = NA_real_, df = NA_real_,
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

# The smooths of a design (none for a learner without them).
gam_smooths <- function(X) {
  sm <- attr(X, "smooths")
  if (is.null(sm)) list(exprs = list(), env = globalenv(), frame = list()) else sm
}
