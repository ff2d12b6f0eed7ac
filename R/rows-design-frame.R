#' The design as a data frame, and how to fit it
#'
#' `design_frame()` returns sets of design columns as a data frame of 0/1
#' integer columns with syntactic names (`age>=52.1` becomes `age..52.1`),
#' for model formulas. It is meant for small designs: a dense copy of a
#' design of 10^6 rows and 100 columns takes 400 MB, so it refuses more than
#' `max_cells` cells; large designs are fitted from the sparse matrix.
#'
#' @section Fitting the design:
#' Piecewise-constant hazards are Poisson rates: the events of a
#' person-period row are Poisson with mean `rate * exposure`, so the models
#' are Poisson regressions with offset `log(exposure)`. Rows with zero
#' exposure carry no information about a rate (an event at time 0 cannot be
#' fitted by one) and are left out. The baseline hazard is a factor of the
#' interval. Two routes:
#'
#' * **Small designs: `glm()` or `glm.fit()` on dense columns.** `glm()` does
#'   not take a sparse matrix (`glm(y ~ X)` with a `dgCMatrix` fails with
#'   "invalid type (S4)"): give it `design_frame()` columns in a data frame,
#'   or give `glm.fit()` the dense matrix
#'   `cbind(1, as.matrix(design_matrix(...)))`. Leave out one reference
#'   level per factor (`drop =`) when the model has an intercept.
#' * **Large designs: `glmnet(family = "poisson")` on the `dgCMatrix`** from
#'   [design_matrix()], with `offset = log(exposure)`. At prediction,
#'   `predict()` needs `newoffset`: `newoffset = log(exposure)` gives the
#'   expected counts (`type = "response"`), `newoffset = 0` (one per row) the
#'   hazards themselves, which is what [pch_predict()] takes. New data are
#'   encoded with [design_encode()] so that they get the same columns.
#'
#' @section Errors:
#' Argument mistakes raise `tarnwick_error_argument` (inheriting from
#' `tarnwick_error`).
#'
#' @param ... One or more `"tw_columns"` objects over the same rows. Names
#'   given to them are not used; a named argument that is not a
#'   `"tw_columns"` object is an error (a misspelt `max_cels = 1e8` is never
#'   taken for a column set).
#' @param drop_empty Drop columns that are zero on every row: `TRUE` or
#'   `FALSE`.
#' @param max_cells Largest number of cells (rows times columns) to build: a
#'   single non-negative number.
#' @return A data frame with one integer 0/1 column per design column, named
#'   by `make.names(unique = TRUE)`; the attribute `"design_names"` holds the
#'   original column names.
#' @seealso [person_period()] -> [design_numeric()], [design_factor()],
#'   [design_interactions()] -> fit (this page) -> [cv_deviance()] ->
#'   [pch_predict()].
#' @examples
#' set.seed(2)
#' n <- 300
#' age <- round(runif(n, 40, 80))
#' time <- rexp(n, 0.05 * exp((age - 60) / 20))
#' status <- as.integer(time < 8)
#' pp <- person_period(pmin(time, 8), status, breaks = c(0, 2, 4, 8))
#' pp <- pp[pp$exposure > 0, ]
#' iv <- design_factor(pp$interval, name = "interval", drop = "1")
#' a <- design_numeric(age[pp$id], ncuts = 2, name = "age")
#'
#' # glm() with a formula on the data frame of 0/1 columns
#' d <- cbind(pp[c("event_1", "exposure")], design_frame(iv, a))
#' fit <- glm(event_1 ~ . - exposure + offset(log(exposure)), family = poisson, data = d)
#' coef(fit)
#'
#' # glm.fit() on the dense matrix: the same coefficients
#' X <- design_matrix(iv, a)
#' fit2 <- glm.fit(cbind(1, as.matrix(X)), pp$event_1, offset = log(pp$exposure),
#'                 family = poisson())
#' all.equal(unname(coef(fit)), unname(fit2$coefficients))
#'
#' # glmnet on the sparse matrix, and hazards for pch_predict()
#' if (requireNamespace("glmnet", quietly = TRUE)) {
#'   gfit <- glmnet::glmnet(X, pp$event_1, family = "poisson",
#'                          offset = log(pp$exposure), lambda = 0.001)
#'   hazard <- predict(gfit, newx = X, newoffset = rep(0, nrow(X)), type = "response")
#'   head(pch_predict(hazard[, 1], dt = pp$exposure, id = pp$id))
#' }
#' @export
design_frame <- function(..., drop_empty = TRUE, max_cells = 1e7) {
  parts <- check_columns(list(...), min = 1L)
  check_flag(drop_empty)
  check_number(max_cells, min = 0, len = 1L, finite = FALSE)
  idxs <- unlist(lapply(parts, `[[`, "idxs"), recursive = FALSE)
  names <- unlist(lapply(parts, `[[`, "names"))
  if (drop_empty) {
    keep <- lengths(idxs) > 0L
    idxs <- idxs[keep]
    names <- names[keep]
  }
  n <- parts[[1]]$nrow
  if (as.numeric(n) * length(idxs) > max_cells)
    tw_abort(sprintf(paste0("The design has %s cells (%d rows x %d columns), more than ",
                            "'max_cells' (%s): fit it from design_matrix() (e.g. with ",
                            "glmnet), or raise 'max_cells'."),
                     format(as.numeric(n) * length(idxs)), n, length(idxs), format(max_cells)),
             arg = "'max_cells'")
  cols <- lapply(idxs, function(ix) {
    v <- integer(n)
    v[ix] <- 1L
    v
  })
  names(cols) <- make.names(names, unique = TRUE)
  out <- new_data_frame(cols, n)
  attr(out, "design_names") <- names
  out
}
