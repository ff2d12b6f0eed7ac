#' Terms of a learner formula
#'
#' `intervals()` stands for the baseline: one rate per interval of the grid.
#' `steps(x, ncuts)` enters a continuous covariate through the step columns
#' \eqn{x \ge c_k} at `ncuts` quantile cut points \eqn{c_k}, taken over
#' subjects when the set-up is built ([pch_setup()]). Any other
#' variable of a learner formula (a factor, a character or logical vector, or
#' an expression such as `factor(stage)`) enters by its levels, the first
#' level being the reference; a numeric variable entered this way may have at
#' most 20 distinct values (a continuous one belongs in `steps()`). `a:b` adds the products of the non-reference
#' columns of `a` and `b` (include the main effects for the usual hierarchical
#' model); `intervals():x` lets the effect of `x` change from interval to
#' interval.
#'
#' Continuous covariates enter only through their step columns: every learner
#' is then constant on cells of encoded covariate values, which is what makes
#' fitting on events and exposure summed by cell and interval exact.
#'
#' These functions only mark terms inside a learner formula; called anywhere
#' else they raise an error.
#'
#' @param x A numeric covariate (a column of the data, or an expression of
#'   columns such as `log(bili)`).
#' @param ncuts Number of quantile cut points (probabilities
#'   `i / (ncuts + 1)`); repeated quantiles count once.
#' @return No value: both raise an error outside a learner formula.
#' @seealso [pch_setup()], [pch_fit()]
#' @examples
#' learners <- list(
#'   baseline = ~ intervals(),
#'   main     = ~ intervals() + steps(age, 4) + sex,
#'   inter    = ~ intervals() + steps(age, 4) + sex + steps(age, 4):sex
#' )
#' try(steps(1:10, 3))
#' @name learner-terms
NULL

#' @rdname learner-terms
#' @export
steps <- function(x, ncuts) {
  tw_abort("steps() marks a term of a learner formula, e.g. ~ intervals() + steps(age, 5); it is not called on its own.",
           class = "model")
}

#' @rdname learner-terms
#' @export
intervals <- function() {
  tw_abort("intervals() marks the baseline term of a learner formula, e.g. ~ intervals() + sex; it is not called on its own.",
           class = "model")
}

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
#' **Cut points** of `steps(x, ncuts)` are the quantiles of `x` at
#' probabilities `i / (ncuts + 1)`, repeated values counted once, taken over
#' **subjects** (one value per subject: with `id`, the subject's first row)
#' rather than over person-period rows, which would weight subjects by their
#' follow-up. Set `cut_weights = "rows"` to take them over the rows of
#' `data` instead, or give them in `cuts`.
#'
#' **Missing covariates** are refused: a row with a missing value of a
#' learner variable raises an error of class `tarnwick_error_data`. Encode
#' missingness as a level of a factor (e.g. `addNA()`) to model it.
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
#' @param breaks Interval breaks `0 = b0 < ... < bK`; by default proposed by
#'   [pch_breaks()] from `data` (arguments in `...`). Follow-up must not go
#'   beyond the last break.
#' @param cuts Optional named list of cut points: `cuts$age` replaces the
#'   quantile cut points of every `steps(age, .)` term.
#' @param nfold Number of cross-validation folds.
#' @param seed Seed of the fold hash ([pch_folds()]).
#' @param id Name of the column of `data` identifying subjects (needed when a
#'   subject has several rows). Without it, each row is a subject and its row
#'   number is its id, so folds then depend on the row order.
#' @param cut_weights `"subjects"` (default) or `"rows"`: over what the
#'   quantile cut points are taken.
#' @param ... Passed to [pch_breaks()] when `breaks` is `NULL`.
#' @return An object of class `"tw_setup"`.
#' @seealso [pch_tabulate()], [pch_fit()], [pch_breaks()], [pch_folds()]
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
                     cut_weights = c("subjects", "rows"), ...) {
  call <- sys.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    tw_abort("'formula' must be a two-sided formula such as Surv(time, event) ~ 1.")
  if (!is.data.frame(data)) tw_abort(sprintf("'data' must be a data frame, not %s.", type_label(data)))
  nfold <- check_count(nfold, min = 2L)
  seed <- check_whole(seed, len = 1L)
  cut_weights <- check_choice(cut_weights, c("subjects", "rows"))
  if (!is.null(id)) {
    check_string(id)
    if (!id %in% names(data)) tw_abort(sprintf("'id' names no column of 'data' (\"%s\").", id))
  }
  if (!is.null(cuts) && (!is.list(cuts) || is.null(names(cuts)) || any(names(cuts) == "")))
    tw_abort("'cuts' must be a named list of cut points, e.g. list(age = c(50, 60)).")
  env <- environment(formula)
  rhs <- formula[[3L]]
  if (missing(learners)) learners <- list()
  if (!is.list(learners) || inherits(learners, "formula")) learners <- list(learners)
  if (!identical(rhs, 1) && !identical(rhs, 1L))
    learners <- c(learners, list(formula = stats::as.formula(call("~", rhs), env)))
  if (!length(learners))
    tw_abort("'learners' must hold at least one learner formula, e.g. list(base = ~ intervals()).")
  learners <- name_learners(learners)

  resp <- list(lhs = formula[[2L]], env = env)
  y <- eval_response(resp, data)
  resp$causes <- y$causes
  resp$counting <- y$counting
  if (!length(resp$causes) || !any(y$event > 0))
    tw_abort("The event of 'formula' must have at least one cause, with at least one event in 'data'.",
             class = "data")
  if (is.null(breaks)) {
    breaks <- pch_breaks(y$stop, y$event, ...)
  } else {
    check_breaks_arg(breaks)
    if (max(y$stop) > breaks[length(breaks)])
      tw_abort(sprintf("Follow-up goes beyond the last break (%s): 'breaks' must cover %s.",
                       format(breaks[length(breaks)]), format(max(y$stop))), class = "data")
  }
  ids <- if (is.null(id)) NULL else data[[id]]
  first <- if (is.null(ids) || cut_weights == "rows") seq_len(nrow(data)) else which(!duplicated(ids))

  # every variable of every learner, once; each learner as terms over them
  vars <- list()
  parsed <- lapply(names(learners), function(nm) {
    p <- parse_learner(learners[[nm]], nm, call = call)
    for (v in p$vars) if (is.null(vars[[v$key]])) vars[[v$key]] <<- v
    p$terms
  })
  names(parsed) <- names(learners)
  for (k in names(vars)) {
    v <- vars[[k]]
    x <- eval_var(v, data, env)
    if (v$type == "steps") {
      if (!is.numeric(x))
        tw_abort(sprintf("%s in a learner must be numeric; %s is %s.", k, deparse1(v$expr),
                         type_label(x)), class = "data")
      if (!is.null(cuts[[v$name]])) {
        cp <- cuts[[v$name]]
        check_number(cp, arg = sprintf("'cuts$%s'", v$name))
        cp <- sort(unique(cp))
      } else {
        xs <- x[first]
        cp <- .mk_main_numeric_cpp(as.double(xs[is.finite(xs)]), v$ncuts)$cutpoints
      }
      v$cuts <- cp
      v$nlev <- length(cp) + 1L
      v$labels <- paste0(v$name, ">=", signif(cp, 4L))
    } else {
      f <- if (is.factor(x)) droplevels(x) else factor(x)
      if (is.numeric(x) && nlevels(f) > 20L)
        tw_abort(sprintf("Numeric variable %s has %d distinct values: enter it as steps(%s, ncuts), or as a factor if its values are categories.",
                         k, nlevels(f), k), class = "model")
      v$levels <- levels(f)
      v$nlev <- length(v$levels)
      v$labels <- paste0(v$name, "=", v$levels)
    }
    vars[[k]] <- v
  }
  radix <- vapply(vars, function(v) as.double(v$nlev), 1)
  ncell <- prod(radix)
  if (ncell * nfold > 2^52)
    tw_abort(sprintf("The learners' variables make %.3g covariate cells, too many to key exactly; use fewer cut points or levels.",
                     ncell), class = "model")
  structure(list(response = resp, learners = learners, terms = parsed, vars = vars,
                 radix = radix, breaks = as.double(breaks), nfold = nfold, seed = seed,
                 id = id, cut_weights = cut_weights),
            class = "tw_setup")
}

name_learners <- function(learners, call = tw_caller()) {
  nm <- names(learners)
  if (is.null(nm)) nm <- rep("", length(learners))
  for (i in seq_along(learners)) {
    f <- learners[[i]]
    if (!inherits(f, "formula") || length(f) != 2L)
      tw_abort(sprintf("Learner %d must be a one-sided formula such as ~ intervals() + sex.", i),
               call = call)
    if (nm[i] == "") nm[i] <- paste(deparse(f[[2L]], width.cutoff = 500L), collapse = "")
  }
  if (anyDuplicated(nm)) tw_abort("Learner names must be unique.", call = call)
  names(learners) <- nm
  learners
}

check_breaks_arg <- function(breaks, call = tw_caller()) {
  check_number(breaks, arg = "'breaks'", call = call)
  if (length(breaks) < 2L || breaks[1L] != 0 || any(diff(breaks) <= 0))
    tw_abort("'breaks' must start at 0 and increase strictly.", call = call, arg = "'breaks'")
}

# A learner formula as terms over variables. A variable is a steps() call
# (type "steps", keyed by its deparsed call), intervals() (type "interval") or
# any other expression (type "factor", keyed by its deparsed expression).
parse_learner <- function(f, name, call = tw_caller()) {
  tt <- stats::terms(f, keep.order = TRUE)
  if (attr(tt, "response") != 0L)
    tw_abort(sprintf("Learner '%s' must be one-sided.", name), class = "model", call = call)
  facs <- attr(tt, "factors")
  exprs <- attr(tt, "variables")[-1L]
  vars <- lapply(as.list(exprs), function(e) {
    key <- paste(deparse(e, width.cutoff = 500L), collapse = "")
    if (is.call(e) && identical(e[[1L]], as.name("intervals"))) {
      list(key = key, type = "interval")
    } else if (is.call(e) && identical(e[[1L]], as.name("steps"))) {
      args <- as.list(e)[-1L]
      if (length(args) != 2L)
        tw_abort(sprintf("%s in learner '%s' must be steps(x, ncuts).", key, name),
                 class = "model", call = call)
      nc <- args[[2L]]
      if (!is.numeric(nc) || length(nc) != 1L || nc < 1 || nc != round(nc))
        tw_abort(sprintf("The number of cut points in %s (learner '%s') must be a whole number >= 1.",
                         key, name), class = "model", call = call)
      list(key = key, type = "steps", expr = args[[1L]], ncuts = as.integer(nc),
           name = paste(deparse(args[[1L]], width.cutoff = 500L), collapse = ""))
    } else {
      list(key = key, type = "factor", expr = e, name = key)
    }
  })
  keys <- vapply(vars, `[[`, "", "key")
  names(vars) <- keys
  terms <- if (length(facs)) lapply(seq_len(ncol(facs)), function(j) keys[facs[, j] > 0]) else list()
  intercept <- attr(tt, "intercept") == 1L
  list(vars = vars[vapply(vars, function(v) v$type != "interval", NA)],
       terms = list(terms = terms, intercept = intercept))
}

eval_var <- function(v, data, env, call = tw_caller()) {
  x <- tryCatch(eval(v$expr, data, env), error = function(e)
    tw_abort(sprintf("Learner variable %s cannot be evaluated in 'data': %s", v$key,
                     conditionMessage(e)), class = "data", call = call))
  if (length(x) != nrow(data))
    tw_abort(sprintf("Learner variable %s has length %d, not the %d rows of 'data'.", v$key,
                     length(x), nrow(data)), class = "data", call = call)
  x
}

# The response in data: start (0 without delayed entry), stop, event (0 =
# censored, j = cause j) and the cause names.
eval_response <- function(resp, data, call = tw_caller()) {
  # an error or a warning (Surv() warns about invalid times and makes them
  # NA) is the user's response failing; messages pass through
  invalid <- function(e)
    tw_abort(sprintf("The response is not valid in 'data': %s", conditionMessage(e)),
             class = "data", call = call)
  y <- tryCatch(eval(resp$lhs, data, resp$env), error = invalid, warning = invalid)
  if (!inherits(y, "Surv"))
    tw_abort("The response of 'formula' must be a survival::Surv() object.", call = call)
  type <- attr(y, "type")
  if (!type %in% c("right", "counting", "mright", "mcounting"))
    tw_abort(sprintf("Surv(type = \"%s\") is not supported: use right-censored or counting-process follow-up.",
                     type), call = call)
  m <- unclass(y)
  counting <- ncol(m) == 3L
  states <- attr(y, "states")
  causes <- if (type %in% c("mright", "mcounting")) states else "event"
  if (anyNA(m)) tw_abort("The response has missing values.", class = "data", call = call)
  start <- if (counting) m[, 1L] else numeric(nrow(m))
  stop <- m[, if (counting) 2L else 1L]
  if (any(start < 0) || any(stop < 0)) tw_abort("Follow-up times must not be negative.", class = "data", call = call)
  list(start = start, stop = stop, event = as.integer(m[, ncol(m)]), causes = causes,
       counting = counting)
}

# Encoded covariate values of `data`: one integer column per variable (step
# count of a steps() variable, 0..ncuts; level code of a factor, 0-based) and
# the cell key, their mixed-radix number. The key depends on the
# set-up alone, never on the data it came from.
encode_cells <- function(setup, data, call = tw_caller()) {
  n <- nrow(data)
  codes <- vector("list", length(setup$vars))
  names(codes) <- names(setup$vars)
  key <- numeric(n)
  mult <- 1
  for (k in names(setup$vars)) {
    v <- setup$vars[[k]]
    x <- eval_var(v, data, setup$response$env, call = call)
    if (anyNA(x))
      tw_abort(sprintf("Learner variable %s has %d missing value(s); recode them (e.g. as a factor level with addNA()) or drop those rows.",
                       k, sum(is.na(x))), class = "data", call = call)
    if (v$type == "steps") {
      if (!is.numeric(x)) tw_abort(sprintf("%s must be numeric.", k), class = "data", call = call)
      cd <- findInterval(x, v$cuts)
    } else {
      cd <- match(as.character(x), v$levels) - 1L
      if (anyNA(cd)) {
        bad <- unique(as.character(x)[is.na(cd)])
        tw_abort(sprintf("Learner variable %s has level(s) not in the set-up: %s.",
                         k, paste(utils::head(bad, 5L), collapse = ", ")), class = "data", call = call)
      }
    }
    codes[[k]] <- as.integer(cd)
    key <- key + cd * mult
    mult <- mult * v$nlev
  }
  list(codes = codes, key = key)
}

# Codes back from keys (for cells of a table).
decode_cells <- function(setup, key) {
  out <- vector("list", length(setup$vars))
  names(out) <- names(setup$vars)
  rest <- key
  for (k in names(setup$vars)) {
    r <- setup$vars[[k]]$nlev
    out[[k]] <- as.integer(rest %% r)
    rest <- rest %/% r
  }
  out
}

#' @export
print.tw_setup <- function(x, ...) {
  br <- x$breaks
  cat("<tw_setup> piecewise-constant hazards\n")
  cat(sprintf("  response: %s%s\n", paste(deparse(x$response$lhs, width.cutoff = 500L), collapse = ""),
              if (x$response$counting) " (counting process)" else ""))
  cat(sprintf("  causes:   %s\n", paste(x$response$causes, collapse = ", ")))
  cat(sprintf("  grid:     %d intervals on [0, %s]: %s%s\n", length(br) - 1L, format(max(br)),
              paste(format(signif(utils::head(br, 8L), 4L), trim = TRUE), collapse = " "),
              if (length(br) > 8L) " ..." else ""))
  cat(sprintf("  folds:    %d (seed %d)%s\n", x$nfold, x$seed,
              if (is.null(x$id)) ", each row a subject" else sprintf(", subjects by '%s'", x$id)))
  cat("  learners:\n")
  for (nm in names(x$learners))
    cat(sprintf("    %-12s %s\n", nm, paste(deparse(x$learners[[nm]], width.cutoff = 500L), collapse = "")))
  if (length(x$vars)) {
    cat("  encoding:\n")
    for (v in x$vars)
      cat(sprintf("    %-20s %s\n", v$key,
                  if (v$type == "steps") paste("cuts", paste(signif(v$cuts, 4L), collapse = ", "))
                  else paste("levels", paste(v$levels, collapse = ", "))))
  }
  invisible(x)
}
