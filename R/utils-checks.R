# Argument checks, written once and used by every exported function. Each
# helper names the argument as the user wrote it (the expression passed in,
# normally the exported function's formal argument) and reports the exported
# function's call. They return their argument (sometimes normalised, e.g. a
# whole double as integer) invisibly, so `x <- check_whole(x)` reads well.
#
# Conventions: `arg` defaults to the deparsed argument, `call` to the call of
# the function that called the helper; a helper called by another helper
# passes both on.

arg_label <- function(expr) paste0("'", paste(deparse(expr, width.cutoff = 500L), collapse = ""), "'")

# TRUE or FALSE, nothing else (NA and 0/1 are refused).
check_flag <- function(x, arg = arg_label(substitute(x)), call = tw_caller()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    tw_abort(sprintf("%s must be TRUE or FALSE.", arg), call = call, arg = arg)
  invisible(x)
}

# Numbers that are whole (checked, not truncated), within [min, max], of the
# given length (NULL: any), with or without NA. Returned as integer when they
# fit, so native routines read them in place.
check_whole <- function(x, min = -.Machine$integer.max, max = .Machine$integer.max,
                        len = NULL, na_ok = FALSE,
                        arg = arg_label(substitute(x)), call = tw_caller()) {
  what <- if (identical(len, 1L)) "a whole number" else "whole numbers"
  ok <- present_numbers(x, what, len, na_ok, arg, call,
                        all_na_logical = TRUE)
  if (!is.integer(ok) && length(ok)) {
    bad <- !is.finite(ok) | ok != trunc(ok)
    if (any(bad))
      tw_abort(sprintf("%s must be %s; found %s.", arg, what, format(ok[bad][1L])),
               call = call, arg = arg)
  }
  if (length(ok)) check_range(c(min(ok), max(ok)), min, max, arg, call)
  if (!is.integer(x)) x <- as.integer(x)
  invisible(x)
}

# A single whole number >= min (a count).
check_count <- function(x, min = 0L, max = .Machine$integer.max,
                        arg = arg_label(substitute(x)), call = tw_caller()) {
  check_whole(x, min = min, max = max, len = 1L, arg = arg, call = call)
}

# Doubles: finite (or not), within [min, max], of the given length.
check_number <- function(x, min = -Inf, max = Inf, len = NULL, finite = TRUE,
                         na_ok = FALSE, arg = arg_label(substitute(x)),
                         call = tw_caller()) {
  what <- if (identical(len, 1L)) "a number" else "numbers"
  ok <- present_numbers(x, what, len, na_ok, arg, call)
  if (!length(ok)) return(invisible(x))
  r <- c(min(ok), max(ok))  # infinite values show at the ends (range() would copy x)
  if (finite && !all(is.finite(r)))
    tw_abort(sprintf("%s must be finite; found %s.", arg,
                     format(if (is.finite(r[1L])) r[2L] else r[1L])),
             call = call, arg = arg)
  check_range(r, min, max, arg, call)
  invisible(x)
}

# What check_whole() and check_number() share: numbers without a class, of
# the given length, missing only where allowed. Returns the values present
# (x itself when nothing is missing, so nothing is copied). An all-NA logical
# vector passes as numbers when `all_na_logical` (NA typed as logical).
present_numbers <- function(x, what, len, na_ok, arg, call, all_na_logical = FALSE) {
  numeric <- is.numeric(x) || all_na_logical && is.logical(x) && all(is.na(x))
  if (!numeric || is.factor(x) || is.object(x))
    tw_abort(sprintf("%s must be %s, not %s.", arg, what, type_label(x)),
             call = call, arg = arg)
  check_len(x, len, arg, call)
  has_na <- anyNA(x)
  if (!na_ok && has_na)
    tw_abort(sprintf("%s must not be missing.", arg), call = call, arg = arg)
  if (has_na) x[!is.na(x)] else x
}

# `r`: the smallest and largest value present.
check_range <- function(r, min, max, arg, call) {
  if (r[1L] < min || r[2L] > max)
    tw_abort(sprintf("%s must be %s; found %s.", arg, range_label(min, max),
                     format(if (r[1L] < min) r[1L] else r[2L])),
             call = call, arg = arg)
}

# A single string (not NA; may be empty).
check_string <- function(x, arg = arg_label(substitute(x)), call = tw_caller()) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    tw_abort(sprintf("%s must be a single string.", arg), call = call, arg = arg)
  invisible(x)
}

# One of a set of strings; the first is the default when `x` is the whole set
# (as with match.arg()).
check_choice <- function(x, choices, arg = arg_label(substitute(x)), call = tw_caller()) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices)
    tw_abort(sprintf("%s must be one of %s.", arg,
                     paste0('"', choices, '"', collapse = ", ")),
             call = call, arg = arg)
  x
}

# Same length as another argument, or recycled from length 1 when `recycle`.
check_same_length <- function(x, n, other, recycle = FALSE,
                              arg = arg_label(substitute(x)), call = tw_caller()) {
  if (recycle && length(x) == 1L && n != 1L) return(rep(x, n))
  if (length(x) != n)
    tw_abort(sprintf("%s must have the same length as %s (%d), not %d.",
                     arg, other, n, length(x)), call = call, arg = arg)
  x
}

# Index columns: whole row numbers >= 1, strictly increasing (so sorted and
# without repeats), returned as integer. Merging needs sorted input and gives
# a wrong answer, not an error, on unsorted input, so this is checked here.
check_index_column <- function(x, arg = arg_label(substitute(x)), call = tw_caller()) {
  x <- check_whole(x, min = 1L, arg = arg, call = call)
  if (is.unsorted(x, strictly = TRUE))
    tw_abort(sprintf("%s must be strictly increasing row numbers; position %d is not above the one before.",
                     arg, which(diff(x) <= 0L)[1L] + 1L), call = call, arg = arg)
  x
}

check_len <- function(x, len, arg, call) {
  if (!is.null(len) && length(x) != len)
    tw_abort(sprintf("%s must have length %d, not %d.", arg, len, length(x)),
             call = call, arg = arg)
}

type_label <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  sprintf("<%s>", class(x)[1L])
}

range_label <- function(min, max) {
  if (is.finite(min) && is.finite(max) && max < .Machine$integer.max)
    sprintf("between %s and %s", format(min), format(max))
  else if (is.finite(min) && min > -.Machine$integer.max)
    sprintf("at least %s", format(min))
  else if (is.finite(max) && max < .Machine$integer.max)
    sprintf("at most %s", format(max))
  else "in range"
}

# Required arguments of the calling function: a classed error naming the
# first one left out, before R would fail on it later with an unclassed
# "argument is missing". `env` is the caller's frame.
check_required <- function(args, env = parent.frame(), call = tw_caller()) {
  for (a in args) {
    if (eval(call("missing", as.name(a)), env))
      tw_abort(sprintf("'%s' is missing; it is required.", a), call = call,
               arg = sprintf("'%s'", a))
  }
  invisible()
}

# `...` of the calling function must be empty: a misspelt or unknown argument
# is an error, never silently ignored. The names are read without evaluating
# the arguments.
check_dots_empty <- function(env = parent.frame(), call = tw_caller()) {
  dots <- evalq(substitute(list(...)), env)[-1L]
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  shown <- ifelse(nzchar(nm), nm,
                  vapply(dots, function(e) paste(deparse(e, width.cutoff = 60L)[1L], collapse = ""), ""))
  abort_unknown_args(shown, call = call)
}

# The error for arguments a function does not have (`names` as the user
# wrote them); `hint` says what the function's `...` takes instead.
abort_unknown_args <- function(names, hint = NULL, call = tw_caller()) {
  tw_abort(sprintf("Unknown argument%s: %s%s.", if (length(names) > 1L) "s" else "",
                   paste0("'", names, "'", collapse = ", "),
                   if (is.null(hint)) "" else paste0("; ", hint)),
           call = call, arg = sprintf("'%s'", names[1L]))
}

# Horizons: finite, not negative, in any order (results keep it).
check_horizons <- function(times, arg = "'times'", call = tw_caller()) {
  check_number(times, min = 0, arg = arg, call = call)
  if (!length(times))
    tw_abort(sprintf("%s must hold at least one time.", arg), call = call, arg = arg)
  as.double(times)
}

# The `digits` a print method takes, as print() of R's objects do: NULL
# (the method's own) or a count of significant digits R can show.
print_digits <- function(digits, call = tw_caller()) {
  if (is.null(digits)) return(NULL)
  check_count(digits, min = 1L, max = 22L, arg = "'digits'", call = call)
}
