#' Plot predicted cumulative incidence
#'
#' Draws, with base graphics, one panel per cause with the predicted
#' cumulative incidence of chosen subjects (rows of `newdata`), optionally
#' with pointwise simulation intervals (engine `"glm"`) and with the
#' Aalen-Johansen estimate of `data` ([survival::survfit()]) as a step
#' function, the reference for a baseline learner.
#'
#' @param x A `"tw_fit"`.
#' @param newdata A data frame of subjects to draw, one curve each.
#' @param times Times at which curves are evaluated (default: 200 points
#'   over the grid).
#' @param cause Causes to draw (names or numbers; default all).
#' @param interval `"none"` or `"simulation"` (see [predict.tw_fit()]).
#' @param level,nsim Coverage and draws of the intervals.
#' @param aalen_johansen Optional data frame with the set-up's
#'   response (and `id` column, for several rows per subject): its
#'   Aalen-Johansen estimate is added.
#' @param labels Labels of the subjects in the legend (default: their id).
#' @param col Colours of the subjects' curves.
#' @param ... Passed to [graphics::plot()] for each panel (e.g. `xlab`).
#' @return The predictions drawn (a data frame, as from [predict.tw_fit()]),
#'   invisibly.
#' @seealso [predict.tw_fit()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' pbc0$years <- pbc0$time / 365.25
#' setup <- pch_setup(survival::Surv(years, cause) ~ 1, pbc0,
#'                  learners = list(base = ~ intervals()), min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' plot(fit, data.frame(row.names = 1), interval = "simulation", nsim = 200,
#'      aalen_johansen = pbc0)
#' @export
plot.tw_fit <- function(x, newdata, times = NULL, cause = NULL,
                        interval = c("none", "simulation"), level = 0.95, nsim = 500L,
                        aalen_johansen = NULL, labels = NULL, col = NULL, ...) {
  check_required("newdata")
  setup <- x$setup
  interval <- check_choice(interval, c("none", "simulation"))
  if (!is.data.frame(newdata) || !nrow(newdata))
    tw_abort("'newdata' must be a data frame with at least one subject to draw.", arg = "'newdata'")
  tmax <- setup$breaks[length(setup$breaks)]
  if (is.null(times)) times <- seq(0, tmax, length.out = 200L)
  causes <- setup$response$causes
  if (is.null(cause)) cause <- causes
  cause <- causes[vapply(cause, function(k) match_cause(k, causes), 1L)]
  if (!is.null(aalen_johansen) && !is.data.frame(aalen_johansen))
    tw_abort("'aalen_johansen' must be a data frame with the response of the set-up.")
  p <- stats::predict(x, newdata, times = times, interval = interval, level = level, nsim = nsim)
  n <- nrow(newdata)
  if (is.null(col)) col <- grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)]
  col <- rep_len(col, n)
  if (is.null(labels)) labels <- if (!is.null(setup$id) && setup$id %in% names(newdata))
    as.character(newdata[[setup$id]]) else as.character(seq_len(n))
  aj <- if (!is.null(aalen_johansen)) aalen_johansen_cif(setup, aalen_johansen) else NULL
  block <- rep(seq_len(n), each = length(times))
  old <- graphics::par(mfrow = c(1L, length(cause)))
  on.exit(graphics::par(old))
  for (j in cause) {
    v <- paste0("cif_", j)
    ymax <- max(p[[if (interval == "simulation") paste0(v, "_upper") else v]],
                if (!is.null(aj)) aj$cif[, j], 0.05)
    args <- utils::modifyList(list(x = NA, xlim = c(0, tmax), ylim = c(0, min(1, ymax * 1.04)),
                                   xlab = "time", ylab = "cumulative incidence", main = j),
                              list(...))
    do.call(graphics::plot, args)
    for (i in seq_len(n)) {
      r <- block == i
      if (interval == "simulation")
        graphics::polygon(c(times, rev(times)),
                          c(p[[paste0(v, "_lower")]][r], rev(p[[paste0(v, "_upper")]][r])),
                          col = grDevices::adjustcolor(col[i], 0.2), border = NA)
      graphics::lines(times, p[[v]][r], col = col[i], lwd = 2)
    }
    if (!is.null(aj)) graphics::lines(aj$time, aj$cif[, j], type = "s", lty = 2)
    graphics::legend("topleft", bty = "n",
                     legend = c(labels, if (!is.null(aj)) "Aalen-Johansen"),
                     col = c(col, if (!is.null(aj)) "black"),
                     lty = c(rep(1, n), if (!is.null(aj)) 2), lwd = c(rep(2, n), if (!is.null(aj)) 1))
  }
  invisible(p)
}

# Aalen-Johansen cumulative incidence of every cause from the response of
# the set-up evaluated in `data` (left-truncated at each row's entry in the
# counting-process form).
aalen_johansen_cif <- function(setup, data, call = tw_caller()) {
  y <- eval_response(setup$response, data, call = call)
  causes <- setup$response$causes
  entry <- if (y$counting) y$start
  strata <- rep.int(1L, length(y$stop))
  tabs <- lapply(seq_along(causes), function(j)
    risk_set_table(y$stop, (y$code != 0L) * (2L - (y$code == j)), strata, entry))
  cif <- vapply(tabs, aalen_johansen, numeric(length(tabs[[1L]]$time)))
  cif <- matrix(cif, ncol = length(causes), dimnames = list(NULL, causes))
  list(time = c(0, tabs[[1L]]$time), cif = rbind(0, cif))
}
