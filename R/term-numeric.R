# A numeric term (x, log(x), splines::ns(x, 3), poly(x, 2), a function of
# the interval's time...): evaluated on the table's rows at their
# covariates' exposure-weighted means, its state (knots, coefficients of
# orthogonal polynomials) kept in `expr` through makepredictcall(). It adds
# nothing to the cell key: its covariates (`covs`, the data columns and the
# time it uses) are tabulated by their bins.

# The record from the term's values on the set-up's rows (`x`), which must
# be finite there: a term such as log(x) is checked on the raw values, not
# only at the means it is later evaluated at.
numeric_term <- function(x, expr, label, orig, env, learner, call, data_names) {
  covs <- term_covariates(orig, data_names)
  if (!length(covs))
    tw_abort(sprintf("Term %s of learner '%s' uses no column of the data.", label, learner),
             class = "model", call = call)
  v <- new_term("numeric", key = paste0("~", label), label = label, expr = expr, env = env,
                nlev = 1L, covs = covs, labels = column_labels(label, x))
  # a missing covariate is reported by the covariate's own check
  check_term_finite(v, x, call, na_ok = TRUE)
  v
}

term_covariates <- function(e, data_names) intersect(all.vars(e), c(data_names, time_name))

# A term's values must be finite: the first row where they are not is
# reported with the covariates there (`frame`, when given). `na_ok`: a
# missing value (not NaN) is left to the check of the missing covariate.
check_term_finite <- function(v, x, call, frame = NULL, na_ok = FALSE, rows = NULL) {
  x <- as.matrix(x)
  bad <- !is.finite(x)
  if (na_ok) bad <- bad & !(is.na(x) & !is.nan(x))
  if (!any(bad)) return(invisible())
  r <- which(rowSums(bad) > 0)[1L]
  j <- which(bad[r, ])[1L]
  col <- if (ncol(x) > 1L) sprintf(" in its column %d (%s)", j, v$labels[j]) else ""
  # rows of the data are named; rows of a design are not the user's
  row <- if (!is.null(rows)) rows[r] else if (is.null(frame)) r
  vals <- vapply(intersect(v$covs, names(frame)), function(c) format(frame[[c]][r]), "")
  at <- paste(c(if (length(vals)) paste(names(vals), vals, sep = " = ", collapse = ", "),
                if (!is.null(row)) sprintf("row %d of the data", row)), collapse = " in ")
  tw_abort(sprintf("Term %s is not finite (%s)%s at %s; restrict the data or change the term.",
                   v$label, format(x[r, j]), col, at), class = "data", call = call, row = row)
}

# New data: the term on the raw values of its covariates (the distinct
# values, when it uses one column), before they are binned.
#' @export
term_encode.tw_term_numeric <- function(v, data, call) {
  cols <- intersect(v$covs, names(data))
  if (length(cols) == length(v$covs)) {
    rows <- if (length(cols) == 1L) which(!duplicated(data[[cols]]))
    frame <- if (length(cols) == 1L) stats::setNames(list(data[[cols]][rows]), cols) else data
    x <- eval_term(v, frame, call)
    check_term_finite(v, x, call, frame, na_ok = TRUE, rows = rows)
    term_warnings(v, x, call)
  }
  list(code = 0L, value = NULL)
}

# The term's columns, as sparse columns: rows where it is not 0 and its
# values there. The term is evaluated once per run of rows alike in its
# covariates (a profile's rows in every interval, unless it is a function
# of time; see row_runs()), as a term of a model frame is a function of its
# row's values.
#' @export
term_columns.tw_term_numeric <- function(v, code, frame, n, full, call) {
  runs <- row_runs(frame[intersect(v$covs, names(frame))], n)
  u <- runs$first
  sub <- if (length(u) < n) lapply(frame, `[`, u) else frame
  x <- eval_term(v, sub, call)
  held <- attr(x, "held")
  x <- as.matrix(x)
  if (nrow(x) != length(u) || ncol(x) != length(v$labels))
    tw_abort(sprintf("Term %s gives %d x %d values on %d rows, not the %d column(s) it had in the set-up.",
                     v$label, nrow(x), ncol(x), length(u), length(v$labels)), class = "data",
             call = call)
  check_term_finite(v, x, call, sub)
  warn_held(held, sprintf("Term %s", v$label), call)
  if (length(u) < n) x <- x[runs$run, , drop = FALSE]
  idxs <- lapply(seq_len(ncol(x)), function(j) which(x[, j] != 0))
  list(idxs = idxs, vals = lapply(seq_len(ncol(x)), function(j) x[idxs[[j]], j]),
       names = v$labels)
}

#' @export
term_tabulated.tw_term_numeric <- function(v) FALSE

#' @export
term_per_unit.tw_term_numeric <- function(v) length(v$labels) == 1L
