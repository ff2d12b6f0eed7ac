# Engines: how a learner's design is fitted to a table of counts by
# (cell, interval). An engine is a small classed record (class
# "tw_engine_<name>"): its name, the options of the fit and the call of the
# user's function, which its conditions carry. Fitting gives a model, a list
# of class "tw_model_<name>" with the fields every engine fills
# (`engine`, `coefficients`, `vcov`, `boundary`, `weak`, `zero_rate`,
# `assign`, `converged`) and its own (a gam's `gam`, a glmnet's `path` and
# `lambda`). The learner choice and cross-validation of pch_fit() only call
# the generics below; each engine's file holds its methods, so a new engine
# is a new file.
#
# Engines' generics:
#   engine_defaults(e)            default options (names are the options known)
#   engine_check(e, opts)         checked options
#   engine_require(e)             the package the engine needs, or an error
#   engine_prepare(e, X, base)    what every fit on the design X shares
#   engine_fit(e, prep, D, E, like)  one fit on events D and exposure E;
#                                 `like` a fit of the same design to start from
#                                 (glm) or whose penalty path to follow (glmnet)
#   engine_fit_folds(e, prep, D, E, like)  fits to the columns of the
#                                 matrices D and E (the folds), started from
#                                 or following `like`: a list of models
#   engine_fit_choice(e, prep, D, E)  the fit on all data that learner
#                                 choice compares (may leave work to
#                                 model_finish())
#   engine_advice(e, err, prep)   what to change when the fit fails
# Models' generics:
#   model_linear(m, X)            columns of the linear predictor on design rows
#   model_rates(m, X, B, L)       rates of design rows for coefficient columns B
#                                 (L: the rows' linear-predictor columns)
#   model_path_rates(m, X)        rates, one column per penalty of a path
#   model_rater(m, X)             a function of a fold's model giving its
#                                 path rates on X (columns computed once)
#   model_select(m, k)            the model at the k-th penalty of its path
#   model_like(m, like)           the model at the penalty of `like`
#   model_fold(m, fold, X, D, E)  a fold's model from its kept coefficients
#   model_converged(m)            did the fit converge
#   model_finish(m)               the complete model of a chosen learner
#   model_fold_rows(m)            does a fold's covariance need the fold's rows
#   model_coef_table(m, z, u)     summary() rows of the coefficients
#   model_smooths(m)              summary() rows of penalised smooths
#   model_design_coef(m)          coefficients of the design's columns, and
#                                 whether a column without exposure shows
#                                 as NA among them
#
# The methods are registered (@exportS3Method: S3method() in NAMESPACE,
# the generics stay internal), so that dispatch finds them from any caller,
# lapply() and vapply() included.

engine_names <- c("glm", "glmnet", "gam")

new_engine <- function(name, options = list(), call = NULL) {
  structure(list(name = name, options = options, call = call),
            class = c(paste0("tw_engine_", name), "tw_engine"))
}

# A fitted model of engine `name`, its fields in `fields`; boundary and
# weakly identified coefficients default to none.
new_model <- function(name, fields) {
  p <- length(fields$coefficients)
  none <- rep(FALSE, p)
  for (f in c("boundary", "weak", "zero_rate")) if (is.null(fields[[f]])) fields[[f]] <- none
  structure(c(list(engine = name), fields[setdiff(names(fields), "engine")]),
            class = c(paste0("tw_model_", name), "tw_model"))
}

# A model kept without its class (a list made by hand, or kept by an older
# version) gets the class of its engine field.
as_model <- function(m) {
  if (inherits(m, "tw_model")) return(m)
  if (!is.character(m$engine) || length(m$engine) != 1L || !m$engine %in% engine_names)
    tw_abort("Not a fitted model of an engine.", class = "model", call = NULL)
  class(m) <- c(paste0("tw_model_", m$engine), "tw_model")
  m
}

engine_defaults <- function(e) UseMethod("engine_defaults")
engine_check <- function(e, opts, call) UseMethod("engine_check")
engine_require <- function(e) UseMethod("engine_require")
engine_prepare <- function(e, X, base) UseMethod("engine_prepare")
engine_fit <- function(e, prep, D, E, like = NULL) UseMethod("engine_fit")
engine_advice <- function(e, err, prep) UseMethod("engine_advice")
engine_fit_folds <- function(e, prep, D, E, like = NULL) UseMethod("engine_fit_folds")
engine_fit_choice <- function(e, prep, D, E) UseMethod("engine_fit_choice")

# The fit on all data that learner choice compares and the folds start
# from: the fit itself, unless an engine leaves out there what only the
# chosen learner needs (model_finish() then completes the model).
#' @exportS3Method
engine_fit_choice.tw_engine <- function(e, prep, D, E) engine_fit(e, prep, D, E)

# One fit per column, unless an engine fits them side by side.
#' @exportS3Method
engine_fit_folds.tw_engine <- function(e, prep, D, E, like = NULL)
  lapply(seq_len(ncol(D)), function(k) engine_fit(e, prep, D[, k], E[, k], like))

#' @exportS3Method
engine_require.tw_engine <- function(e) invisible()
#' @exportS3Method
engine_prepare.tw_engine <- function(e, X, base) list(X = X, base = base)
#' @exportS3Method
engine_advice.tw_engine <- function(e, err, prep)
  "Simplify the learner (fewer or coarser terms) or merge intervals or levels."

model_linear <- function(m, X) UseMethod("model_linear", as_model(m))
model_rates <- function(m, X, B, L = model_linear(m, X)) UseMethod("model_rates", as_model(m))
model_path_rates <- function(m, X, L = model_linear(m, X)) UseMethod("model_path_rates", as_model(m))
model_select <- function(m, k) UseMethod("model_select", as_model(m))
model_like <- function(m, like) UseMethod("model_like", as_model(m))
model_fold <- function(m, fold, X = NULL, D = NULL, E = NULL) UseMethod("model_fold", as_model(m))
model_converged <- function(m) UseMethod("model_converged", as_model(m))
model_finish <- function(m) UseMethod("model_finish", as_model(m))
model_fold_rows <- function(m) UseMethod("model_fold_rows", as_model(m))
model_coef_table <- function(m, z, u) UseMethod("model_coef_table", as_model(m))
model_smooths <- function(m) UseMethod("model_smooths", as_model(m))
model_design_coef <- function(m) UseMethod("model_design_coef", as_model(m))

# The linear predictor is the design itself, unless an engine adds columns.
#' @exportS3Method
model_linear.tw_model <- function(m, X) as.matrix(X)

# Rates of design rows for coefficient columns B (p x draws): aliased
# coefficients (NA) count as 0, and a row covered by a column whose rate is
# 0 (coefficient -Inf) has rate 0. A coefficient the data hardly inform can
# draw a rate beyond the largest double; e^700 already ends follow-up. `L`
# are the columns of the linear predictor on the rows of X.
#' @exportS3Method
model_rates.tw_model <- function(m, X, B, L = model_linear(m, X)) linear_rates(m, X, B, L)

linear_rates <- function(m, X, B, L = model_linear(m, X)) {
  B[is.na(B) | is.infinite(B)] <- 0
  rate <- exp(pmin(as.matrix(L %*% B), 700))
  zero <- which(m$zero_rate)          # design columns (a gam's smooths are never 0)
  if (length(zero)) {
    dead <- as.vector(X[, zero, drop = FALSE] %*% rep(1, length(zero))) > 0
    rate[dead, ] <- 0
  }
  rate
}

# Rates of a model on design rows, one column per penalty of its path (one
# column for a model without one).
#' @exportS3Method
model_path_rates.tw_model <- function(m, X, L = model_linear(m, X))
  linear_rates(m, X, matrix(m$coefficients), L)

# Rates of the models that share the columns of `m` (the folds of a fit) on
# the rows of X: a function of the model. The columns of the linear
# predictor are computed once for all of them.
# `prep`: the engine's preparation of the design X, when X is the table's.
model_rater <- function(m, X, prep = NULL) UseMethod("model_rater", as_model(m))

#' @exportS3Method
model_rater.tw_model <- function(m, X, prep = NULL) {
  L <- model_linear(m, X)
  function(f) model_path_rates(f, X, L)
}

#' @exportS3Method
model_select.tw_model <- function(m, k) m
#' @exportS3Method
model_like.tw_model <- function(m, like) m
#' @exportS3Method
model_converged.tw_model <- function(m) isTRUE(m$converged)
#' @exportS3Method
model_finish.tw_model <- function(m) m
#' @exportS3Method
model_fold_rows.tw_model <- function(m) FALSE
#' @exportS3Method
model_smooths.tw_model <- function(m) NULL
# Maximum likelihood leaves the coefficient of a column without exposure NA.
#' @exportS3Method
model_design_coef.tw_model <- function(m) list(coef = m$coefficients, na_when_absent = TRUE)

# Wald rows of summary(): estimates, standard errors, rate ratios with
# intervals and the notes, for the coefficients `keep` (default all); `u`
# the unit of each coefficient (see per_units()).
#' @exportS3Method
model_coef_table.tw_model <- function(m, z, u, keep = seq_along(m$coefficients)) {
  b <- m$coefficients[keep]
  se <- sqrt(pmax(diag(m$vcov), 0))[keep]
  u <- u[keep]
  out <- data.frame(estimate = b * u, std_error = se * u, rate_ratio = exp(b * u),
                    lower = exp((b - z * se) * u), upper = exp((b + z * se) * u),
                    note = coef_notes(m)[keep], check.names = FALSE)
  rownames(out) <- per_labels(names(b), u)
  out
}

# "boundary": a rate of 0 (coefficient -Inf); "weak": a finite estimate
# without information; "aliased": determined by other columns.
coef_notes <- function(m) {
  weak <- if (is.null(m$weak)) FALSE else m$weak
  ifelse(m$boundary, "boundary", ifelse(weak, "weak", ifelse(is.na(m$coefficients), "aliased", "")))
}

# Options of the engines in use: the defaults of each, replaced by those
# given (`dots`), checked by the engine they belong to. A name no engine in
# use knows is an error.
engine_options <- function(names, dots, call = tw_caller()) {
  engines <- lapply(names, new_engine)
  defaults <- do.call(c, lapply(engines, engine_defaults))
  bad <- setdiff(names(dots), names(defaults))
  if (length(bad) || (length(dots) && (is.null(names(dots)) || any(!nzchar(names(dots)))))) {
    other <- setdiff(engine_names, names)
    owner <- vapply(bad, function(b) {
      k <- other[vapply(other, function(o) b %in% names(engine_defaults(new_engine(o))), NA)]
      if (length(k)) sprintf(" ('%s' is an option of engine \"%s\")", b, k[1L]) else ""
    }, "")
    tw_abort(sprintf("Unknown argument(s) for engine %s: %s (known: %s)%s.",
                     paste0('"', names, '"', collapse = " and "),
                     paste(if (length(bad)) bad else "<unnamed>", collapse = ", "),
                     paste(names(defaults), collapse = ", "), paste(owner, collapse = "")),
             call = call, arg = "'...'")
  }
  opts <- utils::modifyList(defaults, dots)
  for (e in engines) opts <- engine_check(e, opts, call)
  opts
}

# The engine of each learner: penalised smooths need "gam"; the others take
# the engine the user chose for learners without smooths.
learner_engines <- function(setup, learners, engine) {
  stats::setNames(ifelse(has_smooths(setup, learners), "gam", engine_unpenalised(new_engine(engine))),
                  learners)
}

# Which of the learners have penalised smooths.
has_smooths <- function(setup, learners)
  vapply(setup$parsed[learners], function(p) length(p$smooth) > 0L, NA)

# The engine that fits a learner without smooths when `e` is the engine
# chosen: `e` itself, unless it has nothing of its own to add to such a
# learner.
engine_unpenalised <- function(e) UseMethod("engine_unpenalised")
#' @exportS3Method
engine_unpenalised.tw_engine <- function(e) e$name

# One fit of an engine (or the folds' fits, side by side), under
# engine_conditions().
fit_table <- function(e, prep, D, E, like = NULL, folds = FALSE)
  engine_conditions(e, prep, if (folds) engine_fit_folds(e, prep, D, E, like)
                             else engine_fit(e, prep, D, E, like))

# Evaluates `expr`, an engine's work on the design of `prep`. The failures
# of the package it calls (glmnet, mgcv, R's linear algebra) are re-raised
# as classed conditions with the user's call and advice on what to change;
# the package's own conditions get the user's call where they have none.
# The engine's warnings are held until the work is done (a failed fit
# reports its error alone), then given once each with the user's call.
engine_conditions <- function(e, prep, expr) {
  learner <- if (is.null(prep$learner)) "" else sprintf(", learner '%s'", prep$learner)
  held <- character()
  m <- withCallingHandlers(
    tryCatch(expr, error = function(err) {
      if (inherits(err, "tarnwick_error")) {
        if (is.null(err$call)) err$call <- e$call
        stop(err)
      }
      tw_abort(sprintf("Engine \"%s\"%s could not fit the table: %s. %s", e$name, learner,
                       sub("[.]$", "", conditionMessage(err)), engine_advice(e, err, prep)),
               class = "model", call = e$call, engine = e$name, parent = err)
    }),
    warning = function(w) {
      if (inherits(w, "tarnwick_warning")) return()
      held <<- union(held, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  for (msg in held)
    tw_warn(sprintf("Engine \"%s\"%s: %s", e$name, learner, msg), class = "engine", call = e$call,
            engine = e$name)
  m
}

# Boundary columns of a design on counts: 0/1 columns (attribute
# "indicator") with exposure but no events, where the maximum-likelihood
# rate is 0, and the rows they cover (whose likelihood is then that of rate
# 0 whatever the other coefficients). `nz` is the design's pattern of
# non-zeros. D and E may be matrices, a column per fit (the folds): the
# columns and rows are then matrices too.
boundary_columns <- function(X, D, E) {
  ind <- attr(X, "indicator")
  X <- as_design(X)
  if (is.null(ind)) ind <- rep(TRUE, ncol(X))
  one <- !is.matrix(D)
  D <- as.matrix(D)
  ok <- as.matrix(E) > 0
  nf <- ncol(D)
  nz <- X
  nz@x <- rep(1, length(nz@x))
  by_col <- as.matrix(Matrix::crossprod(nz, cbind(ok, D * ok)))
  exposed <- by_col[, seq_len(nf), drop = FALSE]
  bnd <- ind & exposed > 0 & by_col[, nf + seq_len(nf), drop = FALSE] == 0
  dead <- if (any(bnd)) as.matrix(X %*% (bnd + 0)) > 0 else matrix(FALSE, nrow(X), nf)
  if (one) list(columns = bnd[, 1L], dead = dead[, 1L], exposed = exposed[, 1L], nz = nz, X = X)
  else list(columns = bnd, dead = dead, exposed = exposed, nz = nz, X = X)
}

# Estimates without information: finite, with a standard error above 50 on
# the log scale (a rate known only to lie within a factor e^100).
weak_columns <- function(b, V) {
  se <- if (is.null(V)) rep(NA_real_, length(b)) else sqrt(pmax(diag(V), 0))
  is.finite(b) & !is.na(se) & se > 50
}

# Every model of a fit has a covariance (engine "glmnet" gives none that
# accounts for the penalty): what intervals and bands need.
has_covariance <- function(fit) all(vapply(fit$models, function(m) !is.null(m$vcov), NA))

as_design <- function(X) {
  if (!methods::is(X, "dgCMatrix"))
    X <- methods::as(methods::as(methods::as(X, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  X
}

# The non-zero entries of each row of a sparse design: their count `r`,
# and their columns and values in increasing column order, row by row
# (n x max(r) matrices, padded with 0).
row_entries <- function(X) {
  n <- nrow(X)
  Xt <- Matrix::t(X)                  # column i: the non-zeros of row i, sorted
  r <- diff(Xt@p)
  slot <- cbind(rep.int(seq_len(n), r), sequence(r))
  col <- matrix(0L, n, max(r, 0L))
  val <- matrix(0, n, max(r, 0L))
  col[slot] <- Xt@i + 1L
  val[slot] <- Xt@x
  list(Xt = Xt, r = r, col = col, val = val)
}

# Rows of a design that are equal, entry for entry: `group` (1..G, in the
# order of first appearance) of each row and the `first` row of each group;
# NULL when merging them would save less than a tenth of the rows. Rows
# are keyed by their count of entries and their entries' columns and values.
design_groups <- function(X) {
  X <- as_design(X)
  n <- nrow(X)
  if (n < 2L) return(NULL)
  ent <- row_entries(X)
  group <- row_groups(c(list(ent$r), lapply(seq_len(ncol(ent$col)), function(k) ent$col[, k]),
                        lapply(seq_len(ncol(ent$val)), function(k) ent$val[, k])))
  first <- which(!duplicated(group))
  if (length(first) > 0.9 * n) return(NULL)
  list(group = group, first = first)
}

per_labels <- function(nms, u) {
  ifelse(u == 1, nms, sprintf("%s (per %s)", nms, vapply(u, format, "", digits = 4)))
}
