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
#' interval with no exposure. A subject of weight 0 contributes no row.
#'
#' @section Status conventions:
#' The status follows the conventions of the survival package:
#' * numbers: 0 is censored and `1, ..., J` an event of cause `j`;
#' * `TRUE`/`FALSE`: an event (of the single cause `"1"`) or censoring;
#' * a factor: its first level is censoring and every further level a cause,
#'   named after the level (as in `survival::Surv(time, event = factor)`);
#' * a `survival::Surv` object given as `time`, with `status` left out:
#'   right-censored (`Surv(time, status)`), or multi-state
#'   (`Surv(time, event = factor)`) for competing risks, the causes being
#'   the states. Counting-process (`Surv(start, stop, event)`), left- and
#'   interval-censored data are refused: follow-up must start at time 0.
#'
#' Numeric codes `0..J` are read as they are only from a plain status
#' vector (here, in [pch_breaks()] and in [pch_score()]). Inside
#' `survival::Surv()` a numeric status follows the survival package, 0/1 or
#' 1/2 for one event, so `Surv(time, status)` with codes 0/1/2 is refused
#' by survival and by [pch_setup()], whose error names the factor to give
#' instead: `factor(status, 0:2, c("censored", "cause1", "cause2"))`.
#'
#' @section Errors:
#' Argument mistakes raise errors of class `tarnwick_error_argument`;
#' follow-up beyond the last break (unless `censor_at_last_break = TRUE`)
#' raises `tarnwick_error_data`. Both also inherit from `tarnwick_error`
#' and carry the call.
#'
#' @param time Follow-up times: finite non-negative numbers (`Inf` too when
#'   `censor_at_last_break = TRUE`), no `NA`; or a `survival::Surv` object
#'   (see *Status conventions*), with `status` left out.
#' @param status Status at the end of follow-up, one per time: whole numbers
#'   `0` (censored) or `1..J` (an event of cause `j`), `TRUE`/`FALSE`, or a
#'   factor whose first level is censoring. No `NA`. Required, except when
#'   `time` is a `survival::Surv` object, which holds the status itself.
#' @param breaks Interval break points `0 = b0 < b1 < ... < bK`: at least two
#'   finite, strictly increasing numbers starting at 0.
#' @param group Optional grouping variables: a data frame, a named list of
#'   vectors as long as `time`, or a single vector. Subjects with equal values
#'   form one group (a missing value is a value of its own), so the result is
#'   aggregated Poisson data. When `NULL`, every subject is its own group and
#'   the result is individual person-period data with an `id` column holding
#'   the subject's position in `time`.
#' @param weights Optional case weights: finite non-negative numbers, one per
#'   subject or a single one for all (default 1).
#' @param causes `NULL` (the default: the largest status code, the factor's
#'   levels or the Surv object's states), the number of causes `J` (a whole
#'   number at least as large as every status code), or their names (distinct
#'   non-empty strings, one per cause). Must be `NULL` when the causes are
#'   named by a factor status or a multi-state Surv object.
#' @param censor_at_last_break `FALSE` (the default) makes a time beyond the
#'   last break an error, since it usually means a grid that is too short;
#'   `TRUE` ends such follow-up at the last break as censored (the
#'   administrative censoring of a study that ends there). A time equal to
#'   the last break keeps its status.
#' @return A data frame ordered by group and interval, with the grouping
#'   variables (or `id`), `interval`, `tstart`, `tstop`, `exposure`, one event
#'   column per cause (`event_<cause>`) and `n_end`, the (weighted) number of
#'   subjects whose follow-up ends in the interval. The row names are the
#'   plain `1..n`.
#' @seealso Next steps of the workflow: [design_numeric()], [design_factor()]
#'   and [design_matrix()] make the design columns of covariates measured on
#'   these rows; [design_frame()] shows how to fit the Poisson model with
#'   `glm()` or `glmnet()`; [cv_deviance()] compares fitted models;
#'   [pch_predict()] turns fitted hazards into survival and cumulative
#'   incidence.
#' @examples
#' pp <- person_period(time = c(0.5, 2.5, 3), status = c(1, 0, 2),
#'                     breaks = c(0, 1, 2, 3))
#' pp
#' # grouped: one row per group and interval
#' person_period(time = c(0.5, 2.5, 3, 1.2), status = c(1, 0, 2, 2),
#'               breaks = 0:3, group = list(sex = c("f", "m", "f", "f")))
#' # competing risks as a multi-state Surv object; follow-up beyond 2 years
#' # censored there
#' library(survival)
#' ev <- factor(c("censored", "relapse", "death", "relapse"),
#'              levels = c("censored", "relapse", "death"))
#' person_period(Surv(c(0.5, 2.5, 3, 1.2), ev), breaks = 0:2,
#'               censor_at_last_break = TRUE)
#' @export
person_period <- function(time, status, breaks, group = NULL, weights = NULL,
                          causes = NULL, censor_at_last_break = FALSE) {
  check_required("time")
  surv <- inherits(time, "Surv")
  if (!surv) check_required("status")
  if (missing(breaks)) {
    if (surv && !missing(status))
      tw_abort("'breaks' is missing; with a Surv object as 'time', leave out 'status' and give 'breaks = '.",
               arg = "'breaks'")
    check_required("breaks")
  }
  check_flag(censor_at_last_break)
  check_breaks(breaks)
  last <- breaks[length(breaks)]
  if (surv) {
    if (!missing(status))
      tw_abort("'status' must be left out when 'time' is a Surv object.", arg = "'status'")
    st <- surv_outcome(time, causes, counting = FALSE, class = "argument",
                       finite = !censor_at_last_break)
    time <- st$stop
  } else {
    check_number(time, min = 0, finite = !censor_at_last_break)
    check_same_length(status, length(time), "'time'")
    st <- event_outcome(status, causes, arg = "'status'")
  }
  status <- st$code
  cause_names <- st$causes
  n <- length(time)
  unit <- is.null(weights)
  if (!unit) {
    check_number(weights, min = 0)
    weights <- check_same_length(weights, n, "'time'", recycle = TRUE)
  }

  if (n && max(time) > last) {
    over <- time > last
    if (!censor_at_last_break) {
      i <- which(over)[1L]
      tw_abort(sprintf(paste0("'time' must not exceed the last break (%s): %s at position %d. ",
                              "Extend 'breaks', or end follow-up there with ",
                              "censor_at_last_break = TRUE."),
                       format(last), format(time[i]), i),
               class = "data", arg = "'time'", row = i)
    }
    time[over] <- last
    status[over] <- 0L
  }

  # terminal interval q with b[q-1] < t <= b[q]; t = 0 ends in interval 1
  q <- .bincode(time, breaks, right = TRUE, include.lowest = TRUE)
  tij <- time - breaks[q]
  if (!unit) tij <- tij * weights

  # records sorted by group: individual data are sorted already
  if (is.null(group)) {
    g <- NULL
    gid <- seq_len(n)
  } else {
    g <- group_ids(group, n)
    gid <- g$gid
    q <- q[g$ord]
    tij <- tij[g$ord]
    status <- status[g$ord]
    if (!unit) weights <- weights[g$ord]
  }
  N <- if (unit) rep(1, n) else weights
  J <- length(cause_names)
  # one row per subject (or group) and interval up to its last: sized
  # before the expansion makes them
  m <- min(sum(as.numeric(q)), as.numeric(max(0L, gid[length(gid)])) * (length(breaks) - 1))
  check_allocation(m * 8 * (6 + J), sprintf("%.4g person-period rows", m),
                   "fewer or wider intervals ('breaks'), or grouped rows ('group')",
                   arg = "'breaks'")
  # the native pass counts the events of cause 1 (an event has a positive
  # weight, so it never adds a row); the other causes are placed from R
  first_cause <- if (unit) as.numeric(status == 1L) else (status == 1L) * weights
  base <- tw_native(.expand_terminal_grouped_cpp(gid, q, tij, first_cause, N, diff(breaks)))
  m <- length(base$gid)
  cols <- if (is.null(g)) list(id = base$gid)
          else lapply(g$values, function(v) v[base$gid])
  cols <- c(cols, list(interval = base$node_ix,
                       tstart = breaks[base$node_ix],
                       tstop = breaks[-1L][base$node_ix],
                       exposure = base$tij))
  events <- c(list(base$deltaij),
              if (J > 1L) cause_events(base, gid, q, status, if (!unit) weights, J,
                                       individual = is.null(g)))[seq_len(J)]
  names(events) <- sprintf("event_%s", cause_names)
  cols <- c(cols, events, list(n_end = base$N_terminal))
  new_data_frame(cols, m)
}

# A data frame from a list of equal-length columns, with the compact row
# names 1..n (data.frame() and `[.data.frame` would build them as strings).
new_data_frame <- function(cols, n) {
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# Events of causes 2..J by result row. Only records with such an event are
# read: each lands in the row of its group and terminal interval, and a
# group's rows are its intervals 1, 2, ... in order (every interval before the
# last terminal one has exposure), so the row is the group's first row plus
# the interval. Sums run over the records in order, as in the native pass; in
# individual data a row holds at most one record.
cause_events <- function(base, gid, q, status, weights, J, individual = FALSE) {
  m <- length(base$gid)
  e <- which(status > 1L)
  if (!is.null(weights)) e <- e[weights[e] > 0]
  start <- if (individual) first_rows(q, weights) else {
    rows <- tabulate(base$gid, max(0L, gid[length(gid)]))
    cumsum(as.numeric(rows)) - rows + 1
  }
  r <- start[gid[e]] + q[e] - 1L
  ok <- length(r) == 0L ||
    (all(r >= 1 & r <= m) && all(base$gid[r] == gid[e] & base$node_ix[r] == q[e]))
  if (!ok) {  # rows skipped inside a group (at-risk sums lost to rounding): look them up
    K <- max(q, base$node_ix) + 1
    r <- match(as.numeric(gid[e]) * K + q[e], as.numeric(base$gid) * K + base$node_ix)
  }
  s <- status[e]
  w <- if (is.null(weights)) 1 else weights[e]
  lapply(seq_len(J)[-1L], function(j) {
    sel <- s == j
    out <- numeric(m)
    rows <- r[sel]
    if (!length(rows)) return(out)
    if (individual) {
      out[rows] <- if (is.null(weights)) 1 else w[sel]
    } else if (is.null(weights)) {
      out <- as.numeric(tabulate(rows, m))
    } else {
      out[sort(unique(rows))] <- rowsum(w[sel], rows)[, 1L]
    }
    out
  })
}

# First result row of each subject of individual data: a subject of positive
# weight has one row per interval up to its last, one of weight 0 none.
first_rows <- function(q, weights) {
  rows <- if (is.null(weights)) q else q * (weights > 0)
  cumsum(as.numeric(rows)) - rows + 1
}

# Integer codes 1..span in the sort order of `x`, NA last: level codes of a
# factor, shifted values of integers (without NA) over a short range, else
# ranks of the distinct values.
sort_codes <- function(x) {
  if (is.factor(x)) {
    codes <- as.integer(x)
    span <- nlevels(x) + 1L
  } else if ((is.integer(x) || is.logical(x)) && !is.object(x) && length(x) &&
             !anyNA(x) && short_range(x)) {
    lo <- min(x)
    codes <- as.integer(x) - as.integer(lo) + 1L
    span <- as.integer(max(x)) - as.integer(lo) + 2L
  } else {
    u <- sort(unique(x), na.last = TRUE)
    codes <- match(x, u)
    span <- length(u) + 1L
  }
  if (anyNA(codes)) codes[is.na(codes)] <- span
  structure(codes, span = span)
}

short_range <- function(x) as.numeric(max(x)) - min(x) < 4 * length(x)

# Groups of the records: the order that sorts them by the grouping variables
# (one radix sort of integer codes; the codes follow each variable's own sort
# order, with NA last), the sorted group id of each sorted record, and one
# row of values per group.
group_ids <- function(group, n, call = tw_caller()) {
  if (is.data.frame(group) || is.list(group)) {
    group <- as.list(group)
    nm <- names(group)
    if (is.null(nm)) nm <- character(length(group))
    nm[!nzchar(nm)] <- paste0("group", which(!nzchar(nm)))
    names(group) <- nm
  } else {
    group <- list(group = group)
  }
  if (!length(group))
    tw_abort("'group' must hold at least one variable.", call = call, arg = "'group'")
  for (v in names(group)) {
    x <- group[[v]]
    if (!is.atomic(x) || !is.null(dim(x)))
      tw_abort(sprintf("'group' variable '%s' must be a vector or factor, not %s.", v, type_label(x)),
               call = call, arg = "'group'")
    if (length(x) != n)
      tw_abort(sprintf("'group' variable '%s' must have one value per subject (%d), not %d.",
                       v, n, length(x)), call = call, arg = "'group'")
  }
  clash <- intersect(names(group), c("interval", "tstart", "tstop", "exposure", "n_end"))
  if (length(clash) || anyDuplicated(names(group)))
    tw_abort(sprintf("'group' variables must have distinct names other than %s.",
                     "interval, tstart, tstop, exposure and n_end"),
             call = call, arg = "'group'")
  codes <- lapply(group, sort_codes)
  # one key when the codes' product fits: one radix pass and one comparison
  spans <- vapply(codes, function(cd) as.numeric(attr(cd, "span")), 1)
  if (length(codes) > 1L && prod(spans) < .Machine$integer.max) {
    key <- codes[[1L]]
    for (k in seq_along(codes)[-1L]) key <- (key - 1L) * as.integer(spans[k]) + codes[[k]]
    codes <- list(key)
  }
  codes <- lapply(codes, as.vector)
  ord <- do.call(order, c(unname(codes), list(method = "radix")))
  new <- if (n) c(TRUE, logical(n - 1L)) else logical(0)
  if (n > 1L) for (cd in codes) {
    s <- cd[ord]
    new <- new | c(TRUE, s[-1L] != s[-n])
  }
  firsts <- ord[new]
  list(ord = ord, gid = cumsum(new), values = lapply(group, function(x) x[firsts]))
}

# The grouped expansion for the package's own callers, who have checked its
# arguments: exposure, events and subjects ending by (group, interval).
expand_grouped <- function(gid, q, tij, event, n, widths, call = tw_caller()) {
  tw_native(.expand_terminal_grouped_cpp(gid, q, tij, event, n, widths), call = call)
}
