# steps(x, ncuts): the step counts of a numeric covariate at cut points
# fixed by the set-up (kept in `expr`, the call rewritten with them by
# makepredictcall()). Codes 0..m for m cut points, m + 1 for a missing
# value with na = "level".

# The record of a steps() variable from its values on the set-up's data.
steps_term <- function(x, expr, label, orig, env, call) {
  cp <- attr(x, "cuts")
  na <- attr(x, "na")
  check_steps_codes(unclass(x), label, call)
  name <- deparse_one(match.call(steps, orig)$x)
  labels <- c(paste0(name, ">=", distinct_format(cp)), if (na == "level") paste0(name, "=NA"))
  new_term("steps", key = label, label = label, expr = expr, env = env, name = name, cuts = cp,
           na = na, nlev = length(cp) + 1L + (na == "level"), labels = labels)
}

check_steps_codes <- function(cd, label, call) {
  if (anyNA(cd)) {
    r <- which(is.na(cd))[1L]
    tw_abort(sprintf("Learner variable %s has %d missing value(s), the first in row %d; give them a level of their own with na = \"level\" in steps(), or impute or drop those rows.",
                     label, sum(is.na(cd)), r), class = "data", call = call, row = r)
  }
}

#' @export
term_encode.tw_term_steps <- function(v, data, call) {
  x <- steps_direct(v, data)
  if (is.null(x)) {
    x <- term_warnings(v, eval_term(v, data, call), call)
    check_term_length(v, x, nrow(data), call)
    x <- unclass(x)
  }
  check_steps_codes(x, v$label, call)
  list(code = as.integer(x), value = NULL)
}

check_term_length <- function(v, x, n, call) {
  if (NROW(x) != n)
    tw_abort(sprintf("Learner variable %s has length %d, not the %d rows of the data.", v$label,
                     NROW(x), n), class = "data", call = call)
}

# The codes of a steps() variable: findInterval() of its evaluated `x` at the
# set-up's cut points, what steps() computes when given them, without the
# tw_steps object and its copies. NULL when the expression is not that plain
# call to steps() or `x` fails, warns or is not plain numbers: the call is
# then evaluated itself, for its codes or its error.
steps_direct <- function(v, data) {
  e <- v$expr
  f <- if (is.call(e)) e[[1L]]
  if (!(identical(f, quote(tarnwick::steps)) ||
        (identical(f, quote(steps)) && identical(get0("steps", envir = v$env, mode = "function"), steps))))
    return(NULL)
  a <- tryCatch(match.call(steps, e), error = function(err) NULL)
  if (is.null(a) || !is.null(a$ncuts) || !identical(a$cuts, v$cuts) ||
      !identical(if (is.null(a$na)) "error" else a$na, v$na))
    return(NULL)
  x <- tryCatch(eval(a$x, data, v$env), error = function(err) NULL, warning = function(w) NULL)
  if (!is.numeric(x) || is.object(x)) return(NULL)
  code <- findInterval(x, v$cuts)
  if (v$na == "level") code[is.na(x)] <- length(v$cuts) + 1L
  code
}

# Steps x >= c_k (and x = NA with na = "level"); coded by all levels, the
# indicator of the lowest level, x < c_1, comes first.
#' @export
term_columns.tw_term_steps <- function(v, code, frame, n, full, call) {
  m <- length(v$cuts)
  idxs <- lapply(seq_len(m), function(k) which(code >= k & code <= m))
  if (v$na == "level") idxs <- c(idxs, list(which(code == m + 1L)))
  names <- v$labels
  if (full) {
    idxs <- c(list(which(code == 0L)), idxs)
    names <- c(paste0(v$name, "<", distinct_format(v$cuts)[1L]), names)
  }
  list(idxs = idxs, names = names)
}

#' @export
term_coded.tw_term_steps <- function(v) TRUE

#' @export
term_tabulated.tw_term_steps <- function(v) TRUE

#' @export
term_describe.tw_term_steps <- function(v) paste("cuts", truncated(distinct_format(v$cuts), 6L))

# A steps() covariate named as a column: its middle cut point, where no
# other variable fixes the column.
#' @export
term_reference.tw_term_steps <- function(v) {
  x <- match.call(steps, v$expr)$x
  values <- if (is.symbol(x)) stats::setNames(list(middle(v$cuts)), as.character(x)) else list()
  list(values = values, weak = TRUE)
}

# The cut points, with the reference at the cut point that opens the step
# holding the median person-time of the fit's table (the lowest step has
# none: the caller then takes the curve's start; codes above the cut points
# are the missing-value level, which has no place on a curve).
#' @export
term_spread.tw_term_steps <- function(v, name, fit) {
  if (!identical(match.call(steps, v$expr)$x, as.name(name))) return(NULL)
  tab <- fit$table
  if (is.null(tab)) return(list(cuts = v$cuts))
  code <- decode_cells(fit$setup, tab$rows$cell)[[v$key]]
  ok <- code <= length(v$cuts)
  med <- exposure_quantiles(code[ok], tab$rows$exposure[ok], c(ref = 0.5))[["ref"]]
  list(cuts = v$cuts, ref = if (med > 0) v$cuts[med])
}

#' @export
term_takes.tw_term_steps <- function(v, arg) if (arg == "cuts") v$name else character()
