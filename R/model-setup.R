#' Model set-up: response, learners, grid and encoding
#'
#' Fixes everything that must be known before events and exposure are
#' tabulated: the response, the causes, the interval breaks, the cut points
#' of every [steps()] term, the levels of every factor, the folds (number and
#' seed) and the learners. A set-up can be built on a sample and then
#' applied unchanged to other data, for example chunk by chunk
#' ([pch_tabulate()], [tw_table_combine()]).
#'
#' **Response.** `Surv(time, event)` for right-censored follow-up, or
#' `Surv(start, stop, event)` (counting-process form) for delayed entry and
#' time-varying covariates, with several rows per subject: a row contributes
#' the exposure from `start` to `stop` in each interval and its event, if
#' any, at `stop`. The event is 0/1 or logical (one cause, named `"event"`),
#' or a factor whose first level is censoring and whose other levels are the
#' competing causes (as in [survival::Surv()]).
#'
#' **Learners** go through R's model machinery: [stats::terms()] with the
#' specials [intervals()] and [steps()], and [stats::model.frame()] for the
#' response and the variables. Each learner keeps its terms, and its design
#' columns are identified by position and by the term they belong to
#' (`assign`), never by their printed labels.
#'
#' **Cut points** of `steps(x, ncuts)` are type-1 quantiles of `x` at
#' probabilities `i / (ncuts + 1)`, repeated values counted once, taken over
#' **subjects** (one value per subject: with `id`, the subject's first row)
#' rather than over person-period rows, which would weight subjects by their
#' follow-up. Set `cut_weights = "rows"` to take them over the rows of
#' `data` instead, or give them as `steps(x, cuts = )` (or in `cuts`). The
#' set-up keeps them, through [stats::makepredictcall()], for every later
#' use. Factor levels are kept as [stats::.getXlevels()] keeps them
#' (element `xlevels`).
#'
#' **Numeric covariates** of numeric terms (`age`, `log(age)`,
#' `splines::ns(age, 4)`) and of smooths are tabulated by bins (`bins`),
#' the table carrying their exposure-weighted sums; see [learner-terms].
#'
#' **Reserved name.** `.time` stands for the time of each interval in
#' learner terms, so a column of `data` named `.time` is refused.
#'
#' **Terms must be finite** on the data: a numeric term such as `log(x)` or
#' `sqrt(x)` is evaluated on the raw values of its covariates (not only at
#' the bin means it is fitted at), and a value that is not finite is an
#' error of class `tarnwick_error_data` naming the term and the row.
#'
#' **Missing covariates** are refused: a row with a missing value of a
#' learner variable raises an error of class `tarnwick_error_data`. Give
#' them a level of their own with `steps(x, ncuts, na = "level")`, or, for a
#' factor, with [addNA()].
#'
#' **Environments.** A set-up keeps, of its formulas' environments, only the
#' values their expressions use (such as `k` in `steps(age, k)`), so that it
#' stays small when it is saved or sent to parallel workers.
#'
#' @param formula `Surv(time, event) ~ 1` or `Surv(start, stop, event) ~ 1`.
#'   A right-hand side other than `1` is taken as one more learner, named
#'   `"formula"`.
#' @param data A data frame holding the response, the learners' variables and
#'   `id`.
#' @param learners A named list of one-sided formulas built from
#'   [intervals()], [steps()], factors and their interactions, such as
#'   `~ intervals() + steps(age, 5) + sex`. Unnamed learners are named after
#'   their formula.
#' @param breaks Interval breaks `b0 < ... < bK`, `b0 >= 0` at or below every
#'   entry (0 for right-censored follow-up; for example age 50 on the age
#'   scale); by default proposed by
#'   [pch_breaks()] from `data` (arguments in `...`). Follow-up must not go
#'   beyond the last break.
#' @param cuts Optional named list of cut points: `cuts$age` replaces the
#'   quantile cut points of every `steps(age, .)` term (the same as writing
#'   `steps(age, cuts = )` in the learners). A name that is not the `x` of a
#'   `steps()` term is an error.
#' @param nfold Number of cross-validation folds.
#' @param seed Seed of the fold hash ([pch_folds()]).
#' @param id Name of the column of `data` identifying subjects (needed when a
#'   subject has several rows). Without it, each row is a subject and its row
#'   number is its id, so folds then depend on the row order.
#' @param cut_weights `"subjects"` (default) or `"rows"`: over what the
#'   quantile cut points are taken.
#' @param censor_at Optional horizon on the time scale: administrative
#'   censoring there. Follow-up beyond it is censored at it (stop at
#'   `censor_at`, no event) and rows that start at or after it are dropped,
#'   for the set-up (cut points, levels and the proposed grid, which then ends
#'   at or before it) and for every table made with it ([pch_tabulate()],
#'   [pch_tabulate_chunks()]). Must be above the start of the grid.
#' @param bins How the numeric covariates of numeric terms and smooths
#'   (such as `age` in `age`, `log(age)`, `splines::ns(age, 4)` or `s(age)`)
#'   are binned for the table: a count B of quantile bins over subjects for
#'   each of them (the cut points of `steps(x, B - 1)`, or every distinct
#'   value when there are at most B), or a named list giving, by covariate,
#'   a bin width (one number: bins between its multiples, e.g.
#'   `list(age = 1)`) or the bin edges (several numbers). By default
#'   (`NULL`), and for the covariates a list does not name, B grows with the
#'   number of subjects n as \eqn{50 (n / 10^6)^{1/4}}, rounded, between 10
#'   and 50: 16 bins for 10^4 subjects, 28 for 10^5, 50 from 10^6 (see
#'   [learner-terms] for why). A name that is no numeric covariate of a
#'   numeric term or smooth (a misspelt name, a factor) is an error. Values
#'   outside the set-up's range fall in the outer bins. Finer bins make the binning error smaller and the table
#'   larger; see [learner-terms].
#' @param min_events,n_breaks `min_events` and `n` of [pch_breaks()], which
#'   proposes the breaks when `breaks` is `NULL` (giving them with `breaks`
#'   is an error).
#' @param ... Must be empty: a misspelt argument is an error.
#' @return An object of class `"tw_setup"`: a list with the `call`, the
#'   `response`, the `learners` (formulas) and their parsed formulas `parsed` (terms, variables
#'   and term structure), the encoded variables `vars`, `xlevels`, the
#'   `breaks`, `nfold`, `seed`, `id`, `cut_weights` and `censor_at`.
#' @seealso [pch_tabulate()], [pch_fit()], [pch_breaks()], [pch_folds()];
#'   [pch_setup_chunks()] for the set-up of data held in chunks.
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' pbc0$years <- pbc0$time / 365.25
#' setup <- pch_setup(survival::Surv(years, cause) ~ 1, pbc0,
#'                  learners = list(base = ~ intervals(),
#'                                  bili = ~ intervals() + steps(bili, 4) + edema),
#'                  min_events = 5)
#' setup
#' # delayed entry: follow-up observed from 'entry' on
#' pbc0$entry <- pmin(pbc0$years / 2, 1)
#' setup2 <- pch_setup(survival::Surv(entry, years, cause) ~ 1, pbc0,
#'                   learners = list(base = ~ intervals()), breaks = 0:14)
#' @export
pch_setup <- function(formula, data, learners, breaks = NULL, cuts = NULL,
                      nfold = 10L, seed = 1L, id = NULL,
                      cut_weights = c("subjects", "rows"), censor_at = NULL, bins = NULL,
                      min_events = 10L, n_breaks = 30L, ...) {
  call <- sys.call()
  check_dots_empty()
  check_required(c("formula", "data"))
  if (!inherits(formula, "formula") || length(formula) != 3L)
    tw_abort("'formula' must be a two-sided formula such as Surv(time, event) ~ 1.", arg = "'formula'")
  check_data_frame(data)
  check_reserved_names(names(data), call)
  nfold <- check_count(nfold, min = 2L)
  seed <- check_whole(seed, len = 1L)
  cut_weights <- check_choice(cut_weights, c("subjects", "rows"))
  if (!is.null(id)) {
    check_string(id)
    if (!id %in% names(data)) tw_abort(sprintf("'id' names no column of 'data' (\"%s\").", id), arg = "'id'")
  }
  if (!is.null(cuts) && (!is.list(cuts) || is.null(names(cuts)) || any(names(cuts) == "")))
    tw_abort("'cuts' must be a named list of cut points, e.g. list(age = c(50, 60)).", arg = "'cuts'")
  set <- c("min_events", "n_breaks")[c(!missing(min_events), !missing(n_breaks))]
  min_events <- check_count(min_events, min = 1L)
  n_breaks <- check_count(n_breaks, min = 1L)
  if (!is.null(breaks) && length(set))
    tw_abort(sprintf("%s set(s) how pch_breaks() proposes breaks; it is not used when 'breaks' is given.",
                     paste0("'", set, "'", collapse = ", ")), arg = sprintf("'%s'", set[1L]))

  env <- environment(formula)
  learners <- collect_learners(formula, if (missing(learners)) list() else learners)

  resp <- list(lhs = formula[[2L]], env = slim_env(list(formula[[2L]]), env, names(data)))
  y <- eval_response(resp, data)
  if (!is.null(censor_at)) {
    censor_at <- check_censor_at(censor_at, breaks)
    cz <- censor_follow_up(y, censor_at)
    y <- cz$y
    if (!is.null(cz$keep)) data <- data[cz$keep, , drop = FALSE]
  }
  check_follow_up(y, if (!is.null(id)) data[[id]])
  resp$causes <- y$causes
  resp$counting <- y$counting
  if (!length(resp$causes) || !any(y$code > 0))
    tw_abort("The event of 'formula' must have at least one cause, with at least one event in 'data'.",
             class = "data")
  if (is.null(breaks)) {
    breaks <- breaks_from_events(y$stop, y$code, min_events, n_breaks,
                                 origin = if (y$counting) min(y$start) else 0)
  } else {
    breaks <- check_breaks(breaks, origin = "any")
    check_entry(y$start, breaks)
    if (length(y$stop) && max(y$stop) > breaks[length(breaks)])
      tw_abort(sprintf("Follow-up goes beyond the last break (%s): 'breaks' must cover %s.",
                       format(breaks[length(breaks)]), format(max(y$stop))), class = "data")
  }
  ids <- if (is.null(id)) NULL else data[[id]]
  first <- if (is.null(ids) || cut_weights == "rows") NULL else which(!duplicated(ids))
  if (length(first) == nrow(data)) first <- NULL   # one row per subject

  bins <- check_bins(bins, default_bins(if (is.null(ids)) nrow(data) else sum(!duplicated(ids))))
  enc <- encode_learners(learners, names(data), nfold, call, function(f, nm)
    learner_vars(f, nm, data, first, cuts, y$stop, call = call),
    function(cov) covariate_var(cov, data, first, bins, call))
  check_named_args(enc$vars, enc$learners, list(cuts = cuts, bins = if (is.list(bins)) bins), call)
  new_setup(call, resp, enc, breaks, nfold, seed, id, cut_weights, censor_at)
}

# Every learner with its environment slimmed and its variables encoded by
# `encode(formula, name)`; the variables of all learners, each once by key,
# their numbers of levels (refused when the cells are too many to key
# exactly) and the factor levels by variable.
encode_learners <- function(learners, data_names, nfold, call, encode, covariate) {
  vars <- list()
  parsed <- list()
  # one record per state (cut points, levels, knots), keyed by the first
  # label that had it; another state under a taken label gets a number
  add <- function(v) {
    st <- term_state(v)
    for (k in names(vars)) if (identical(term_state(vars[[k]]), st)) return(k)
    key <- v$key
    i <- 1L
    while (!is.null(vars[[key]])) {
      i <- i + 1L
      key <- sprintf("%s (%d)", v$key, i)
    }
    v$key <- key
    vars[[key]] <<- v
    key
  }
  for (nm in names(learners)) {
    f <- slim_formula(learners[[nm]], data_names)
    learners[[nm]] <- f
    enc <- encode(f, nm)
    keys <- character(length(enc$parsed$labels))
    covs <- character()
    for (i in seq_along(enc$vars)) {
      v <- enc$vars[[i]]
      if (is.null(v)) next
      keys[i] <- add(v)
      covs <- union(covs, setdiff(v$covs, time_name))
    }
    # the covariates of numeric terms and smooths, tabulated by their
    # bins (numeric) or levels (any other column)
    ckeys <- vapply(covs, function(cov) add(covariate(cov)), "")
    keys[enc$parsed$base] <- NA_character_
    enc$parsed$keys <- keys
    enc$parsed$covariates <- stats::setNames(ckeys, covs)
    coded <- vapply(seq_along(keys), function(i)
      if (i %in% enc$parsed$base) TRUE else if (is.na(keys[i]) || keys[i] == "") FALSE
      else term_coded(vars[[keys[i]]]), NA)
    enc$parsed[c("full", "intercept_column")] <- learner_coding(enc$parsed, coded)
    if (!enc$parsed$intercept_column && !length(enc$parsed$term_vars))
      tw_abort(sprintf("Learner '%s' has no terms and no intercept: it has nothing to fit.", nm),
               class = "model", call = call)
    enc$parsed$terms <- NULL   # the terms object lives beside the parsed formula below
    parsed[[nm]] <- c(enc$parsed, list(terms = enc$terms))
  }
  radix <- vapply(vars, function(v) as.double(v$nlev), 1)
  ncell <- prod(radix)
  if (ncell * nfold > 2^52)
    tw_abort(sprintf("The learners' variables make %.3g covariate cells, too many to key exactly; use fewer cut points or levels.",
                     ncell), class = "model", call = call)
  xlevels <- list()
  for (v in vars) {
    lev <- term_levels_of(v, v$label)
    if (!is.null(lev)) xlevels[[v$label]] <- lev
  }
  list(learners = learners, parsed = parsed, vars = vars, radix = radix, xlevels = xlevels)
}

new_setup <- function(call, resp, enc, breaks, nfold, seed, id, cut_weights, censor_at) {
  structure(list(call = stored_call(call), response = resp, learners = enc$learners,
                 parsed = enc$parsed, vars = enc$vars, xlevels = enc$xlevels, radix = enc$radix,
                 breaks = as.double(breaks), nfold = nfold, seed = seed, id = id,
                 cut_weights = cut_weights, censor_at = censor_at),
            class = "tw_setup")
}

# The learners of a set-up: the list given (a formula alone counts as one)
# and the right-hand side of `formula` when it is not 1, named.
collect_learners <- function(formula, learners, call = tw_caller()) {
  rhs <- formula[[3L]]
  if (!is.list(learners) || inherits(learners, "formula")) learners <- list(learners)
  if (!identical(rhs, 1) && !identical(rhs, 1L))
    learners <- c(learners, list(formula = stats::as.formula(call("~", rhs), environment(formula))))
  if (!length(learners))
    tw_abort("'learners' must hold at least one learner formula, e.g. list(base = ~ intervals()).",
             call = call, arg = "'learners'")
  name_learners(learners, call = call)
}

name_learners <- function(learners, call = tw_caller()) {
  nm <- names(learners)
  if (is.null(nm)) nm <- rep("", length(learners))
  for (i in seq_along(learners)) {
    f <- learners[[i]]
    if (!inherits(f, "formula") || length(f) != 2L)
      tw_abort(sprintf("Learner %d must be a one-sided formula such as ~ intervals() + sex.", i),
               call = call, arg = "'learners'")
    if (nm[i] == "") nm[i] <- deparse_one(f[[2L]])
  }
  if (anyDuplicated(nm)) tw_abort("Learner names must be unique.", call = call, arg = "'learners'")
  names(learners) <- nm
  learners
}

# The variables of one learner, evaluated through model.frame(): on the
# subjects' first rows (`first`), which fixes the cut points of its steps()
# terms in the terms' "predvars", then on all rows, which gives the factor
# levels. Returns the learner's parsed formula, its terms (with "predvars") and one
# encoded variable per variable of the formula (NULL for intervals()).
learner_vars <- function(f, name, data, first, cuts, time, call) {
  vt <- variable_terms(f, name, cuts, call)
  parsed <- vt$parsed
  exprs <- vt$exprs
  env <- vt$env
  keep <- vt$keep
  out <- vector("list", length(exprs))
  for (i in parsed$smooth) out[[i]] <- smooth_term(exprs[[i]], parsed$labels[i], env, names(data))
  if (!length(keep)) return(list(parsed = parsed, terms = parsed$terms, vars = out))
  tt <- vt$terms
  # a term of the interval's time sees, on the set-up's rows, the times at
  # which they end (where a spline of time places its knots)
  if (time_name %in% all.vars(tt)) data[[time_name]] <- time
  sub <- if (is.null(first)) data else data[first, , drop = FALSE]
  mf <- learner_frame(tt, sub, name, call)
  tt <- attr(mf, "terms")
  if (!is.null(first)) mf <- learner_frame(tt, data, name, call)
  pv <- as.list(attr(tt, "predvars"))[-1L]
  for (j in seq_along(keep)) {
    i <- keep[j]
    out[[i]] <- encoded_var(mf[[j]], pv[[j]], parsed$labels[i], exprs[[i]], env, name, call,
                            names(data))
  }
  # R's warnings of the evaluation, once the terms' values have been checked
  # in the terms' words, as the package's warnings with the user's call
  warn_held(attr(mf, "held"), sprintf("Evaluating the terms of learner '%s' in 'data'", name), call)
  list(parsed = parsed, terms = tt, vars = out)
}

# A learner's variables other than intervals(), as terms of their own
# (`terms`, NULL without variables), the cut points given in `cuts` written
# into its steps() terms; `keep` are their positions among the variables.
variable_terms <- function(f, name, cuts, call) {
  parsed <- learner_terms(f, name, call = call)
  exprs <- parsed$exprs
  env <- environment(f)
  keep <- setdiff(seq_along(exprs), c(parsed$base, parsed$smooth))
  for (i in intersect(parsed$steps, keep)) exprs[[i]] <- given_cuts(exprs[[i]], cuts, name, call)
  tt <- if (length(keep))
    stats::terms(stats::as.formula(call("~", Reduce(function(a, b) call("+", a, b), exprs[keep])),
                                   env))
  list(parsed = parsed, exprs = exprs, env = env, keep = keep, terms = tt)
}

# A steps() call with the cut points of `cuts` (keyed by the deparsed
# variable), when it names them.
given_cuts <- function(e, cuts, learner, call) {
  if (is.null(cuts)) return(e)
  e <- match.call(steps, e)
  cp <- cuts[[deparse_one(e$x)]]
  if (is.null(cp)) return(e)
  check_number(cp, arg = sprintf("'cuts$%s'", deparse_one(e$x)), call = call)
  e$ncuts <- NULL
  e$cuts <- sort(unique(as.double(cp)))
  e
}

learner_frame <- function(tt, data, learner, call) {
  held <- list()
  mf <- tryCatch(withCallingHandlers(stats::model.frame(tt, data, na.action = stats::na.pass),
                                     warning = function(w) {
                                       held[[length(held) + 1L]] <<- w
                                       invokeRestart("muffleWarning")
                                     }),
                 error = function(e) {
                   if (inherits(e, "tarnwick_error")) rethrow(e, call)
                   bad <- failing_variable(tt, data)
                   # what R warned on the way belongs to the error: the
                   # evaluation stops here, so no warning would reach the user
                   tw_abort(sprintf("%s of learner '%s' cannot be evaluated in 'data': %s%s",
                                    if (is.null(bad$term)) "The variables" else paste("Term", bad$term),
                                    learner, conditionMessage(e),
                                    held_note(c(vapply(held, conditionMessage, ""), bad$warnings))),
                            class = "data", call = call)
                 })
  attr(mf, "held") <- held
  mf
}

# The first variable of terms `tt` that fails on `data` (`term`, deparsed;
# NULL if each succeeds alone), and the messages of the warnings R gave on
# the way (`warnings`), which the error that follows reports. Run only after
# model.frame() has failed, to name the term in that error.
failing_variable <- function(tt, data) {
  warned <- character()
  for (e in as.list(attr(tt, "variables"))[-1L]) {
    ok <- tryCatch({
      withCallingHandlers(eval(e, data, environment(tt)), warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
      TRUE
    }, error = function(err) FALSE)
    if (!ok) return(list(term = deparse_one(e), warnings = warned))
  }
  list(term = NULL, warnings = warned)
}

# What the set-up keeps of one variable, by the kind its values on the
# set-up's data show: a steps() variable, a numeric term or a factor.
encoded_var <- function(x, expr, label, orig, env, learner, call, data_names = character()) {
  if (inherits(x, "tw_steps")) return(steps_term(x, expr, label, orig, env, call))
  if (is.numeric(x) && !is.factor(x))
    return(numeric_term(x, expr, label, orig, env, learner, call, data_names))
  factor_term(x, expr, label, env, call)
}

# What the set-up keeps of a covariate of numeric terms or smooths: a
# numeric column is binned (edges, from bin_edges() over the subjects), any
# other column is encoded by its levels as a factor term would be.
covariate_var <- function(cov, data, first, bins, call) {
  x <- data[[cov]]
  if (!is.numeric(x) || is.object(x)) return(factor_term(x, as.name(cov), cov, globalenv(), call))
  check_covariate(x, cov, call)
  binned_term(cov, bin_edges(if (is.null(first)) x else x[first], bin_rule(bins, cov), cov, call))
}

# Edges of the bins of a numeric covariate (its values over subjects `x`):
# with a count B, every distinct value but the smallest when there are at
# most B of them (the bins are then the values themselves), else the cut
# points of steps(x, B - 1) (type-1 quantiles at i / B, repeated values
# once); with a width w, its multiples inside the range; or the edges given.
# A value v falls in bin findInterval(v, edges): values outside the range of
# the set-up's data join the outer bins.
bin_edges <- function(x, rule, cov, call) {
  if (rule$type == "edges") return(rule$value)
  if (rule$type == "width") {
    w <- rule$value
    lo <- floor(min(x) / w)
    hi <- floor(max(x) / w)
    if (hi - lo > 1e4)
      tw_abort(sprintf("Bins of width %s make more than 10,000 bins of %s; give a larger width.",
                       format(w), cov), class = "model", call = call, arg = "'bins'")
    return(if (hi > lo) ((lo + 1):hi) * w + 0 else numeric())
  }
  s <- sort(as.double(x), method = "radix")
  u <- s[c(TRUE, s[-1L] != s[-length(s)])]
  if (length(u) <= rule$value) return(u[-1L] + 0)
  quantile_cuts(s, rule$value - 1L, sorted = TRUE)
}

# How the set-up bins one covariate, from its argument `bins`.
bin_rule <- function(bins, cov) {
  if (!is.list(bins)) return(list(type = "count", value = bins))
  b <- bins[[cov]]
  if (is.null(b)) return(list(type = "count", value = attr(bins, "default")))
  list(type = if (length(b) == 1L) "width" else "edges", value = b)
}

# The number of quantile bins of a numeric covariate by default, for n
# subjects. The binning error of a fit (the difference to the fit on the raw
# values) shrinks with the square of the bins' width, the sampling error
# with the square root of n: bins that narrow with the fourth root of n keep
# the one the same small fraction of the other. 50 bins for a million
# subjects, 28 for 10^5, 16 for 10^4, and never fewer than 10 (at 10 bins
# the binning error of a log-linear effect of age is still about a tenth of
# a percent of its rate ratio per 10 years). Fewer bins make a smaller table:
# with 50 bins, the table of 10^4 subjects had half as many (cell,
# interval) rows as there were person-period rows, and every fit on it paid
# for them.
default_bins <- function(n) as.integer(min(50, max(10, round(50 * (n / 1e6)^0.25))))

check_bins <- function(bins, default = 50L, call = tw_caller()) {
  if (is.null(bins)) return(default)
  if (is.list(bins)) {
    if (length(bins) && (is.null(names(bins)) || any(names(bins) == "") || anyDuplicated(names(bins))))
      tw_abort("'bins' must be a count, or a named list of bin widths or edges by covariate, e.g. list(age = 1).",
               call = call, arg = "'bins'")
    for (nm in names(bins)) {
      b <- bins[[nm]]
      a <- sprintf("'bins$%s'", nm)
      check_number(b, arg = a, call = call)
      if (length(b) == 1L && !(b > 0))
        tw_abort(sprintf("%s, a bin width, must be above 0.", a), call = call, arg = a)
      if (length(b) > 1L) bins[[nm]] <- sort(unique(as.double(b)))
    }
    attr(bins, "default") <- default
    return(bins)
  }
  check_count(bins, min = 2L, call = call)
}

# The response in data: start (0 without delayed entry), stop, code (0 =
# censored, j = cause j), the cause names and whether it is in
# counting-process form. Read through model.frame() and Surv(); with `fast`
# (a chunk being tabulated), a plain call to survival's Surv() is first read
# on its evaluated arguments by surv_vectors() (`start` then NULL for
# right-censored follow-up), and whatever that reading cannot vouch for goes
# through model.frame() as before.
eval_response <- function(resp, data, fast = FALSE, call = tw_caller()) {
  # an error or a warning (Surv() warns about invalid times and makes them
  # NA) is the user's response failing; messages pass through
  invalid <- function(e) invalid_response(e, resp, data, call = call)
  if (!nrow(data) && !is.null(resp$causes))
    # an empty chunk: Surv() of zero rows cannot tell its coding (it warns
    # on max() of nothing), and there is nothing to read
    return(list(start = numeric(), stop = numeric(), code = integer(), causes = resp$causes,
                counting = resp$counting))
  if (fast) {
    y <- surv_vectors(resp, data)
    if (!is.null(y)) return(y)
  }
  f <- stats::as.formula(call("~", resp$lhs, 1), resp$env)
  y <- tryCatch(stats::model.response(stats::model.frame(f, data, na.action = stats::na.pass)),
                error = invalid, warning = invalid)
  if (!inherits(y, "Surv"))
    tw_abort("The response of 'formula' must be a survival::Surv() object.", call = call,
             arg = "'formula'")
  surv_outcome(y, counting = TRUE, single = "event", arg = "'formula'", call = call)
}

# The variables (keys) the given learners use.
learner_keys <- function(setup, learners) {
  keys <- unlist(lapply(setup$parsed[learners], function(p) c(p$keys, p$covariates)),
                 use.names = FALSE)
  unique(keys[!is.na(keys)])
}

#' @export
print.tw_setup <- function(x, digits = NULL, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  br <- x$breaks
  cat("<tw_setup> piecewise-constant hazards\n")
  cat(sprintf("  response: %s%s\n", deparse_one(x$response$lhs),
              if (x$response$counting) " (counting process)" else ""))
  cat(sprintf("  causes:   %s\n", paste(x$response$causes, collapse = ", ")))
  cat(sprintf("  grid:     %d intervals on [%s, %s]: %s\n", length(br) - 1L,
              format(br[1L], digits = digits), format(max(br), digits = digits),
              truncated(distinct_format(br), 8L)))
  if (!is.null(x$censor_at))
    cat(sprintf("  censored: at %s (administrative censoring)\n", format(x$censor_at, digits = digits)))
  cat(sprintf("  folds:    %d (seed %d)%s\n", x$nfold, x$seed,
              if (is.null(x$id)) ", each row a subject" else sprintf(", subjects by '%s'", x$id)))
  cat("  learners:\n")
  for (nm in names(x$learners))
    cat(sprintf("    %-12s %s\n", nm, deparse_one(x$learners[[nm]])))
  if (length(x$vars)) {
    cat("  encoding:\n")
    # numeric terms and smooths show in the learners; their covariates here
    for (v in x$vars) {
      what <- term_describe(v)
      if (!is.null(what)) cat(sprintf("    %-20s %s\n", v$label, what))
    }
  }
  invisible(x)
}

# A horizon above the start of the grid (0, or the first of the breaks).
check_censor_at <- function(censor_at, breaks = NULL, call = tw_caller()) {
  check_number(censor_at, len = 1L, arg = "'censor_at'", call = call)
  origin <- if (is.numeric(breaks) && length(breaks) && is.finite(breaks[1L])) breaks[1L] else 0
  if (!(censor_at > origin))
    tw_abort(sprintf("'censor_at' must be above the start of the grid (%s); found %s.",
                     format(origin), format(censor_at)), call = call, arg = "'censor_at'")
  as.double(censor_at)
}

# The response censored at h: a row that stops beyond h stops at h without
# its event, a row that starts at or after h is dropped (`keep`, NULL when
# every row is kept).
censor_follow_up <- function(y, h) {
  over <- y$stop > h
  if (any(over)) {
    y$stop[over] <- h
    y$code[over] <- 0L
  }
  keep <- y$start < h
  if (all(keep)) return(list(y = y, keep = NULL))
  y$start <- y$start[keep]
  y$stop <- y$stop[keep]
  y$code <- y$code[keep]
  list(y = y, keep = keep)
}
