# A factor, character or logical variable (or an expression giving one,
# such as factor(stage)), entering by its levels as in model.matrix(): the
# levels met in the set-up's data, codes 0..(levels - 1).

factor_term <- function(x, expr, label, env, call) {
  f <- if (is.factor(x)) droplevels(x) else factor(x)
  lev <- levels(f)
  if (anyNA(x) && !anyNA(lev))
    tw_abort(sprintf("Learner variable %s has %d missing value(s); recode them (e.g. as a factor level with addNA()) or drop those rows.",
                     label, sum(is.na(x))), class = "data", call = call)
  # what the values were, for numeric terms that use them as they are
  was <- if (is.logical(x)) "logical" else if (is.character(x)) "character" else "factor"
  new_term("factor", key = label, label = label, expr = expr, env = env, levels = lev,
           nlev = length(lev), labels = paste0(label, "=", lev), was = was)
}

#' @export
term_encode.tw_term_factor <- function(v, data, call) {
  x <- term_warnings(v, eval_term(v, data, call), call)
  check_term_length(v, x, nrow(data), call)
  list(code = factor_codes(v, x, call), value = NULL)
}

factor_codes <- function(v, x, call) {
  if (is.factor(x)) {
    # matched by its levels, not row by row (a factor indexes by its codes);
    # a missing code or a level not in the set-up leaves a missing code,
    # which the reading row by row below tells apart
    cd <- (match(levels(x), v$levels) - 1L)[x]
    if (!anyNA(cd)) return(cd)
  }
  if (anyNA(x) && !anyNA(v$levels)) {
    r <- which(is.na(x))[1L]
    tw_abort(sprintf("Learner variable %s has %d missing value(s), the first in row %d; recode them (e.g. as a factor level with addNA()) or drop those rows.",
                     v$label, sum(is.na(x)), r), class = "data", call = call, row = r)
  }
  cd <- match(as.character(x), v$levels) - 1L
  if (anyNA(cd)) {
    bad <- unique(as.character(x)[is.na(cd)])
    tw_abort(sprintf("Learner variable %s has level(s) not in the set-up: %s.",
                     v$label, paste(utils::head(bad, 5L), collapse = ", ")), class = "data", call = call)
  }
  cd
}

#' @export
term_columns.tw_term_factor <- function(v, code, frame, n, full, call) {
  keep <- if (full) seq_len(v$nlev) else seq_len(v$nlev)[-1L]
  list(idxs = level_rows(code, v$nlev)[keep], names = v$labels[keep])
}

#' @export
term_coded.tw_term_factor <- function(v) v$nlev > 1L

#' @export
term_tabulated.tw_term_factor <- function(v) TRUE

# The values of the covariate, of the type the data gave (a logical stays
# logical inside a term such as as.numeric(flag)).
#' @export
term_value.tw_term_factor <- function(v, code, value) {
  x <- v$levels[code + 1L]
  switch(v$was, logical = as.logical(x), character = x, factor(x, levels = v$levels))
}

#' @export
term_describe.tw_term_factor <- function(v) paste("levels", truncated(v$levels, 6L))

#' @export
term_reference.tw_term_factor <- function(v) {
  values <- if (is.symbol(v$expr))
    stats::setNames(list(factor(v$levels[1L], levels = v$levels)), as.character(v$expr))
  list(values = if (is.null(values)) list() else values, weak = FALSE)
}

#' @export
term_levels_of.tw_term_factor <- function(v, name) {
  if (identical(v$label, name) || identical(v$expr, as.name(name))) v$levels
}
