# intervals(): the baseline, one rate per interval of the grid. Its code on
# a design row is the row's interval (1..K); it is made from the set-up's
# breaks when a design is built, and is not part of the cell key.

intervals_term <- function(breaks) {
  new_term("intervals", key = NA_character_, label = "intervals()", breaks = breaks,
           nlev = length(breaks) - 1L, labels = interval_labels(breaks))
}

interval_labels <- function(breaks) {
  b <- distinct_format(breaks)
  sprintf("interval(%s,%s]", b[-length(b)], b[-1L])
}

#' @export
term_columns.tw_term_intervals <- function(v, code, frame, n, full, call) {
  keep <- if (full) seq_len(v$nlev) else seq_len(v$nlev)[-1L]
  list(idxs = level_rows(code - 1L, v$nlev)[keep], names = v$labels[keep])
}

#' @export
term_coded.tw_term_intervals <- function(v) v$nlev > 1L

#' @export
term_tabulated.tw_term_intervals <- function(v) FALSE

# The time a numeric term sees on a row: its interval's midpoint.
#' @export
term_value.tw_term_intervals <- function(v, code, value) {
  b <- v$breaks
  ((b[-1L] + b[-length(b)]) / 2)[code]
}
