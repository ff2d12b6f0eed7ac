#' Sparse 0/1 design columns
#'
#' Design columns are held as *index columns*: for each 0/1 column, the
#' increasing row numbers at which it equals 1. `design_numeric()` makes the
#' step functions \eqn{x \ge c} of a numeric covariate at quantile cut points
#' `c`; `design_factor()` makes one indicator per level of a factor;
#' `design_interactions()` makes every product of one column from each of
#' several sets and keeps those that are not all zero. `design_matrix()`
#' binds sets of columns into a sparse `dgCMatrix`.
#'
#' Numeric cut points are empirical quantiles of the finite values of `x` at
#' probabilities `i / (ncuts + 1)`; repeated quantiles count once and the
#' minimum is never a cut point, so no column is constant over the finite
#' rows. Missing and infinite values belong to no column.
#'
#' @param x A numeric vector (`design_numeric()`), a factor or a vector to
#'   be turned into one (`design_factor()`), or, in `design_encode()`, the new
#'   data: a vector, or for interactions a list with one vector per component.
#' @param ncuts Number of quantile probabilities at which cut points are
#'   taken.
#' @param name Variable name used in column names.
#' @param digits Significant digits of cut points in column names.
#' @param drop Levels whose columns are left out, such as a reference level
#'   when the model has an intercept or another full set of indicators.
#' @return An object of class `"tw_columns"`: a list with `idxs` (the index
#'   columns), `names` (column names, such as `age>=52.1`, `edema=1` or
#'   `age>=52.1:edema=1`), `nrow`, and what is needed to encode new data
#'   the same way (`cutpoints`, `levels` or the interaction's components and
#'   `selection`).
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
#' @name design
NULL

#' @rdname design
#' @export
design_numeric <- function(x, ncuts = 10L, name = deparse(substitute(x)), digits = 4L) {
  force(name)
  if (!is.numeric(x) && !is.logical(x)) stop("'x' must be numeric.", call. = FALSE)
  res <- .mk_main_numeric_cpp(x, ncuts)
  new_columns(res$idxs, paste0(name, ">=", signif(res$cutpoints, digits)), length(x),
              type = "numeric", var = name, cutpoints = res$cutpoints)
}

#' @rdname design
#' @export
design_factor <- function(x, name = deparse(substitute(x)), drop = character()) {
  force(name)
  if (!is.factor(x)) x <- factor(x)
  keep <- !levels(x) %in% drop
  res <- .mk_main_factor_cpp(x, nlevels(x))
  new_columns(res$idxs[keep], paste0(name, "=", levels(x))[keep], length(x),
              type = "factor", var = name, levels = levels(x), keep = keep)
}

#' @rdname design
#' @param ... For `design_interactions()`, two or more `"tw_columns"`
#'   objects over the same rows; for `design_matrix()`, any number of them.
#' @param sep Separator of component names in interaction column names.
#' @export
design_interactions <- function(..., sep = ":") {
  parts <- list(...)
  check_columns(parts, "design_interactions", min = 2L)
  res <- .inter_cols_batch_cpp(lapply(parts, `[[`, "idxs"), 0L)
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
  stopifnot(inherits(columns, "tw_columns"))
  switch(columns$type,
    numeric = {
      idxs <- lapply(columns$cutpoints, function(cut) which(is.finite(x) & x >= cut))
      new_columns(idxs, columns$names, length(x), type = "numeric", var = columns$var,
                  cutpoints = columns$cutpoints)
    },
    factor = {
      f <- factor(x, levels = columns$levels)
      idxs <- .mk_main_factor_cpp(f, length(columns$levels))$idxs[columns$keep]
      new_columns(idxs, columns$names, length(x), type = "factor", var = columns$var,
                  levels = columns$levels, keep = columns$keep)
    },
    interaction = {
      if (!is.list(x) || length(x) != length(columns$components))
        stop("'x' must be a list with one vector per component of the interaction.",
             call. = FALSE)
      parts <- Map(design_encode, columns$components, x)
      sel <- columns$selection
      idxs <- lapply(seq_len(nrow(sel)), function(r)
        .interN_cpp(lapply(seq_along(parts), function(g) parts[[g]]$idxs[[sel[r, g]]])))
      new_columns(idxs, columns$names, parts[[1]]$nrow, type = "interaction",
                  components = parts, selection = sel)
    })
}

#' @rdname design
#' @param drop_empty Drop columns that are zero on every row.
#' @return `design_matrix()`: a `dgCMatrix` with one row per data row and the
#'   columns of all sets in order, named.
#' @export
design_matrix <- function(..., drop_empty = TRUE) {
  parts <- list(...)
  check_columns(parts, "design_matrix", min = 1L)
  idxs <- unlist(lapply(parts, `[[`, "idxs"), recursive = FALSE)
  names <- unlist(lapply(parts, `[[`, "names"))
  nrow <- parts[[1]]$nrow
  trip <- .add_cols_cpp(idxs, 0L)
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
#' @param ... Two or more index columns (increasing integer vectors), or one
#'   list of them.
#' @return An integer vector.
#' @examples
#' index_intersect(c(1L, 2L, 3L, 4L), c(2L, 4L, 6L), c(4L, 8L))
#' @export
index_intersect <- function(...) {
  cols <- list(...)
  if (length(cols) == 1L && is.list(cols[[1]])) cols <- cols[[1]]
  if (length(cols) == 2L) .inter2_cpp(cols[[1]], cols[[2]]) else .interN_cpp(cols)
}

new_columns <- function(idxs, names, nrow, type, ...) {
  structure(list(idxs = idxs, names = names, nrow = nrow, type = type, ...),
            class = "tw_columns")
}

check_columns <- function(parts, fun, min) {
  if (length(parts) < min || !all(vapply(parts, inherits, logical(1), "tw_columns")))
    stop(fun, "() needs at least ", min, " \"tw_columns\" object(s).", call. = FALSE)
  if (length(unique(vapply(parts, function(p) as.numeric(p$nrow), 1))) > 1L)
    stop(fun, "(): all column sets must have the same number of rows.", call. = FALSE)
}

#' @export
print.tw_columns <- function(x, ...) {
  cat(sprintf("<tw_columns: %d %s column(s) over %d rows>\n", length(x$idxs), x$type, x$nrow))
  if (length(x$names)) {
    shown <- utils::head(x$names, 8L)
    cat(" ", paste(shown, collapse = ", "),
        if (length(x$names) > 8L) sprintf(", ... (%d more)", length(x$names) - 8L), "\n")
  }
  invisible(x)
}
