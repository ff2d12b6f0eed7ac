#' Sparse 0/1 design columns
#'
#' Design columns are held as *index columns*: for each 0/1 column, the
#' increasing row numbers at which it equals 1. `design_numeric()` makes the
#' step functions \eqn{x \ge c} of a numeric covariate at quantile cut points
#' `c`; `design_factor()` makes one indicator per level of a factor;
#' `design_interactions()` makes every product of one column from each of
#' several sets and keeps those that are not all zero. `design_matrix()`
#' binds sets of columns into a sparse `dgCMatrix`; `design_encode()`
#' rebuilds the same columns on new data (for prediction).
#'
#' Numeric cut points are empirical quantiles of the non-missing values of
#' `x` at probabilities `i / (ncuts + 1)`; repeated quantiles count once and
#' the minimum is never a cut point, so no column is constant over the
#' non-missing rows.
#'
#' @section Missing values:
#' A row with a missing covariate (`NA` or `NaN`) would otherwise belong to no
#' column, that is to the reference category, with nothing to show it. So
#' missing values are either refused (`na = "error"`, the default) or given an
#' indicator column of their own (`na = "column"`), named `<name>=NA`, which
#' is added whether or not the data hold missing values (so that new data
#' encode the same way; [design_matrix()] drops it when it is empty). The
#' default is an error because a missing-indicator changes the model: it is
#' a sound choice for prediction, but whether to take it, impute, or drop the
#' rows is the analyst's decision, and an error costs one argument to settle.
#' Infinite values of a numeric covariate are refused.
#'
#' @section Errors:
#' Argument mistakes raise `tarnwick_error_argument`; values of new data that
#' cannot be encoded the way the columns were made (a level not seen before,
#' a missing value with `na = "error"`) raise `tarnwick_error_data`. Both
#' inherit from `tarnwick_error`.
#'
#' @param x A numeric (or logical) vector (`design_numeric()`); a factor, or a
#'   character, logical or integer vector turned into one with `factor()`
#'   (`design_factor()`); or, in `design_encode()`, the new data: a vector,
#'   or for interactions a list with one vector per component.
#' @param ncuts Number of quantile probabilities at which cut points are
#'   taken: a whole number, at least 1. A number above the count of finite
#'   values gives the same columns as that count (every distinct value above
#'   the minimum is then a cut point). The columns are nested, so together
#'   they hold up to one entry per value and cut point; their size is found
#'   before they are made, and columns that would need more memory than the
#'   system reports available (or the option `tarnwick.memory_limit`, in
#'   bytes) are refused with a `tarnwick_error_argument`.
#' @param name Variable name used in column names: a single string (by
#'   default the expression given as `x`).
#' @param digits Significant digits of cut points in column names: a whole
#'   number from 1 to 22.
#' @param drop Levels whose columns are left out, such as a reference level
#'   when the model has an intercept or another full set of indicators: a
#'   character vector of levels of `x`.
#' @param na What a missing value of `x` means: `"error"` (the default) or
#'   `"column"` (an indicator column `<name>=NA`). See *Missing values*.
#' @return An object of class `"tw_columns"`: a list with `idxs` (the index
#'   columns), `names` (column names, such as `age>=52.1`, `edema=1`, `age=NA`
#'   or `age>=52.1:edema=1`), `nrow`, and what is needed to encode new data
#'   the same way (`cutpoints`, `levels` or the interaction's components and
#'   `selection`, and `na`).
#' @seealso [person_period()] makes the rows these columns are measured on;
#'   [design_frame()] shows how to fit the Poisson model with `glm()` or
#'   `glmnet()`; [cv_deviance()] compares fitted models; [pch_predict()] turns
#'   fitted hazards into survival and cumulative incidence.
#' @examples
#' age <- c(40, 52, 61, 70, 45, 58)
#' sex <- factor(c("f", "m", "f", "m", "m", "f"))
#' a <- design_numeric(age, ncuts = 2)
#' s <- design_factor(sex)
#' a$names
#' a$idxs
#' ia <- design_interactions(a, s)
#' ia$names
#' X <- design_matrix(a, s, ia)
#' X
#' # new data encoded with the same cut points and levels
#' design_encode(a, c(50, 65))$idxs
#' # a missing covariate gets a column of its own when asked for
#' bmi <- c(22, NA, 31, 27, 24, NA)
#' design_numeric(bmi, ncuts = 1, na = "column")$names
#' @name design
NULL

#' @rdname design
#' @export
design_numeric <- function(x, ncuts = 10L, name = deparse(substitute(x)), digits = 4L,
                           na = c("error", "column")) {
  check_required("x")
  force(name)
  if (!(is.numeric(x) || is.logical(x)) || is.object(x))
    tw_abort(sprintf("'x' must be a numeric vector, not %s.", type_label(x)), arg = "'x'")
  ncuts <- check_count(ncuts, min = 1L)
  check_string(name)
  digits <- check_count(digits, min = 1L, max = 22L)
  na <- check_choice(na, c("error", "column"))
  miss <- check_missing(x, na, name)
  # from K finite values on, more cuts add none: every position of the
  # sorted values is already a candidate, so every distinct value above the
  # minimum is a cut point
  ncuts <- min(ncuts, length(x) - length(miss))
  check_numeric_size(x, ncuts, miss)
  res <- tw_native(.mk_main_numeric_cpp(x, ncuts), c(x = "x"))
  names <- if (length(res$cutpoints)) paste0(name, ">=", signif(res$cutpoints, digits))
           else character()
  columns_with_na(res$idxs, names, length(x),
                  miss, na, type = "numeric", var = name, cutpoints = res$cutpoints)
}

# The nested columns of `ncuts` steps hold, together, one entry per finite
# value and cut point at or below it: up to K x ncuts integers, which grow
# with ncuts and not with the data alone. When that bound is more than a
# tenth of the memory available, the exact count is found from the cut
# points themselves (one sort) and refused, before any allocation, if it
# cannot be had.
check_numeric_size <- function(x, ncuts, miss, call = tw_caller()) {
  K <- length(x) - length(miss)
  per_column <- 64                                  # the header of an R vector
  bound <- 4 * as.numeric(K) * ncuts + per_column * ncuts
  avail <- memory_available()
  if (bound <= avail / 10) return(invisible())
  s <- sort(as.double(if (length(miss)) x[-miss] else x), method = "radix")
  cuts <- quantile_cuts(s, ncuts, sorted = TRUE)
  entries <- sum(K - as.numeric(findInterval(cuts, s, left.open = TRUE)))
  check_allocation(4 * entries + per_column * length(cuts) + 4 * as.numeric(K),
                   sprintf("%.4g column entries for %d cut points", entries, length(cuts)),
                   "fewer cut points ('ncuts')", arg = "'ncuts'", call = call)
}

# Refuses an allocation of `bytes` that the system cannot give (more than
# the memory it reports available, or the option "tarnwick.memory_limit",
# in bytes), naming what it was for and what to change, instead of letting
# the process be killed while it fills the memory.
check_allocation <- function(bytes, what, change, arg = NULL, class = "argument",
                             call = tw_caller()) {
  avail <- memory_available()
  if (bytes <= avail) return(invisible())
  tw_abort(sprintf("The result would need %s (%s), more than the %s of memory available: use %s.",
                   format_bytes(bytes), what, format_bytes(avail), change),
           class = class, call = call, arg = arg, bytes = bytes)
}

# Bytes of memory this process can still have: the option
# "tarnwick.memory_limit" when set, else what the system reports available
# (Linux: MemAvailable), else Inf.
memory_available <- function() {
  lim <- getOption("tarnwick.memory_limit")
  if (!is.null(lim)) return(as.numeric(lim))
  f <- "/proc/meminfo"
  line <- if (file.exists(f)) grep("^MemAvailable:", readLines(f, warn = FALSE), value = TRUE)
  if (!length(line)) return(Inf)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

format_bytes <- function(b) {
  if (!is.finite(b)) return("unlimited")
  u <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  k <- min(length(u), max(1L, floor(log(max(b, 1), 1024)) + 1L))
  sprintf("%.3g %s", b / 1024^(k - 1L), u[k])
}

#' @rdname design
#' @export
design_factor <- function(x, name = deparse(substitute(x)), drop = character(),
                          na = c("error", "column")) {
  check_required("x")
  force(name)
  if (!is.factor(x)) {
    if (!is.atomic(x) || !is.null(dim(x)) || is.null(x))
      tw_abort(sprintf("'x' must be a factor or a vector, not %s.", type_label(x)), arg = "'x'")
    x <- factor(x)
  }
  check_string(name)
  if (!is.character(drop) || anyNA(drop) || !all(drop %in% levels(x)))
    tw_abort(sprintf("'drop' must name levels of 'x'; %s is not one.",
                     if (is.character(drop)) encodeString(setdiff(drop, levels(x))[1L], quote = '"')
                     else type_label(drop)), arg = "'drop'")
  na <- check_choice(na, c("error", "column"))
  keep <- !levels(x) %in% drop
  res <- tw_native(.mk_main_factor_cpp(x, nlevels(x)), c(x = "x"))
  # the level columns hold every row that is not missing: no pass over x
  # unless some are
  miss <- if (sum(lengths(res$idxs)) == length(x)) integer(0) else check_missing(x, na, name)
  columns_with_na(res$idxs[keep], paste0(name, "=", levels(x))[keep], length(x),
                  miss, na, type = "factor", var = name, levels = levels(x), keep = keep)
}

#' @rdname design
#' @param ... For `design_interactions()`, two or more `"tw_columns"`
#'   objects over the same rows; for `design_matrix()` and `design_frame()`,
#'   one or more of them. Names given to them are not used. A named argument
#'   that is not a `"tw_columns"` object is an error: a misspelt option
#'   (`drop_emtpy = FALSE`) is never taken for a column set.
#' @param sep Separator of component names in interaction column names: a
#'   single string.
#' @export
design_interactions <- function(..., sep = ":") {
  parts <- check_columns(list(...), min = 2L)
  check_string(sep)
  res <- tw_native(.inter_cols_batch_cpp(lapply(parts, `[[`, "idxs"), 0L))
  sel <- res$selection
  names <- do.call(paste, c(lapply(seq_along(parts), function(g) parts[[g]]$names[sel[, g]]),
                            sep = sep))
  ends <- cumsum(res$col_nnz)
  idxs <- lapply(seq_len(res$ncol), function(k) res$i[seq.int(ends[k] - res$col_nnz[k] + 1L,
                                                              length.out = res$col_nnz[k])])
  new_columns(idxs, names, parts[[1]]$nrow, type = "interaction",
              components = parts, selection = sel)
}

#' @rdname design
#' @param columns A `"tw_columns"` object whose columns are to be rebuilt on
#'   new data.
#' @export
design_encode <- function(columns, x) {
  check_required(c("columns", "x"))
  if (!inherits(columns, "tw_columns"))
    tw_abort(sprintf("'columns' must be a \"tw_columns\" object, not %s.", type_label(columns)),
             arg = "'columns'")
  encode_columns(columns, x, arg = "'x'", call = sys.call())
}

encode_columns <- function(columns, x, arg, call) {
  na <- if (is.null(columns$na)) "error" else columns$na
  switch(columns$type,
    numeric = {
      if (!(is.numeric(x) || is.logical(x)) || is.object(x))
        tw_abort(sprintf("%s must be a numeric vector, not %s.", arg, type_label(x)),
                 call = call, arg = arg)
      miss <- check_missing(x, na, columns$var, arg = arg, class = "data", call = call)
      idxs <- lapply(columns$cutpoints, function(cut) which(x >= cut))
      columns_with_na(idxs, columns$names[seq_along(idxs)], length(x), miss, na,
                      type = "numeric", var = columns$var, cutpoints = columns$cutpoints)
    },
    factor = {
      if (!is.atomic(x) || !is.null(dim(x)) || is.null(x))
        tw_abort(sprintf("%s must be a factor or a vector, not %s.", arg, type_label(x)),
                 call = call, arg = arg)
      miss <- check_missing(x, na, columns$var, arg = arg, class = "data", call = call)
      f <- factor(x, levels = columns$levels)
      unseen <- is.na(f) & !is.na(x)
      if (any(unseen))
        tw_abort(sprintf("%s holds a level not seen when the columns were made: %s (position %d).",
                         arg, encodeString(as.character(x[unseen][1L]), quote = '"'),
                         which(unseen)[1L]), class = "data", call = call, arg = arg)
      idxs <- tw_native(.mk_main_factor_cpp(f, length(columns$levels)), call = call)$idxs
      columns_with_na(idxs[columns$keep], columns$names[seq_len(sum(columns$keep))], length(x),
                      miss, na, type = "factor", var = columns$var,
                      levels = columns$levels, keep = columns$keep)
    },
    interaction = {
      k <- length(columns$components)
      if (!is.list(x) || length(x) != k)
        tw_abort(sprintf("%s must be a list with one vector per component of the interaction (%d).",
                         arg, k), call = call, arg = arg)
      parts <- lapply(seq_len(k), function(g)
        encode_columns(columns$components[[g]], x[[g]], sprintf("%s[[%d]]", arg, g), call))
      if (length(unique(vapply(parts, function(p) as.numeric(p$nrow), 1))) > 1L)
        tw_abort(sprintf("The vectors of %s must have the same length.", arg),
                 call = call, arg = arg)
      sel <- columns$selection
      idxs <- lapply(seq_len(nrow(sel)), function(r)
        tw_native(.interN_cpp(lapply(seq_along(parts), function(g) parts[[g]]$idxs[[sel[r, g]]])),
                  call = call))
      new_columns(idxs, columns$names, parts[[1]]$nrow, type = "interaction",
                  components = parts, selection = sel)
    })
}

#' @rdname design
#' @param drop_empty Drop columns that are zero on every row: `TRUE` or
#'   `FALSE`.
#' @return `design_matrix()`: a `dgCMatrix` with one row per data row and the
#'   columns of all sets in order, named.
#' @export
design_matrix <- function(..., drop_empty = TRUE) {
  parts <- check_columns(list(...), min = 1L)
  check_flag(drop_empty)
  idxs <- unlist(lapply(parts, `[[`, "idxs"), recursive = FALSE)
  names <- unlist(lapply(parts, `[[`, "names"))
  nrow <- parts[[1]]$nrow
  trip <- tw_native(.add_cols_cpp(idxs, 0L))
  keep <- if (drop_empty) trip$keep else rep(TRUE, length(idxs))
  j <- if (drop_empty) trip$j else rep.int(seq_along(idxs), lengths(idxs))
  Matrix::sparseMatrix(i = trip$i, j = j, x = rep(1, length(trip$i)),
                       dims = c(nrow, sum(keep)), dimnames = list(NULL, names[keep]))
}

#' Intersection of index columns
#'
#' The product of 0/1 columns held as index columns: the sorted row numbers
#' present in all of them, found by merging.
#'
#' @param ... One or more index columns (strictly increasing whole numbers
#'   from 1, without `NA`), or one list of them, passed unnamed: a named
#'   argument is an error, so that an option this function does not have
#'   (`nthreads = 2`) is never taken for a column. Unsorted or repeated row
#'   numbers are refused: merging them would give a wrong intersection.
#' @return An integer vector.
#' @section Errors:
#' Columns that are not strictly increasing whole numbers from 1, and named
#' arguments, raise `tarnwick_error_argument` (inheriting from
#' `tarnwick_error`).
#' @seealso [design_interactions()], which makes all such products of sets of
#'   columns.
#' @examples
#' index_intersect(c(1L, 2L, 3L, 4L), c(2L, 4L, 6L), c(4L, 8L))
#' @export
index_intersect <- function(...) {
  # a name on an index column is read as nothing, and an option misspelt
  # (nthreads = 2) would be taken for a column: both refused, unevaluated
  nm <- names2(as.list(substitute(list(...)))[-1L])
  if (any(nzchar(nm)))
    abort_unknown_args(nm[nzchar(nm)], "'...' takes only index columns, unnamed")
  cols <- list(...)
  if (length(cols) == 1L && is.list(cols[[1]])) cols <- cols[[1]]
  if (!length(cols))
    tw_abort("'...' must hold at least one index column.", arg = "'...'")
  for (k in seq_along(cols))
    cols[[k]] <- check_index_column(cols[[k]], arg = sprintf("index column %d of '...'", k))
  tw_native(if (length(cols) == 2L) .inter2_cpp(cols[[1]], cols[[2]]) else .interN_cpp(cols))
}

new_columns <- function(idxs, names, nrow, type, ...) {
  structure(list(idxs = idxs, names = names, nrow = nrow, type = type, ...),
            class = "tw_columns")
}

# Columns plus, with na = "column", the indicator of the missing rows `miss`.
columns_with_na <- function(idxs, names, nrow, miss, na, type, var, ...) {
  if (na == "column") {
    idxs <- c(idxs, list(miss))
    names <- c(names, paste0(var, "=NA"))
  }
  new_columns(idxs = idxs, names = names, nrow = nrow, type = type, var = var, na = na, ...)
}

# The rows where `x` is missing (with na = "column"), or an error naming how
# many there are (with na = "error"). Infinite numbers are always refused.
check_missing <- function(x, na, name, arg = "'x'", class = "argument", call = tw_caller()) {
  # the sum, which skips missing values without copying x, is finite unless a
  # value is infinite or the values are huge; only then are they looked at
  if (is.double(x) && length(x) && !is.finite(sum(x, na.rm = TRUE)) &&
      any(is.infinite(x)))
      tw_abort(sprintf("%s must not hold infinite values (position %d).", arg,
                       which(is.infinite(x))[1L]), class = class, call = call, arg = arg)
  if (!anyNA(x)) return(integer(0))
  miss <- which(is.na(x))
  if (na == "error")
    tw_abort(sprintf(paste0("%s has %d missing value(s), the first at position %d. Give them ",
                            "a column of their own with na = \"column\", or impute or drop ",
                            "them first."), arg, length(miss), miss[1L]),
             class = class, call = call, arg = arg, row = miss[1L])
  miss
}

# The names of a list, "" where there are none.
names2 <- function(x) {
  nm <- names(x)
  if (is.null(nm)) character(length(x)) else nm
}


# `parts`: the list of a function's `...`, returned without names (names
# given to column sets are not used). A named argument that is not a column
# set is an option misspelt or unknown (drop_emtpy = FALSE), never taken for
# a column set.
check_columns <- function(parts, min, call = tw_caller()) {
  ok <- vapply(parts, inherits, logical(1), "tw_columns")
  unknown <- nzchar(names2(parts)) & !ok
  if (any(unknown))
    abort_unknown_args(names(parts)[unknown], "'...' takes only \"tw_columns\" objects",
                       call = call)
  if (length(parts) < min || !all(ok))
    tw_abort(sprintf("'...' must be at least %d \"tw_columns\" object(s)%s.", min,
                     if (all(ok)) sprintf(", not %d", length(parts))
                     else sprintf("; argument %d is %s", which(!ok)[1L], type_label(parts[[which(!ok)[1L]]]))),
             call = call, arg = "'...'")
  rows <- vapply(parts, function(p) as.numeric(p$nrow), 1)
  if (length(unique(rows)) > 1L)
    tw_abort(sprintf("'...' must be column sets over the same rows; they have %s rows.",
                     paste(unique(rows), collapse = ", ")), call = call, arg = "'...'")
  unname(parts)
}

#' @export
print.tw_columns <- function(x, digits = NULL, ...) {
  check_dots_empty()
  print_digits(digits)
  cat(sprintf("<tw_columns: %d %s column(s) over %d rows>\n", length(x$idxs), x$type, x$nrow))
  if (length(x$names)) {
    shown <- utils::head(x$names, 8L)
    cat(" ", paste(shown, collapse = ", "),
        if (length(x$names) > 8L) sprintf(", ... (%d more)", length(x$names) - 8L), "\n")
  }
  invisible(x)
}
