#' Terms of a learner formula
#'
#' A learner is a one-sided formula read by R's model machinery
#' ([stats::terms()], [stats::model.frame()]), with these kinds of terms:
#'
#' * `intervals()` stands for the baseline: one rate per interval of the
#'   grid.
#' * `steps(x, ncuts)` enters a covariate through the step columns
#'   \eqn{x \ge c_k} at `ncuts` cut points \eqn{c_k}.
#' * A factor, a character or logical vector, or an expression such as
#'   `factor(stage)` enters by its levels, the first level being the
#'   reference.
#' * **Numeric terms**: any R expression of numeric columns, such as `age`,
#'   `log(bili)`, `I(age / 10)`, `splines::ns(age, 4)` or `poly(age, 2)`,
#'   enters as in [stats::glm()]: its column(s) with one coefficient each
#'   (log rate ratios per unit of the term). Their state (the knots of
#'   `ns()`, the coefficients of `poly()`) is fixed on the set-up's subjects
#'   and kept through [stats::makepredictcall()].
#' * **The interval's time**: the name `.time` stands for the midpoint of
#'   each interval on the time scale, in any numeric term: a smooth baseline
#'   `~ splines::ns(.time, 3) + ...` in place of `intervals()`, or an effect
#'   that changes with time, `age:.time` or `x:splines::ns(.time, 2)`. The
#'   set-up places the knots of a spline of `.time` at quantiles of the
#'   times at which its rows end.
#' * **Penalised smooths** `s()`, `te()`, `ti()` and `t2()` of mgcv (a
#'   learner with smooths is fitted by engine `"gam"`, whatever the `engine`
#'   of [pch_fit()], which chooses their smoothness on the table); an
#'   interaction with a smooth is written inside it
#'   (`s(age, by = sex)`).
#'
#' `a:b` adds the products of the columns of `a` and `b`, coded as
#' [stats::model.matrix()] codes them, so that a learner has the columns
#' `glm()` would give the same formula on individual person-period rows
#' (with `factor(interval)` for `intervals()`): a factor, `steps()` or
#' `intervals()` in an interaction is coded by contrasts with its first
#' level where the interaction without it is in the model, and by all its
#' levels where it is not (`sex:age` without `sex` gives a slope of age for
#' each sex; for `steps()` the first level is `x < c_1`). Nested terms
#' (`sex/age`) follow the same rule. `intervals():x` lets the effect of `x`
#' change from interval to interval. `intervals()` as a main effect stands
#' for the intercept; without it the learner has an intercept, unless the
#' formula removes it (`- 1` or `+ 0`), in which case the first factor of
#' the formula is coded by all its levels, as in `glm()`.
#'
#' **How numeric covariates are tabulated.** The set-up bins every numeric
#' column that a numeric term or a smooth uses (see `bins` in
#' [pch_setup()]: by default quantile bins over subjects, from 10 bins for
#' small data to 50 for a million subjects and more), and the table
#' carries, for every (fold, cell, interval), the sum of exposure times the
#' covariate. A numeric term is then evaluated at the covariate's
#' exposure-weighted mean over each (cell, interval) of the table: the fit
#' on the table is exactly the fit on individual person-period rows with
#' the covariate replaced by that mean, and the difference to the fit on
#' the raw values (the binning error) shrinks with the square of the bins'
#' width (for a log-linear effect of age, about 0.03 % of the rate ratio
#' per 10 years with 50 bins and 0.1 % with 10: well under 0.5 % at the
#' default bins of any size). The sampling error shrinks with the square
#' root of the number of subjects, so the default bins narrow with its
#' fourth root: the binning error stays the same small fraction of the
#' sampling error, and small data, where the sampling error is large, get a
#' table several times smaller and fits as many times faster. Prediction
#' evaluates every term at each person's own value.
#'
#' **Cut points.** Without `cuts`, the cut points of `steps(x, ncuts)` are
#' type-1 quantiles (the inverse of the empirical distribution function) of
#' the finite values of `x` at probabilities `i / (ncuts + 1)`, repeated
#' values counted once and the minimum never a cut point. In a learner
#' formula they are taken over **subjects** when the set-up is built
#' ([pch_setup()]: one value per subject, its first row), not over
#' person-period rows, and then kept: new data, other chunks and prediction
#' reuse them, as [splines::ns()] keeps its knots. `ncuts` may be any
#' expression (a number, or a variable of the calling environment).
#'
#' **Missing values** of `x` are an error by default (`na = "error"`); with
#' `na = "level"` they form a level of their own, with an indicator column
#' `x=NA`, so that missingness is modelled rather than dropped. A numeric
#' covariate of a numeric term must be finite.
#'
#' @param x A numeric covariate (a column of the data, or an expression of
#'   columns such as `log(bili)`).
#' @param ncuts Number of quantile cut points (probabilities
#'   `i / (ncuts + 1)`); repeated quantiles count once, so there are never
#'   more cut points than distinct values above the minimum (an `ncuts`
#'   above the number of values gives every distinct value but the
#'   minimum).
#' @param cuts Cut points given instead of `ncuts`.
#' @param na `"error"` or `"level"`: what a missing value of `x` means.
#' @return `steps()`: the step count of each value of `x` (the number of cut
#'   points at or below it, `length(cuts) + 1` for a missing value with
#'   `na = "level"`), of class `"tw_steps"`, with the cut points as
#'   attribute `"cuts"`. `intervals()` raises an error outside a learner
#'   formula.
#' @seealso [pch_setup()], [pch_fit()]
#' @examples
#' learners <- list(
#'   baseline = ~ intervals(),
#'   main     = ~ intervals() + steps(age, 4) + sex,
#'   inter    = ~ intervals() + steps(age, 4) + sex + steps(age, 4):sex,
#'   linear   = ~ intervals() + age + sex,
#'   spline   = ~ intervals() + splines::ns(age, 3) + sex,
#'   smooth_t = ~ splines::ns(.time, 3) + age + age:.time
#' )
#' s <- steps(c(1, 5, 2, 8, 9, NA), ncuts = 2, na = "level")
#' attr(s, "cuts")
#' unclass(s)
#' @name learner-terms
NULL

#' @rdname learner-terms
#' @export
steps <- function(x, ncuts = NULL, cuts = NULL, na = c("error", "level")) {
  na <- check_choice(na, c("error", "level"))
  if (!is.numeric(x) || is.object(x))
    tw_abort(sprintf("'x' of steps() must be numeric, not %s.", type_label(x)), class = "data",
             arg = "'x'")
  if (is.null(cuts)) {
    if (is.null(ncuts))
      tw_abort("steps() needs 'ncuts', the number of quantile cut points (or the cut points in 'cuts').",
               class = "model", arg = "'ncuts'")
    ncuts <- check_count(ncuts, min = 1L)
    ok <- x[is.finite(x)]
    if (!length(ok))
      tw_abort("'x' of steps() has no finite value to take cut points from.", class = "data",
               arg = "'x'")
    # + 0: a cut point at zero is +0 whichever of -0 and +0 the data hold
    # there, so that the set-up does not depend on the order of the rows
    cuts <- quantile_cuts(ok, ncuts)
    if (!length(cuts))
      tw_abort(sprintf("steps(): every quantile of 'x' at probabilities i / (%d + 1) falls on its minimum (%s), so there is no cut point; give the cut points (cuts = ), or enter the variable as a factor.",
                       ncuts, format(min(ok))), class = "model", arg = "'x'")
  } else {
    if (!is.null(ncuts))
      tw_abort("steps() takes 'ncuts' or 'cuts', not both.", class = "model", arg = "'cuts'")
    check_number(cuts)
    if (!length(cuts)) tw_abort("'cuts' must hold at least one cut point.", arg = "'cuts'")
    cuts <- sort(unique(as.double(cuts)))
  }
  code <- findInterval(x, cuts)
  if (na == "level") code[is.na(x)] <- length(cuts) + 1L
  structure(code, cuts = cuts, na = na, class = "tw_steps")
}

# The cut points of `ncuts` type-1 quantiles of the finite values `x` (as
# design_numeric() chooses them, without building its columns): the values
# at positions ceiling(i / (ncuts + 1) * K) of the K sorted values, each
# once, above the minimum; + 0 makes a cut point at zero +0 whichever of -0
# and +0 the data hold there. `sorted`: x is already in increasing order.
quantile_cuts <- function(x, ncuts, sorted = FALSE) {
  s <- if (sorted) x else sort(as.double(x), method = "radix")
  K <- length(s)
  if (!K || ncuts < 1) return(numeric())
  # more cut points than values pick every value all the same: sized by the
  # data, not by `ncuts`
  ncuts <- min(ncuts, K)
  cand <- s[ceiling((seq_len(ncuts) / (ncuts + 1)) * K)]
  cuts <- unique(cand)
  cuts[cuts > s[1L]] + 0
}

#' @rdname learner-terms
#' @export
intervals <- function() {
  tw_abort("intervals() marks the baseline term of a learner formula, e.g. ~ intervals() + sex; it is not called on its own.",
           class = "model")
}

# Prediction reuses the cut points found on the set-up's data, whatever
# `ncuts` was: the call is rewritten with them, as splines::ns() does with its
# knots.
#' @importFrom stats makepredictcall
#' @export
makepredictcall.tw_steps <- function(var, call) {
  f <- call[[1L]]
  if (!(identical(f, quote(steps)) || identical(f, quote(tarnwick::steps)))) return(call)
  call <- match.call(steps, call)
  call$ncuts <- NULL
  call$cuts <- attr(var, "cuts")
  call$na <- attr(var, "na")
  call
}

#' @export
`[.tw_steps` <- function(x, i) {
  structure(unclass(x)[i], cuts = attr(x, "cuts"), na = attr(x, "na"), class = "tw_steps")
}

# A learner formula through terms() with the specials intervals() and
# steps(): its variables (every variable but intervals(), as expressions),
# which of them is the baseline, and its terms as sets of variable
# positions.
learner_terms <- function(f, name, call = tw_caller()) {
  tt <- tryCatch(stats::terms(f, specials = c("intervals", "steps", smooth_specials),
                              keep.order = TRUE),
                 error = function(e)
                   tw_abort(sprintf("Learner '%s' is not a valid formula: %s", name,
                                    conditionMessage(e)), class = "model", call = call))
  if (attr(tt, "response") != 0L)
    tw_abort(sprintf("Learner '%s' must be one-sided.", name), class = "model", call = call)
  if (length(attr(tt, "offset")))
    tw_abort(sprintf("Learner '%s' has an offset(); the exposure is the model's only offset.", name),
             class = "model", call = call)
  exprs <- as.list(attr(tt, "variables"))[-1L]
  base <- attr(tt, "specials")$intervals
  for (b in base) if (length(exprs[[b]]) != 1L)
    tw_abort(sprintf("intervals() in learner '%s' takes no arguments.", name), class = "model",
             call = call)
  facs <- attr(tt, "factors")
  terms <- if (length(facs)) lapply(seq_len(ncol(facs)), function(j) which(facs[, j] > 0)) else list()
  labels <- vapply(exprs, deparse_one, "")
  smooth <- sort(unlist(attr(tt, "specials")[smooth_specials], use.names = FALSE))
  for (t in terms) if (length(t) > 1L && any(t %in% smooth))
    tw_abort(sprintf("Learner '%s' has an interaction with a penalised smooth (%s); write it inside the smooth, e.g. s(x, by = f).",
                     name, labels[intersect(t, smooth)[1L]]), class = "model", call = call)
  list(terms = tt, exprs = exprs, labels = labels, base = base,
       term_labels = attr(tt, "term.labels"),
       steps = attr(tt, "specials")$steps, smooth = smooth, term_vars = terms,
       intercept = attr(tt, "intercept") == 1L)
}

# Penalised smooths of mgcv, fitted by engine "gam".
smooth_specials <- c("s", "te", "ti", "t2")

# The name under which a learner term sees the time of its interval (the
# midpoint of the interval on the time scale).
time_name <- ".time"

deparse_one <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = "")

# A key for a variable's evaluated expression that tells apart any two
# expressions that encode differently (cut points at full precision).
var_key <- function(e) {
  paste(deparse(e, width.cutoff = 500L,
                control = c("keepNA", "keepInteger", "niceNames", "showAttributes", "digits17")),
        collapse = "")
}

# The environment a formula needs, and nothing more: the values of the
# names it uses that live in the frames between its environment and the
# top-level environment (the global environment or a namespace), copied into
# a small environment whose parent is that top level. Names that are columns
# of the data are left out (the data take precedence when the formula is
# evaluated). A formula made at top level gets an empty one in front of
# its own (which is serialised by reference), holding the package's terms.
slim_env <- function(exprs, env, skip = character()) {
  if (is.null(env)) env <- globalenv()
  top <- topenv(env)
  out <- new.env(parent = top)
  # the package's terms and survival's Surv(), found whether or not the
  # packages are attached (a batch job calling tarnwick::pch_tabulate()):
  # behind the data and the formula's own values, before the search path
  list2env(package_terms(), out)
  if (identical(env, top)) return(out)
  nms <- setdiff(unique(unlist(lapply(exprs, all.names), use.names = FALSE)), skip)
  for (nm in nms) {
    e <- env
    while (!identical(e, top) && !identical(e, emptyenv())) {
      if (exists(nm, envir = e, inherits = FALSE)) {
        assign(nm, get(nm, envir = e, inherits = FALSE), envir = out)
        break
      }
      e <- parent.env(e)
    }
  }
  out
}

package_terms <- function() list(steps = steps, intervals = intervals, Surv = survival::Surv)

slim_formula <- function(f, skip = character()) {
  environment(f) <- slim_env(list(f), environment(f), skip)
  f
}
