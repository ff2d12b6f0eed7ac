# A numeric column that numeric terms or smooths use, binned for the table
# (edges from bin_edges() over the set-up's subjects): its code is its bin,
# and the table carries the exposure-weighted sums of its values, so that
# numeric terms see its mean over each (cell, interval).

binned_term <- function(cov, edges) {
  new_term("binned", key = cov, label = cov, name = cov, expr = as.name(cov), edges = edges,
           nlev = length(edges) + 1L, labels = character())
}

#' @export
term_encode.tw_term_binned <- function(v, data, call) {
  x <- covariate_values(v, data, call)
  list(code = findInterval(x, v$edges), value = x)
}

# The values of a binned covariate in `data`, as doubles.
covariate_values <- function(v, data, call) {
  x <- data[[v$name]]
  if (is.null(x))
    tw_abort(sprintf("The data have no column '%s' (a numeric covariate of the learners).", v$name),
             class = "data", call = call)
  if (!is.numeric(x) || is.object(x))
    tw_abort(sprintf("Covariate '%s' must be numeric, as in the set-up's data, not %s.", v$name,
                     type_label(x)), class = "data", call = call)
  check_covariate(x, v$name, call)
  as.double(x)
}

#' @export
term_tabulated.tw_term_binned <- function(v) TRUE

#' @export
term_sums.tw_term_binned <- function(v) TRUE

#' @export
term_value.tw_term_binned <- function(v, code, value) value

#' @export
term_describe.tw_term_binned <- function(v)
  sprintf("%d bins (exposure-weighted means), edges %s", v$nlev, truncated(distinct_format(v$edges), 4L))

#' @export
term_reference.tw_term_binned <- function(v)
  list(values = stats::setNames(list(middle(v$edges)), v$name), weak = FALSE)

# The covariate's exposure-weighted mean in each bin, weighted by the bin's
# person-time in the fit's table; the bins' edges without a table.
#' @export
term_spread.tw_term_binned <- function(v, name, fit) {
  if (v$name != name) return(NULL)
  tab <- fit$table
  if (is.null(tab) || !length(v$edges)) return(list(cuts = v$edges))
  r <- tab$rows
  code <- decode_cells(fit$setup, r$cell)[[v$key]]
  E <- tapply(r$exposure, code, sum)
  mean_value <- tapply(r[[xsum_name(v)]], code, sum)[E > 0] / E[E > 0]
  exposure_quantiles(mean_value, E[E > 0], c(lo = 0.01, ref = 0.5, hi = 0.99))
}

#' @export
term_takes.tw_term_binned <- function(v, arg) if (arg == "bins") v$name else character()

check_covariate <- function(x, cov, call, chunk = NULL) {
  bad <- which(!is.finite(x))
  if (length(bad))
    tw_abort(sprintf("Numeric covariate %s has %d missing or infinite value(s), the first in row %d%s; impute or drop those rows, or give them a level of their own with steps(%s, ncuts, na = \"level\").",
                     cov, length(bad), bad[1L], if (is.null(chunk)) "" else sprintf(" of chunk %s", chunk),
                     cov),
             class = "data", call = call, row = bad[1L])
}
