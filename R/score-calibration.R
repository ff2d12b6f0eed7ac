#' Calibration of predicted risks at chosen horizons
#'
#' Groups subjects by their predicted risk of a cause at each horizon and
#' sets the mean predicted risk of each group against the risk observed in
#' it: the Aalen–Johansen estimate of the cause's cumulative incidence at
#' the horizon among the group's subjects, which accounts for censoring and
#' for the competing causes. A well-calibrated model has its groups on the
#' diagonal.
#'
#' Groups are the `groups` quantile groups of the predicted risks at each
#' horizon (quantiles of type 7; equal quantiles merge groups), or the
#' intervals between the cut points `breaks` (closed on the left, the last
#' one closed on both sides). For a `tw_fit`, risks are predicted for
#' `newdata`, or, with `cv = TRUE`, for each subject by the refit that did
#' not see the subject's fold, so that a learner is not judged on its own
#' training data.
#'
#' @param x Predicted risks: a numeric matrix with one row per subject and one
#'   column per horizon (a vector for a single horizon), or a `tw_fit`.
#' @param ... Arguments passed to the methods.
#' @inheritParams pch_score
#' @param groups Number of quantile groups of predicted risk.
#' @param breaks Cut points of the risk groups, increasing, within `[0, 1]`,
#'   used instead of `groups` when given.
#' @return A data frame of class `tw_calibration`, one row per horizon and
#'   risk group: `cause`, `time`, `group` (the interval of predicted risks),
#'   `n` (subjects), `events` (the cause by the horizon), `censored`
#'   (censored by the horizon), `predicted` (mean predicted risk) and
#'   `observed` (Aalen–Johansen cumulative incidence at the horizon). Its
#'   `plot()` method draws observed against predicted risk, one panel per
#'   horizon.
#' @seealso [pch_score()] for Brier score, IPA and AUC.
#' @examples
#' set.seed(2)
#' n <- 1000
#' x <- rnorm(n)
#' t1 <- rexp(n, 0.1 * exp(x)); t2 <- rexp(n, 0.05); cens <- runif(n, 0, 15)
#' time <- pmin(t1, t2, cens)
#' event <- ifelse(cens < pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
#' h1 <- 0.1 * exp(x); h <- h1 + 0.05
#' risk <- sapply(c(2, 5), function(t) h1 / h * (1 - exp(-h * t)))
#' cal <- pch_calibration(risk, time = time, event = event, times = c(2, 5),
#'                        cause = 1, groups = 5)
#' cal
#' plot(cal)
#' @export
pch_calibration <- function(x, ...) UseMethod("pch_calibration")

#' @rdname pch_calibration
#' @export
pch_calibration.default <- function(x, time, event, times, cause = NULL,
                                    groups = 10, breaks = NULL, ...) {
  call <- sys.call()
  check_dots_empty()
  check_required(c("x", "time", "event", "times"))
  times <- check_horizons(times, call = call)
  out <- score_outcome(time, event, cause, call = call)
  risk <- risk_models(x, length(out$time), length(times), call = call)
  if (length(risk) != 1L)
    tw_abort("'x' must hold the risks of one model.", call = call, arg = "'x'")
  check_groups(groups, breaks, call = call)
  calibration_table(risk[[1L]], out, times, groups, breaks, call = call)
}

#' @rdname pch_calibration
#' @inheritParams pch_score
#' @param start For a `tw_fit`: `NULL`, or one landmark time: the subjects
#'   event-free at `start` grouped by their risk in `(start, start + time]`
#'   (see [pch_score()]).
#' @export
pch_calibration.tw_fit <- function(x, newdata, times, cause = NULL, groups = 10,
                                   breaks = NULL, cv = FALSE, start = NULL, ...) {
  call <- sys.call()
  check_dots_empty()
  check_required(c("newdata", "times"))
  check_flag(cv, call = call)
  check_groups(groups, breaks, call = call)
  if (!is.null(start)) check_number(start, len = 1L, call = call)
  p <- fit_predictions(x, newdata, times, cause, NULL, cv, start, call = call)
  res <- calibration_table(p$risk, p$out, p$times, groups, breaks, call = call)
  attr(res, "cv") <- cv
  attr(res, "start") <- start
  res
}

check_groups <- function(groups, breaks, call = tw_caller()) {
  check_count(groups, min = 1L, arg = "'groups'", call = call)
  if (!is.null(breaks)) {
    check_number(breaks, min = 0, max = 1, arg = "'breaks'", call = call)
    if (length(breaks) < 2L || is.unsorted(breaks, strictly = TRUE))
      tw_abort("'breaks' must hold at least two increasing cut points.",
               call = call, arg = "'breaks'")
  }
}

calibration_table <- function(risk, out, times, groups, breaks, call = tw_caller()) {
  rows <- lapply(seq_along(times), function(j) {
    r <- risk[, j]
    cuts <- if (is.null(breaks))
      unique(stats::quantile(r, probs = seq(0, 1, length.out = as.integer(groups) + 1L),
                             names = FALSE, type = 7))
    else breaks
    if (length(cuts) == 1L) cuts <- c(cuts, cuts)
    if (any(r < cuts[1L] | r > cuts[length(cuts)]))
      tw_abort(sprintf("'breaks' must cover the predicted risks at time %s (from %s to %s).",
                       format(times[j]), format(min(r)), format(max(r))),
               call = call, arg = "'breaks'")
    g <- findInterval(r, cuts, rightmost.closed = TRUE, all.inside = TRUE)
    labels <- sprintf("[%s, %s%s", as.character(signif(cuts[-length(cuts)], 3)),
                      as.character(signif(cuts[-1L], 3)),
                      ifelse(seq_len(length(cuts) - 1L) == length(cuts) - 1L, "]", ")"))
    used <- sort(unique(g))
    code <- match(g, used)
    tab <- risk_set_table(out$time, out$status, code)
    obs <- step_at(tab, aalen_johansen(tab), times[j], length(used), 0)[, 1L]
    by_t <- out$time <= times[j]
    data.frame(
      cause = out$cause, time = times[j],
      group = factor(labels[used], levels = labels),
      n = tabulate(code, length(used)),
      events = tabulate(code[by_t & out$status == 1L], length(used)),
      censored = tabulate(code[by_t & out$status == 0L], length(used)),
      predicted = as.vector(rowsum(r, code, reorder = TRUE)) / tabulate(code, length(used)),
      observed = obs, stringsAsFactors = FALSE)
  })
  res <- do.call(rbind, rows)
  rownames(res) <- NULL
  structure(res, class = c("tw_calibration", "data.frame"))
}

#' @export
print.tw_calibration <- function(x, digits = 3, ...) {
  check_dots_empty()
  digits <- print_digits(digits)
  cat(sprintf("Calibration of the predicted risk of cause \"%s\"%s%s\n", x$cause[1L],
              if (!is.null(attr(x, "start"))) sprintf(" from the landmark %s", format(attr(x, "start")))
              else "",
              if (isTRUE(attr(x, "cv"))) " (held-out predictions)" else ""))
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  tab$cause <- NULL
  tab$predicted <- round(tab$predicted, digits)
  tab$observed <- round(tab$observed, digits)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname pch_calibration
#' @param y Unused.
#' @param xlab,ylab Axis labels.
#' @param main Panel titles, one per horizon (recycled).
#' @export
plot.tw_calibration <- function(x, y, xlab = "Predicted risk",
                                ylab = "Observed risk (Aalen-Johansen)",
                                main = NULL, ...) {
  times <- unique(x$time)
  if (is.null(main))
    main <- sprintf("Cause \"%s\" at time %s", x$cause[1L], format(times))
  main <- rep_len(main, length(times))
  nt <- length(times)
  op <- graphics::par(pty = "s",
                      mfrow = if (nt <= 3L) c(1L, nt) else grDevices::n2mfrow(nt))
  on.exit(graphics::par(op))
  for (k in seq_along(times)) {
    d <- x[x$time == times[k], , drop = FALSE]
    lim <- c(0, max(d$predicted, d$observed, 0.05, na.rm = TRUE))
    graphics::plot(d$predicted, d$observed, xlim = lim, ylim = lim, type = "b",
                   pch = 19, xlab = xlab, ylab = ylab, main = main[k], ...)
    graphics::abline(0, 1, lty = 2, col = "grey50")
  }
  invisible(x)
}
