#' Plot predicted cumulative incidence
#'
#' Draws, with base graphics, one panel per cause with the predicted
#' cumulative incidence of chosen subjects (rows of `newdata`, or people
#' with a covariate path), optionally with pointwise simulation intervals
#' (engine `"glm"`) and with the Aalen-Johansen estimate of a data set as a
#' step function, the reference for a baseline learner.
#'
#' Curves begin at `start` (on the time scale: with a `start` column, each
#' person's curve at its own start) or, without it, at the grid's first
#' break, and show the risk from there ([predict.tw_fit()]). The
#' Aalen-Johansen reference is then the estimate for those event-free at
#' `start`, left-truncated at each row's entry: the estimate of
#' `survival::survfit(Surv(entry, exit, event) ~ 1, start.time = start)`.
#'
#' @param x A `"tw_fit"`.
#' @param newdata A data frame of subjects to draw, one curve each.
#' @param times Times at which curves are evaluated, as in
#'   [predict.tw_fit()] (default: 200 points from the start to the last
#'   break).
#' @param start `NULL`, a number or the name of a column of `newdata`: the
#'   time the risk is drawn from (see [predict.tw_fit()]).
#' @param cause Causes to draw (names or numbers; default all).
#' @param interval `"none"` or `"simulation"` (see [predict.tw_fit()]).
#' @param level,nsim Coverage and draws of the intervals.
#' @param aalen_johansen Optional data frame with the set-up's
#'   response (and `id` column, for several rows per subject): its
#'   Aalen-Johansen estimate is added (with `start`, one start for all).
#' @param labels Labels of the people in the legend: a character vector, or
#'   the name of a column of `newdata`; by default their id when `newdata`
#'   has the set-up's id column, else their values of the chosen learners'
#'   variables.
#' @param col Colours of the subjects' curves.
#' @param term Instead of curves, the effect of this covariate on each
#'   cause's hazard with its band ([pch_effect()]; `newdata` then optionally
#'   gives the other covariates, one row), every cause on one page.
#' @param ... Passed to [graphics::plot()] for each panel (e.g. `xlab`).
#' @return The predictions drawn (a data frame, as from [predict.tw_fit()]),
#'   or with `term` the effect ([pch_effect()]), invisibly.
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
#' # from 4 years on, for those event-free then
#' plot(fit, data.frame(row.names = 1), start = 4, aalen_johansen = pbc0)
#' @export
plot.tw_fit <- function(x, newdata, times = NULL, start = NULL, cause = NULL,
                        interval = c("none", "simulation"), level = 0.95, nsim = 500L,
                        aalen_johansen = NULL, labels = NULL, col = NULL, term = NULL, ...) {
  call <- sys.call()
  if (!is.null(term)) {
    eff <- effect_of(x, term, cause, NULL, NULL, if (!missing(newdata)) newdata, NULL, level,
                     call)
    plot(eff, ...)
    return(invisible(eff))
  }
  check_required("newdata")
  setup <- x$setup
  interval <- check_choice(interval, c("none", "simulation"))
  if (!is.data.frame(newdata) || !nrow(newdata))
    tw_abort("'newdata' must be a data frame with at least one subject to draw.", arg = "'newdata'")
  br <- setup$breaks
  tmax <- br[length(br)]
  origin <- start_times(setup, newdata, start)
  if (is.character(times))
    tw_abort("plot() draws curves over times shared by everyone: give 'times' as numbers (each person's own time is for predict()).",
             arg = "'times'")
  if (is.null(times))
    times <- if (is.null(start)) seq(br[1L], tmax, length.out = 200L)
             else seq(0, tmax - max(origin), length.out = 200L)
  cause <- chosen_causes(setup, cause, call)
  if (!is.null(aalen_johansen)) {
    check_data_frame(aalen_johansen)
    if (length(unique(origin)) > 1L)
      tw_abort("The Aalen-Johansen reference is drawn from one start: give 'start' as a number.",
               arg = "'aalen_johansen'")
  }
  p <- predict_fit(x, newdata, times, start, interval = interval, level = level, nsim = nsim,
                   call = call)
  ids <- unique(p$id)
  n <- length(ids)
  if (is.null(col)) col <- grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)]
  col <- rep_len(col, n)
  labels <- person_labels(x, newdata, labels, ids)
  aj <- if (!is.null(aalen_johansen))
    aalen_johansen_cif(setup, aalen_johansen, if (is.null(start)) NULL else origin[1L])
  at <- if (is.null(start)) p$time else p$start + p$time
  block <- match(p$id, ids)
  old <- graphics::par(mfrow = c(1L, length(cause)))
  on.exit(graphics::par(old))
  for (j in cause) {
    v <- paste0("cif_", j)
    ymax <- max(p[[if (interval == "simulation") paste0(v, "_upper") else v]],
                if (!is.null(aj)) aj$cif[, j], 0.05)
    args <- utils::modifyList(list(x = NA, xlim = c(min(origin), tmax),
                                   ylim = c(0, min(1, ymax * 1.04)), xlab = "time",
                                   ylab = if (is.null(start)) "cumulative incidence"
                                          else "cumulative incidence from start",
                                   main = j),
                              list(...))
    do.call(graphics::plot, args)
    for (i in seq_len(n)) {
      r <- block == i
      if (interval == "simulation")
        graphics::polygon(c(at[r], rev(at[r])),
                          c(p[[paste0(v, "_lower")]][r], rev(p[[paste0(v, "_upper")]][r])),
                          col = grDevices::adjustcolor(col[i], 0.2), border = NA)
      graphics::lines(at[r], p[[v]][r], col = col[i], lwd = 2)
    }
    if (!is.null(aj)) graphics::lines(aj$time, aj$cif[, j], type = "s", lty = 2)
    graphics::legend("topleft", bty = "n",
                     legend = c(labels, if (!is.null(aj)) "Aalen-Johansen"),
                     col = c(col, if (!is.null(aj)) "black"),
                     lty = c(rep(1, n), if (!is.null(aj)) 2), lwd = c(rep(2, n), if (!is.null(aj)) 1))
  }
  invisible(p)
}

# Legend labels: given, a column of the data, the id, or the person's values
# of the variables its predictions use (a baseline learner: "baseline").
person_labels <- function(fit, newdata, labels, ids, call = tw_caller()) {
  n <- length(ids)
  first <- if (!is.null(fit$setup$id) && fit$setup$id %in% names(newdata))
    match(ids, newdata[[fit$setup$id]]) else seq_len(n)
  if (is.character(labels) && length(labels) == 1L && labels %in% names(newdata))
    return(as.character(newdata[[labels]][first]))
  if (!is.null(labels)) {
    if (length(labels) != n)
      tw_abort(sprintf("'labels' must give one label per person drawn (%d), or name a column of 'newdata'.",
                       n), call = call, arg = "'labels'")
    return(as.character(labels))
  }
  if (!is.null(fit$setup$id) && fit$setup$id %in% names(newdata)) return(as.character(ids))
  keys <- learner_keys(fit$setup, fit$chosen)
  if (!length(keys)) return(if (n == 1L) "baseline" else paste("baseline", seq_len(n)))
  vars <- unique(unlist(lapply(fit$setup$vars[keys], function(v) all.vars(v$expr))))
  vars <- intersect(vars, names(newdata))
  if (!length(vars)) return(as.character(seq_len(n)))
  do.call(paste, c(lapply(vars, function(v) paste0(v, "=", as.character(newdata[[v]][first]))),
                   sep = ", "))
}

# Aalen-Johansen cumulative incidence of every cause from the response of
# the set-up evaluated in `data`, left-truncated at each row's entry in the
# counting-process form; with `start`, for those event-free at `start` (rows
# that end after it, entering at start at the earliest), from `start` on.
aalen_johansen_cif <- function(setup, data, start = NULL, call = tw_caller()) {
  y <- eval_response(setup$response, data, call = call)
  causes <- setup$response$causes
  entry <- if (y$counting) y$start else numeric(length(y$stop))
  origin <- setup$breaks[1L]
  if (!is.null(start)) {
    keep <- y$stop > start
    y <- lapply(y[c("stop", "code")], `[`, keep)
    entry <- pmax(entry[keep], start)
    origin <- start
  }
  strata <- rep.int(1L, length(y$stop))
  tabs <- lapply(seq_along(causes), function(j)
    risk_set_table(y$stop, (y$code != 0L) * (2L - (y$code == j)), strata,
                   if (any(entry > 0)) entry))
  cif <- vapply(tabs, aalen_johansen, numeric(length(tabs[[1L]]$time)))
  cif <- matrix(cif, ncol = length(causes), dimnames = list(NULL, causes))
  list(time = unname(c(origin, tabs[[1L]]$time)), cif = rbind(0, cif))
}
