#' Predicted survival and cumulative incidence for new subjects
#'
#' Encodes the covariates of `newdata` with the cut points and levels fixed
#' in the set-up, and computes, once per covariate cell, the hazards
#' of every cause in every interval and from them all-cause survival and the
#' cumulative incidence of each cause at `times` (closed form for constant
#' hazards between breaks: any grid of times within the breaks). Subjects
#' sharing a cell share their curve.
#'
#' **Intervals** (`interval = "simulation"`, engine `"glm"`): coefficients
#' are drawn `nsim` times from their estimated normal distribution (causes
#' independently, their likelihoods being separate), each draw is pushed
#' through the closed-form incidence, and the pointwise `(1 - level) / 2` and
#' `(1 + level) / 2` quantiles of the draws are reported. For `"glmnet"` no
#' intervals are given: the penalised estimate has no covariance matrix that
#' would account for the selection, and a normal approximation would
#' understate the uncertainty.
#'
#' @param object A `"tw_fit"`.
#' @param newdata A data frame with the variables of the chosen learners
#'   (other learners' variables are not needed), and the `id` column of the
#'   set-up, if any, which then names the rows.
#' @param times Times at which to predict, within `[0, last break]`.
#' @param type `"cif"` (the default): the cumulative incidence of every cause
#'   with all-cause survival (they add up to one); `"survival"`: all-cause
#'   survival alone; `"hazard"`: the hazard of every cause at each time (the
#'   rate of the interval `(b_{k-1}, b_k]` holding it; time 0 takes the first
#'   interval's).
#' @param interval `"none"` or `"simulation"`.
#' @param level Coverage of the pointwise intervals.
#' @param nsim Number of simulated coefficient draws.
#' @param seed Seed of the draws (the global random state is left as it
#'   was).
#' @param ... Must be empty: a misspelt argument is an error.
#' @return A data frame with one row per subject (row of `newdata`) and
#'   time, ordered by subject then time: `id`, `time`, and by `type`
#'   `survival` and `cif_<cause>` per cause, `survival`, or `hazard_<cause>`
#'   per cause, plus `_lower` and `_upper` columns with intervals.
#' @seealso [pch_fit()], [plot.tw_fit()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' setup <- pch_setup(survival::Surv(time / 365.25, cause) ~ 1, pbc0,
#'                  learners = list(main = ~ intervals() + steps(bili, 3) + edema),
#'                  min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' new <- data.frame(bili = c(0.8, 5), edema = c(0, 1))
#' predict(fit, new, times = c(2, 5, 10), interval = "simulation", nsim = 200)
#' @export
predict.tw_fit <- function(object, newdata, times, type = c("cif", "survival", "hazard"),
                           interval = c("none", "simulation"), level = 0.95, nsim = 1000L,
                           seed = 1L, ...) {
  check_dots_empty()
  check_required(c("newdata", "times"))
  type <- check_choice(type, c("cif", "survival", "hazard"))
  interval <- check_choice(interval, c("none", "simulation"))
  check_number(level, min = 0, max = 1, len = 1L)
  nsim <- check_count(nsim, min = 2L)
  seed <- check_whole(seed, len = 1L)
  setup <- object$setup
  times <- check_times(setup, times)
  check_data_frame(newdata)
  if (interval == "simulation" && object$engine != "glm")
    tw_abort("Simulation intervals are given for engine \"glm\" only (see ?predict.tw_fit).",
             class = "model", arg = "'interval'")
  enc <- encode_cells(setup, newdata, keys = learner_keys(setup, object$chosen))
  ucell <- unique(enc$key)
  at <- match(enc$key, ucell)
  causes <- setup$response$causes
  n <- nrow(newdata)
  nt <- length(times)
  ids <- if (!is.null(setup$id) && setup$id %in% names(newdata)) newdata[[setup$id]] else seq_len(n)
  rows <- rep((at - 1L) * nt, each = nt) + rep(seq_len(nt), n)
  out <- data.frame(id = rep(ids, each = nt), time = rep(times, n))
  est <- cell_values(object, ucell, times, type)
  for (v in names(est)) out[[v]] <- est[[v]][rows]
  if (interval == "simulation") {
    bounds <- simulate_bounds(object, ucell, times, type, nsim, seed,
                              probs = c((1 - level) / 2, (1 + level) / 2))
    for (v in names(est)) {
      out[[paste0(v, "_lower")]] <- bounds[[v]][1L, rows]
      out[[paste0(v, "_upper")]] <- bounds[[v]][2L, rows]
    }
    out <- out[c("id", "time", as.vector(t(outer(names(est), c("", "_lower", "_upper"), paste0))))]
  }
  out
}

# The values predict() reports, by cell: a named list of matrices
# length(times) x cells.
cell_values <- function(fit, ucell, times, type) {
  haz <- cell_hazards(fit, ucell)
  values_from_hazards(fit$setup, haz, times, type)
}

values_from_hazards <- function(setup, haz, times, type) {
  if (type == "hazard") {
    q <- pmax(findInterval(times, setup$breaks, left.open = TRUE), 1L)
    out <- lapply(haz, function(h) h[q, , drop = FALSE])
    names(out) <- paste0("hazard_", names(haz))
    return(out)
  }
  cur <- curves_from_hazards(setup, haz, times, cif = type == "cif")
  out <- list(survival = cur$survival)
  if (type == "cif") out <- c(out, stats::setNames(cur$cif, paste0("cif_", names(cur$cif))))
  out
}

# Cumulative incidence of one cause: a matrix nrow(newdata) x length(times),
# computed by covariate cell (used by cross-validated scoring).
predict_cif_matrix <- function(fit, newdata, times, cause, call = tw_caller()) {
  setup <- fit$setup
  k <- match_cause(cause, setup$response$causes, call = call)
  enc <- encode_cells(setup, newdata, keys = learner_keys(setup, fit$chosen), call = call)
  ucell <- unique(enc$key)
  curves <- cell_curves(fit, ucell, times)
  m <- curves$cif[[k]]                  # length(times) x cells
  out <- t(m)[match(enc$key, ucell), , drop = FALSE]
  dimnames(out) <- NULL
  out
}

# Times within the grid: finite, not negative, in any order.
check_times <- function(setup, times, arg = "'times'", call = tw_caller()) {
  times <- check_horizons(times, arg = arg, call = call)
  tmax <- setup$breaks[length(setup$breaks)]
  if (any(times > tmax))
    tw_abort(sprintf("%s must not go beyond the last break (%s).", arg, format(tmax)),
             call = call, arg = arg)
  times
}

# Hazards of every cause by (cell, interval) for the cells `ucell`: a list
# by cause of matrices intervals x cells.
cell_hazards <- function(fit, ucell) {
  setup <- fit$setup
  K <- length(setup$breaks) - 1L
  nc <- length(ucell)
  codes <- lapply(decode_cells(setup, ucell), rep, each = K)
  interval <- rep(seq_len(K), nc)
  lapply(stats::setNames(names(fit$models), names(fit$models)), function(j) {
    m <- fit$models[[j]]
    X <- learner_design(setup, m$learner, codes, interval)
    matrix(fitted_rates(m, X), K, nc)
  })
}

# Survival and cumulative incidence at `times` for cells, from hazards by
# interval: each cell's follow-up is cut at the breaks and at the times, and
# the closed-form routines run over the pieces.
curves_from_hazards <- function(setup, haz, times, cif = TRUE) {
  breaks <- setup$breaks
  grid <- sort(unique(c(breaks, times)))
  piece_q <- pmax(findInterval(grid[-1L], breaks, left.open = TRUE), 1L)
  dt <- diff(grid)
  P <- length(dt)
  nc <- ncol(haz[[1L]])
  H <- vapply(haz, function(h) as.vector(h[piece_q, , drop = FALSE]), numeric(P * nc))
  if (!is.matrix(H)) H <- matrix(H, ncol = length(haz))
  rows <- list(id = rep(seq_len(nc), each = P), dt = rep(dt, nc), haz = H)
  pos <- match(times, grid[-1L])             # piece ending at each time (NA for time 0)
  pick <- function(v, at0) {
    m <- matrix(v, P, nc)
    out <- m[pmax(pos, 1L), , drop = FALSE]
    out[is.na(pos), ] <- at0
    out
  }
  S <- pick(survival_rows(rows, "na"), 1)
  if (!cif) return(list(survival = S))
  risks <- lapply(seq_along(haz), function(k) pick(cif_rows(rows, k, "closed", "na"), 0))
  names(risks) <- names(haz)
  list(survival = S, cif = risks)
}

cell_curves <- function(fit, ucell, times) {
  curves_from_hazards(fit$setup, cell_hazards(fit, ucell), times)
}

# Bounds of the simulation intervals by cell: for each value of
# cell_values(), a matrix 2 x (length(times) * cells) of the `probs`
# quantiles of the value over nsim coefficient draws, columns in the order
# of cell_values()' matrices. All draws are made first (nsim x coefficients
# per cause, small); the values of every draw are then computed for a block
# of cells at a time and reduced to their quantiles before the next block,
# so memory is bounded by a block however many cells there are. Each value
# depends on its own cell and draw alone, so the blocks change no number.
simulate_bounds <- function(fit, ucell, times, type, nsim, seed, probs) {
  draws <- simulate_draws(fit, nsim, seed)
  nt <- length(times)
  nc <- length(ucell)
  size <- simulation_block(fit$setup, times, nsim)
  out <- NULL
  for (first in seq(1L, nc, by = size)) {
    b <- first:min(nc, first + size - 1L)
    sims <- simulate_values(fit, ucell[b], times, type, draws)
    if (is.null(out)) out <- lapply(sims, function(m) matrix(NA_real_, length(probs), nt * nc))
    cols <- (first - 1L) * nt + seq_len(nt * length(b))
    for (v in names(sims))
      out[[v]][, cols] <- apply(sims[[v]], 1L, stats::quantile, probs = probs, names = FALSE,
                                type = 7)
    rm(sims)
  }
  out
}

# Cells per block of simulate_bounds(): about 2^20 cell-draws times the
# pieces of follow-up each is cut into (intervals and times), at least one
# cell. The internal option tarnwick.simulation_block sets it (tests use 1).
simulation_block <- function(setup, times, nsim) {
  size <- getOption("tarnwick.simulation_block")
  if (!is.null(size)) return(max(1L, as.integer(size)))
  pieces <- length(unique(c(setup$breaks, times))) - 1L + length(setup$breaks) - 1L
  max(1L, as.integer(2^20 / (nsim * pieces)))
}

# Coefficient draws of every model, nsim x coefficients: causes are drawn
# independently (their likelihoods are separate), one after the other from
# one random stream; coefficients at the boundary (rate 0) or aliased stay
# as they are.
simulate_draws <- function(fit, nsim, seed) {
  with_seed(seed, lapply(fit$models, function(m) {
    b <- m$coefficients
    ok <- is.finite(b) & !is.na(diag(m$vcov))
    full <- matrix(rep(b, each = nsim), nsim)
    full[, ok] <- mvn_draws(nsim, b[ok], m$vcov[ok, ok, drop = FALSE])
    full
  }))
}

# Values for the coefficient draws `draws` (from simulate_draws()): matrices
# (length(times) * cells) x nsim, rows in the order of cell_values()'
# matrices.
simulate_values <- function(fit, ucell, times, type, draws) {
  nsim <- nrow(draws[[1L]])
  # every draw is a block of cells, so one pass of the closed-form routines
  # handles all draws
  K <- length(fit$setup$breaks) - 1L
  codes <- lapply(decode_cells(fit$setup, ucell), rep, each = K)
  haz <- lapply(names(fit$models), function(j) {
    m <- fit$models[[j]]
    X <- learner_design(fit$setup, m$learner, codes, rep(seq_len(K), length(ucell)))
    # a coefficient the data hardly inform can draw a rate beyond the
    # largest double; e^700 already ends follow-up at once
    matrix(design_rates(m, X, t(draws[[j]])), K, length(ucell) * nsim)
  })
  names(haz) <- names(fit$models)
  val <- values_from_hazards(fit$setup, haz, times, type)
  lapply(val, function(m) matrix(m, length(times) * length(ucell), nsim))
}

mvn_draws <- function(n, mu, V) {
  e <- eigen((V + t(V)) / 2, symmetric = TRUE)
  A <- e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  Z <- matrix(stats::rnorm(n * length(mu)), n)
  sweep(Z %*% A, 2L, mu, `+`)
}

with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv(), inherits = FALSE))
    get(".Random.seed", globalenv(), inherits = FALSE) else NULL
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}
