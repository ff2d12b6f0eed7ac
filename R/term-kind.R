# Kinds of learner variables. Each variable of a learner formula is kept by
# the set-up as a small record of one of these classes (one file each):
#
#   tw_term_steps      steps(x, ncuts): step counts at fixed cut points
#   tw_term_factor     a factor, character or logical variable, by its levels
#   tw_term_numeric    a numeric term such as age, log(x), splines::ns(x, 3)
#   tw_term_binned     a numeric column a numeric term or smooth uses, binned
#                      for the table
#   tw_term_smooth     a penalised smooth of mgcv, built by engine "gam"
#   tw_term_intervals  intervals(), the baseline (made from the grid)
#
# Every record has `key` (its name in the set-up and in the table's cells),
# `label` (the term as the user wrote it), `expr` and `env` (what is
# evaluated, with its fixed state, and where), `nlev` (its number of codes in
# the cell key, 1 for kinds that add nothing to it) and `labels` (of its
# design columns). What differs from kind to kind is done by the generics
# below, and nowhere else: a new kind is a new file of methods.

new_term <- function(kind, ...) {
  structure(list(...), class = c(paste0("tw_term_", kind), "tw_term"))
}

# The cell codes of a variable on `data` (0-based, < nlev) and, for a binned
# covariate, its values (`value`, else NULL), with new data checked in the
# user's words.
term_encode <- function(v, data, call) UseMethod("term_encode")
#' @export
term_encode.tw_term <- function(v, data, call) list(code = 0L, value = NULL)

# Design columns of a variable on rows given by their codes (`code`), the
# values numeric terms see (`frame`) and `n` the number of rows: a list of
# `idxs` (the rows where each column is not 0), `names` and, for columns
# that are not 0/1 indicators, `vals`. `full`: coded by all its levels (as
# model.matrix() codes a factor whose margin is not in the model) rather
# than by contrasts with its first level.
term_columns <- function(v, code, frame, n, full, call) UseMethod("term_columns")

# Whether a variable is coded by levels, so that contrasts or indicators of
# all levels apply to it (R's factors in model.matrix()).
term_coded <- function(v) UseMethod("term_coded")
#' @export
term_coded.tw_term <- function(v) FALSE

# Whether the variable's codes are part of the table's cells.
term_tabulated <- function(v) UseMethod("term_tabulated")
#' @export
term_tabulated.tw_term <- function(v) v$nlev > 1L

# Whether the table carries the variable's exposure-weighted sums.
term_sums <- function(v) UseMethod("term_sums")
#' @export
term_sums.tw_term <- function(v) FALSE

# The values a numeric term sees of a covariate kept by this variable, on
# rows with codes `code` and values `value`.
term_value <- function(v, code, value) UseMethod("term_value")

# One line of the set-up's printed encoding, NULL for none.
term_describe <- function(v) UseMethod("term_describe")
#' @export
term_describe.tw_term <- function(v) NULL

# Defaults of a row of covariates for an effect: the columns this variable
# fixes (a named list) and whether they only fill gaps (`weak`).
term_reference <- function(v) UseMethod("term_reference")
#' @export
term_reference.tw_term <- function(v) list(values = list(), weak = FALSE)

# The levels of the covariate named `name` if this variable enters it as a
# factor, else NULL.
term_levels_of <- function(v, name) UseMethod("term_levels_of")
#' @export
term_levels_of.tw_term <- function(v, name) NULL

# Whether a coefficient of the variable is a log rate ratio per unit of it
# (a numeric term of one column), so that summary(per = ) may rescale it.
term_per_unit <- function(v) UseMethod("term_per_unit")
#' @export
term_per_unit.tw_term <- function(v) FALSE

# What this variable tells of the spread of the covariate named `name` in
# the fit's data, for the default curve of an effect: NULL if it does not
# enter it; else a list of either `lo`, `hi` and `ref` (quantiles of the
# fitted person-time: 1%, 99% and the median) or `cuts` (points the curve
# must span) with a reference `ref` (NULL if it tells none).
term_spread <- function(v, name, fit) UseMethod("term_spread")
#' @export
term_spread.tw_term <- function(v, name, fit) NULL

# The value of a record that identifies its state (cut points, levels,
# knots): two records of the same state share one key.
term_state <- function(v) {
  v$env <- NULL
  v$key <- NULL
  v$label <- NULL
  v$labels <- NULL
  unclass(v)
}

#' @export
print.tw_term <- function(x, digits = NULL, ...) {
  check_dots_empty()
  print_digits(digits)
  d <- term_describe(x)
  cat(sprintf("<%s> %s%s\n", sub("^tw_term_", "", class(x)[1L]), x$label,
              if (is.null(d)) "" else paste0(": ", d)))
  invisible(x)
}

# The value of an expression of the data, in the words of the term it
# belongs to: an error names the term (with what R warned before it),
# warnings are held back and returned (a value that is not finite is then
# reported by the caller, who gives the rest to the user: term_warnings()).
eval_term <- function(v, data, call) {
  held <- list()
  x <- tryCatch(withCallingHandlers(eval(v$expr, data, v$env), warning = function(w) {
    held[[length(held) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }), error = function(e) {
    if (inherits(e, "tarnwick_error")) rethrow(e, call)
    tw_abort(sprintf("Term %s cannot be evaluated: %s%s", v$label, conditionMessage(e),
                     held_note(vapply(held, conditionMessage, ""))), class = "data", call = call)
  })
  attr(x, "held") <- held
  x
}

# The warnings eval_term() held back, given to the user; the value without
# them.
term_warnings <- function(v, x, call) {
  warn_held(attr(x, "held"), sprintf("Term %s", v$label), call)
  attr(x, "held") <- NULL
  x
}

# Column labels of a term with several columns, as model.matrix() names
# them: the term's label followed by R's column names, or by the column
# numbers when the columns have no names.
column_labels <- function(label, x) {
  if (!is.matrix(x) || ncol(x) <= 1L) return(label)
  cn <- colnames(x)
  paste0(label, if (is.null(cn)) seq_len(ncol(x)) else cn)
}

# The rows of each code 0..(nlev - 1) (the native indicator columns).
level_rows <- function(code, nlev) {
  design_factor(factor(code, levels = seq_len(nlev) - 1L), name = "code")$idxs
}

# The variables (as written) whose `arg` of pch_setup() this record takes:
# `cuts` for the x of steps(), `bins` for a binned covariate.
term_takes <- function(v, arg) UseMethod("term_takes")
#' @export
term_takes.tw_term <- function(v, arg) character()

# Names in `cuts` and `bins` must be variables that take them: a name that
# is no variable of the learners, or a variable of another kind (bins for a
# factor), would be ignored without a word.
check_named_args <- function(vars, learners, args, call) {
  used <- unique(unlist(lapply(learners, all.vars), use.names = FALSE))
  for (arg in names(args)) {
    given <- names(args[[arg]])
    if (is.null(given)) next
    takes <- unique(unlist(lapply(vars, term_takes, arg = arg), use.names = FALSE))
    bad <- setdiff(given, takes)
    if (!length(bad)) next
    what <- if (arg == "cuts") "the x of a steps() term" else "a numeric covariate of a numeric term or smooth"
    tw_abort(sprintf("'%s$%s' names %s; '%s' must name %s%s.", arg, bad[1L],
                     if (bad[1L] %in% used) "a variable the learners use otherwise" else "no variable of the learners",
                     arg, what, if (length(takes)) sprintf(" (%s)", paste(takes, collapse = ", ")) else ""),
             class = "model", call = call, arg = sprintf("'%s'", arg))
  }
}

# The middle value of sorted values (the lower of the two middle ones), 0
# for none: a value that stands for a covariate where nothing else does.
middle <- function(x) if (length(x)) x[(length(x) + 1L) %/% 2L] else 0
