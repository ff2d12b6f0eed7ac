#' Person-period data from survival times
#'
#' Splits follow-up on a grid of intervals and returns one row per group and
#' interval with the exposure (time at risk), the events of every cause and
#' the number of subjects whose follow-up ends there: the data on which
#' piecewise-constant hazards are fitted as Poisson rates, with
#' `log(exposure)` as offset.
#'
#' Interval `q` is \eqn{(b_{q-1}, b_q]}; a subject whose follow-up ends at
#' time `t` in interval `q` contributes the full width of every earlier
#' interval and `t - b_{q-1}` to interval `q`. A time of 0 ends in the first
#' interval with no exposure.
#'
#' @param time Follow-up times, non-negative and not beyond the last break.
#' @param status Status at the end of follow-up: 0 for censored, `1..J` for
#'   an event of cause `j`.
#' @param breaks Interval break points `0 = b0 < b1 < ... < bK`.
#' @param group Optional grouping variables (a data frame or a list of
#'   vectors as long as `time`). Subjects with equal values form one group, so
#'   the result is aggregated Poisson data. When `NULL`, every subject is its
#'   own group and the result is individual person-period data with an `id`
#'   column holding the subject's position in `time`.
#' @param weights Optional non-negative case weights (default 1).
#' @param causes Number of causes `J`, or their names (defaults to the
#'   largest status code).
#' @return A data frame ordered by group and interval, with the grouping
#'   variables (or `id`), `interval`, `tstart`, `tstop`, `exposure`, one event
#'   column per cause (`event_<cause>`) and `n_end`, the (weighted) number of
#'   subjects whose follow-up ends in the interval.
#' @examples
#' pp <- person_period(time = c(0.5, 2.5, 3), status = c(1, 0, 2),
#'                     breaks = c(0, 1, 2, 3))
#' pp
#' # grouped: one row per group and interval
#' person_period(time = c(0.5, 2.5, 3, 1.2), status = c(1, 0, 2, 2),
#'               breaks = 0:3, group = list(sex = c("f", "m", "f", "f")))
#' @export
person_period <- function(time, status, breaks, group = NULL, weights = NULL,
                          causes = NULL) {
  n <- length(time)
  check_breaks(breaks)
  if (!is.numeric(time) || anyNA(time))
    stop("'time' must be a numeric vector without missing values.", call. = FALSE)
  if (any(time < 0)) stop("'time' must not be negative.", call. = FALSE)
  if (any(time > breaks[length(breaks)]))
    stop("'time' must not exceed the last break (", breaks[length(breaks)], ").",
         call. = FALSE)
  if (length(status) != n) stop("'status' must have the same length as 'time'.", call. = FALSE)
  if (!is.numeric(status) || anyNA(status) || any(status != round(status)) || any(status < 0))
    stop("'status' must hold 0 (censored) or a cause number 1, 2, ...", call. = FALSE)
  cause_names <- cause_labels(causes, status)
  if (any(status > length(cause_names)))
    stop("'status' holds a cause number above the number of causes (",
         length(cause_names), ").", call. = FALSE)
  if (is.null(weights)) weights <- rep(1, n)
  if (!is.numeric(weights) || length(weights) != n || anyNA(weights) || any(weights < 0))
    stop("'weights' must be non-negative numbers, one per subject.", call. = FALSE)

  # terminal interval q with b[q-1] < t <= b[q]; t = 0 ends in interval 1
  q <- pmax(findInterval(time, breaks, left.open = TRUE), 1L)
  tij <- time - breaks[q]

  g <- group_ids(group, n)
  ord <- order(g$gid)
  args <- list(gid = g$gid[ord], node_ix = q[ord], tij = (tij * weights)[ord],
               N = weights[ord], widths = diff(breaks))
  events <- vector("list", length(cause_names))
  for (j in seq_along(cause_names)) {
    res <- .expand_terminal_grouped_cpp(args$gid, args$node_ix, args$tij,
                                        ((status == j) * weights)[ord], args$N, args$widths)
    if (j == 1L) base <- res
    events[[j]] <- res$deltaij
  }
  if (!length(cause_names))  # censored only: the exposure still counts
    base <- .expand_terminal_grouped_cpp(args$gid, args$node_ix, args$tij,
                                         numeric(n), args$N, args$widths)
  names(events) <- sprintf("event_%s", cause_names)

  out <- data.frame(g$values[base$gid, , drop = FALSE],
                    interval = base$node_ix,
                    tstart = breaks[base$node_ix],
                    tstop = breaks[base$node_ix + 1L],
                    exposure = base$tij,
                    check.names = FALSE)
  out[names(events)] <- events
  out$n_end <- base$N_terminal
  rownames(out) <- NULL
  out
}

check_breaks <- function(breaks) {
  if (!is.numeric(breaks) || length(breaks) < 2L || anyNA(breaks) || any(!is.finite(breaks)))
    stop("'breaks' must be at least two finite numbers.", call. = FALSE)
  if (breaks[1] != 0) stop("'breaks' must start at 0.", call. = FALSE)
  if (any(diff(breaks) <= 0)) stop("'breaks' must be strictly increasing.", call. = FALSE)
}

cause_labels <- function(causes, status) {
  if (is.null(causes)) return(as.character(seq_len(max(0, status))))
  if (is.numeric(causes) && length(causes) == 1L) return(as.character(seq_len(causes)))
  as.character(causes)
}

# Integer group ids 1..G in the sort order of the grouping variables, and one
# row of values per group.
group_ids <- function(group, n) {
  if (is.null(group))
    return(list(gid = seq_len(n), values = data.frame(id = seq_len(n))))
  group <- as.data.frame(group, stringsAsFactors = FALSE)
  if (nrow(group) != n)
    stop("'group' must have one row per subject.", call. = FALSE)
  if (!ncol(group)) stop("'group' must hold at least one variable.", call. = FALSE)
  ord <- do.call(order, unname(as.list(group)))
  sorted <- group[ord, , drop = FALSE]
  new <- !duplicated(sorted)  # sorted, so equal rows are neighbours
  gid <- integer(n)
  gid[ord] <- cumsum(new)
  values <- sorted[new, , drop = FALSE]
  rownames(values) <- NULL
  list(gid = gid, values = values)
}
