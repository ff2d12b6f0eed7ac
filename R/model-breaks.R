#' Interval breaks proposed from the data
#'
#' Starts from candidate breaks at quantiles of the event times (all causes
#' together) and merges neighbouring intervals, from the first on, until
#' every interval holds at least `min_events` events of every cause; a short
#' remainder at the end joins the last interval. The breaks start at 0, or,
#' for counting-process follow-up `Surv(start, stop, event)` (delayed entry,
#' for example age as the time scale), at the earliest entry, and end at the
#' largest follow-up time, so they always cover the follow-up.
#' Intervals without events of a cause give rates that go to zero and
#' unstable fits; this grid avoids them.
#'
#' @param time Follow-up (stop) times, or a [survival::Surv()] object (then
#'   `event` is taken from it).
#' @param event Event at `time`: 0/1, logical, or a factor whose first level
#'   is censoring (the other levels are the causes), or 0 (censored) and
#'   `1..J` for cause `j`.
#' @param min_events Least number of events of every cause per interval.
#' @param n Number of candidate intervals (quantiles of the event times)
#'   before merging: the most intervals the grid can have.
#' @return A numeric vector of breaks `b0 < ... < bK = max(time)`, `b0` being
#'   0 or the earliest entry.
#' @seealso [pch_setup()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pch_breaks(pbc0$time / 365.25, factor(pbc0$status), min_events = 5)
#' @export
pch_breaks <- function(time, event, min_events = 10L, n = 30L) {
  check_required("time")
  if (inherits(time, "Surv")) {
    if (!missing(event))
      tw_abort("'event' must be left out when 'time' is a Surv object.", arg = "'event'")
    y <- surv_outcome(time, counting = TRUE, class = "argument")
    time <- y$stop
    event <- y$code
    origin <- if (y$counting && length(y$start)) min(y$start) else 0
  } else {
    check_number(time, min = 0)
    check_required("event")
    event <- event_outcome(event)$code
    check_same_length(event, length(time), "'time'")
    origin <- 0
  }
  min_events <- check_count(min_events, min = 1L)
  n <- check_count(n, min = 1L)
  if (!length(time)) tw_abort("'time' must hold at least one follow-up time.", arg = "'time'")
  breaks_from_events(time, event, min_events, n, origin)
}

# The grid from checked stop times and event codes (0 censored, j cause j),
# starting at `origin` (0, or the earliest entry).
breaks_from_events <- function(time, event, min_events, n, origin = 0, call = tw_caller()) {
  tmax <- max(time)
  # a grid must end at a finite time: [0, Inf] has no rate to estimate
  if (!is.finite(tmax))
    tw_abort(sprintf("Follow-up times must be finite to propose breaks; found %s at row %d.",
                     format(tmax), which(!is.finite(time))[1L]), class = "data", call = call)
  if (!(tmax > origin))
    tw_abort(sprintf("Follow-up times must not all be %s (the start of the grid).", format(origin)),
             class = "data", call = call)
  J <- max(event)
  ev <- time[event > 0]
  if (J == 0L || !length(ev)) return(c(origin, tmax))
  cand <- unique(stats::quantile(ev, seq_len(n - 1L) / n, names = FALSE, type = 7))
  cand <- c(origin, cand[cand > origin & cand < tmax], tmax)
  # events of every cause in each candidate interval (b[q-1], b[q]]
  q <- pmax(findInterval(time[event > 0], cand, left.open = TRUE), 1L)
  counts <- matrix(0, length(cand) - 1L, J)
  for (j in seq_len(J)) counts[, j] <- tabulate(q[event[event > 0] == j], length(cand) - 1L)
  merge_candidates(cand, counts, min_events, origin, tmax)
}

# Candidate intervals merged from the first on until each holds at least
# `min_events` events of every cause (`counts`: intervals x causes); a
# remainder short of events joins the last interval.
merge_candidates <- function(cand, counts, min_events, origin, tmax) {
  keep <- origin
  acc <- numeric(ncol(counts))
  for (k in seq_len(nrow(counts))) {
    acc <- acc + counts[k, ]
    if (all(acc >= min_events)) {
      keep <- c(keep, cand[k + 1L])
      acc <- numeric(ncol(counts))
    }
  }
  if (keep[length(keep)] != tmax) {
    if (length(keep) > 1L) keep[length(keep)] <- tmax else keep <- c(origin, tmax)
  }
  keep
}
