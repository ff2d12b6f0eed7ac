#' Survival and cumulative incidence from piecewise-constant hazards
#'
#' Turns predicted interval hazards into all-cause survival and cause-specific
#' cumulative incidence (absolute risk) along each subject's person-period
#' rows. Rows must be in time order within a subject and a subject's rows
#' must be together; rows are never reordered.
#'
#' With constant hazards \eqn{h_1, \dots, h_J} over a row of length \eqn{d}
#' and total \eqn{S = \sum_j h_j}, survival falls by the factor
#' \eqn{e^{-S d}} and the incidence of cause \eqn{j} grows by
#' \eqn{(h_j / S)(1 - e^{-S d})} times the survival to the row's start
#' (`method = "closed"`), or by \eqn{h_j d} times that survival
#' (`method = "euler"`, a first-order approximation).
#'
#' @section Subjects:
#' A subject is a run of consecutive rows with the same `id`. An id that
#' comes back after another id almost always means rows that are not sorted
#' by subject, so by default (`reused_ids = "error"`) it is an error; with
#' `reused_ids = "new_subject"` every run is a subject of its own (ids are
#' then only compared with the row before).
#'
#' @section Errors:
#' Argument mistakes raise `tarnwick_error_argument`; a negative hazard, found
#' while the rows are read, and an id that comes back raise
#' `tarnwick_error_data`, with the row (and column) in the message and as
#' the fields `row` and `col`. All inherit from `tarnwick_error`.
#'
#' @param hazard Hazards, one row per person-period row and one column per
#'   cause: a numeric matrix, a data frame of numeric columns, or a numeric
#'   vector (one cause). Not negative; missing and infinite values are
#'   handled as `nonfinite` says.
#' @param dt Length of each row's interval (time at risk in it): finite
#'   non-negative numbers, one per row or a single one for all rows.
#' @param id Subject of each row: a vector or factor of any type, one per
#'   row, no `NA`.
#' @param cause The cause: a column number of `hazard` (a whole number) or a
#'   column name.
#' @param method `"closed"` (exact for constant hazards, the default) or
#'   `"euler"`.
#' @param nonfinite What a missing or infinite hazard means: `"na"` (the
#'   default) makes the row and the rest of its subject's rows `NA`; `"zero"`
#'   counts it as 0.
#' @param reused_ids What an id that comes back after another id means:
#'   `"error"` (the default) or `"new_subject"`. See *Subjects*.
#' @return `pch_survival()` and `pch_cif()`: a numeric vector aligned with the
#'   rows. `pch_predict()`: a data frame with `id`, `survival` and one column
#'   `cif_<cause>` per cause.
#' @seealso The workflow: [person_period()] makes the rows, [design_matrix()]
#'   their design, [design_frame()] shows how to fit the hazards,
#'   [cv_deviance()] compares fitted models.
#' @examples
#' haz <- cbind(relapse = c(0.10, 0.12, 0.30), death = c(0.05, 0.05, 0.10))
#' id <- c(1, 1, 2)
#' pch_predict(haz, dt = 1, id = id)
#' pch_cif(haz, dt = c(1, 1, 1), id = id, cause = "death", method = "euler")
#' @export
pch_predict <- function(hazard, dt, id, method = c("closed", "euler"),
                        nonfinite = c("na", "zero"), reused_ids = c("error", "new_subject")) {
  call <- sys.call()
  check_required(c("hazard", "dt", "id"))
  method <- check_choice(method, c("closed", "euler"))
  nonfinite <- check_choice(nonfinite, c("na", "zero"))
  rows <- pch_rows(hazard, dt, id, reused_ids)
  causes <- colnames(rows$haz)
  if (is.null(causes)) causes <- as.character(seq_len(ncol(rows$haz)))
  # the library's errors (a negative hazard at some row) carry the user's
  # call, not that of the function mapped over the causes
  cif <- lapply(seq_len(ncol(rows$haz)), function(k) cif_rows(rows, k, method, nonfinite, call))
  names(cif) <- paste0("cif_", causes)
  new_data_frame(c(list(id = id, survival = survival_rows(rows, nonfinite)), cif),
                 length(rows$dt))
}

#' @rdname pch_predict
#' @export
pch_survival <- function(hazard, dt, id, nonfinite = c("na", "zero"),
                         reused_ids = c("error", "new_subject")) {
  check_required(c("hazard", "dt", "id"))
  nonfinite <- check_choice(nonfinite, c("na", "zero"))
  survival_rows(pch_rows(hazard, dt, id, reused_ids), nonfinite)
}

#' @rdname pch_predict
#' @export
pch_cif <- function(hazard, dt, id, cause = 1L, method = c("closed", "euler"),
                    nonfinite = c("na", "zero"), reused_ids = c("error", "new_subject")) {
  check_required(c("hazard", "dt", "id"))
  method <- check_choice(method, c("closed", "euler"))
  nonfinite <- check_choice(nonfinite, c("na", "zero"))
  rows <- pch_rows(hazard, dt, id, reused_ids)
  cif_rows(rows, cause_index(cause, rows$haz), method, nonfinite)
}

pch_names <- c(hazards = "hazard", haz = "hazard", cause_idx = "cause", dt = "dt")

survival_rows <- function(rows, nonfinite, call = tw_caller()) {
  tw_native(.pch_survival(rows$id, rows$dt, rows$haz, nonfinite == "zero"), pch_names,
            call = call)
}

cif_rows <- function(rows, k, method, nonfinite, call = tw_caller()) {
  f <- if (method == "closed") .pch_absolute_risk else .pch_absolute_risk_euler
  tw_native(f(rows$id, rows$dt, rows$haz, k, TRUE, nonfinite == "zero"), pch_names, call = call)
}

# The checked rows shared by the three functions: hazard matrix, dt (recycled)
# and integer subject codes.
pch_rows <- function(hazard, dt, id, reused_ids, call = tw_caller()) {
  reused_ids <- check_choice(reused_ids, c("error", "new_subject"), arg = "'reused_ids'", call = call)
  haz <- hazard_matrix(hazard, call)
  n <- nrow(haz)
  check_number(dt, min = 0, arg = "'dt'", call = call)
  dt <- check_same_length(dt, n, "the rows of 'hazard'", recycle = TRUE, arg = "'dt'", call = call)
  if (!is.atomic(id) || !is.null(dim(id)) || is.null(id))
    tw_abort(sprintf("'id' must be a vector or factor, not %s.", type_label(id)),
             call = call, arg = "'id'")
  check_same_length(id, n, "the rows of 'hazard'", arg = "'id'", call = call)
  if (anyNA(id)) tw_abort("'id' must not be missing.", call = call, arg = "'id'")
  list(haz = haz, dt = as.double(dt), id = subject_codes(id, reused_ids == "error", call))
}

hazard_matrix <- function(hazard, call = tw_caller()) {
  if (is.data.frame(hazard)) {
    ok <- vapply(hazard, function(x) is.numeric(x) && !is.object(x), logical(1))
    if (!all(ok))
      tw_abort(sprintf("'hazard' columns must be numeric; column %d is %s.", which(!ok)[1L],
                       type_label(hazard[[which(!ok)[1L]]])), call = call, arg = "'hazard'")
    hazard <- as.matrix(hazard)
  } else if (is.numeric(hazard) && is.null(dim(hazard)) && !is.object(hazard)) {
    hazard <- matrix(hazard, ncol = 1L)
  } else if (!is.matrix(hazard) || !is.numeric(hazard) || is.object(hazard)) {
    tw_abort(sprintf("'hazard' must be a numeric matrix, data frame or vector, not %s.",
                     type_label(hazard)), call = call, arg = "'hazard'")
  }
  if (ncol(hazard) < 1L)
    tw_abort("'hazard' must have at least one column (one cause).", call = call, arg = "'hazard'")
  hazard
}

cause_index <- function(cause, haz, call = tw_caller()) {
  causes <- colnames(haz)
  if (is.null(causes)) causes <- as.character(seq_len(ncol(haz)))
  match_cause(cause, causes, call = call)
}

# Integer codes equal exactly where neighbouring ids are: numbered by first
# appearance, so that the rows of each subject are together exactly when the
# codes never decrease. With `strict`, an id that comes back is an error.
subject_codes <- function(id, strict = FALSE, call = tw_caller()) {
  if (is.integer(id) && !is.object(id) && !is.unsorted(id)) return(id)
  if (!strict && is.integer(id) && !is.object(id)) return(id)
  codes <- match(id, unique(id))
  if (strict && is.unsorted(codes)) {
    i <- which(diff(codes) < 0L)[1L] + 1L
    tw_abort(sprintf(paste0("'id' comes back to an earlier subject at row %d (%s), after ",
                            "another one: sort the rows by subject (and time), or pass ",
                            "reused_ids = \"new_subject\" if every run of rows is a ",
                            "subject of its own."), i,
                     encodeString(as.character(id[i]), quote = '"')),
             class = "data", call = call, arg = "'id'", row = i)
  }
  codes
}
