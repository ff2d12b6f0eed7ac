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
#' @param newdata A data frame with the learners' variables (and the `id`
#'   column of the set-up, if any, which then names the rows).
#' @param times Times at which to predict, within `[0, last break]`.
#' @param interval `"none"` or `"simulation"`.
#' @param level Coverage of the pointwise intervals.
#' @param nsim Number of simulated coefficient draws.
#' @param seed Seed of the draws (the global random state is left as it
#'   was).
#' @param ... Unused.
#' @return A data frame with one row per subject (row of `newdata`) and
#'   time, ordered by subject then time: `id`, `time`, `survival` and
#'   `cif_<cause>` per cause, plus `_lower` and `_upper` columns with
#'   intervals.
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
predict.tw_fit <- function(object, newdata, times, interval = c("none", "simulation"),
                           level = 0.95, nsim = 1000L, seed = 1L, ...) {
  interval <- check_choice(interval, c("none", "simulation"))
  check_number(level, min = 0, max = 1, len = 1L)
  nsim <- check_count(nsim, min = 2L)
  seed <- check_whole(seed, len = 1L)
  setup <- object$setup
  times <- check_times(setup, times)
  if (!is.data.frame(newdata)) tw_abort(sprintf("'newdata' must be a data frame, not %s.", type_label(newdata)))
  if (interval == "simulation" && object$engine != "glm")
    tw_abort("Simulation intervals are given for engine \"glm\" only (see ?predict.tw_fit).",
             class = "model")
  enc <- encode_cells(setup, newdata)
  ucell <- unique(enc$key)
  at <- match(enc$key, ucell)
  causes <- setup$response$causes
  n <- nrow(newdata)
  nt <- length(times)
  curves <- cell_curves(object, ucell, times)
  ids <- if (!is.null(setup$id) && setup$id %in% names(newdata)) newdata[[setup$id]] else seq_len(n)
  rows <- rep((at - 1L) * nt, each = nt) + rep(seq_len(nt), n)
  out <- data.frame(id = rep(ids, each = nt), time = rep(times, n))
  out$survival <- curves$survival[rows]
  for (j in causes) out[[paste0("cif_", j)]] <- curves$cif[[j]][rows]
  if (interval == "simulation") {
    sims <- simulate_curves(object, ucell, times, nsim, seed)
    probs <- c((1 - level) / 2, (1 + level) / 2)
    band <- function(m) apply(m, 1L, stats::quantile, probs = probs, names = FALSE, type = 7)
    b <- band(sims$survival)
    out$survival_lower <- b[1L, rows]
    out$survival_upper <- b[2L, rows]
    for (j in causes) {
      b <- band(sims$cif[[j]])
      out[[paste0("cif_", j, "_lower")]] <- b[1L, rows]
      out[[paste0("cif_", j, "_upper")]] <- b[2L, rows]
    }
    lead <- c("id", "time", "survival", "survival_lower", "survival_upper")
    out <- out[c(lead, as.vector(t(outer(paste0("cif_", causes), c("", "_lower", "_upper"), paste0))))]
  }
  out
}

# Cumulative incidence of one cause: a matrix nrow(newdata) x length(times),
# computed by covariate cell (used by cross-validated scoring).
predict_cif_matrix <- function(fit, newdata, times, cause) {
  setup <- fit$setup
  k <- match_cause(setup, cause)
  times <- check_times(setup, times)
  enc <- encode_cells(setup, newdata)
  ucell <- unique(enc$key)
  curves <- cell_curves(fit, ucell, times)
  m <- curves$cif[[k]]                      # length(times) x cells
  out <- t(m)[match(enc$key, ucell), , drop = FALSE]
  dimnames(out) <- NULL
  out
}

check_times <- function(setup, times, call = tw_caller()) {
  times <- check_horizons(times, call = call)
  tmax <- setup$breaks[length(setup$breaks)]
  if (any(times > tmax))
    tw_abort(sprintf("'times' must not go beyond the last break (%s).", format(tmax)),
             call = call, arg = "'times'")
  times
}

# Hazards of every cause by (cell, interval) for the cells `ucell`: a list
# by cause of matrices intervals x cells. `coefs` replaces the fitted
# coefficients (a list by cause), for simulated draws.
cell_hazards <- function(fit, ucell, coefs = NULL) {
  setup <- fit$setup
  K <- length(setup$breaks) - 1L
  nc <- length(ucell)
  codes <- lapply(decode_cells(setup, ucell), rep, each = K)
  interval <- rep(seq_len(K), nc)
  lapply(stats::setNames(names(fit$models), names(fit$models)), function(j) {
    m <- fit$models[[j]]
    X <- learner_design(setup, m$learner, codes, interval)
    if (!is.null(coefs)) m$coefficients <- coefs[[j]]
    matrix(fitted_rates(m, X), K, nc)
  })
}

# Survival and cumulative incidence at `times` for cells, from hazards by
# interval: each cell's follow-up is cut at the breaks and at the times, and
# the closed-form routines run over the pieces.
curves_from_hazards <- function(setup, haz, times) {
  breaks <- setup$breaks
  K <- length(breaks) - 1L
  grid <- sort(unique(c(breaks, times)))
  piece_q <- pmax(findInterval(grid[-1L], breaks, left.open = TRUE), 1L)
  dt <- diff(grid)
  P <- length(dt)
  nc <- ncol(haz[[1L]])
  H <- vapply(haz, function(h) as.vector(h[piece_q, , drop = FALSE]), numeric(P * nc))
  if (!is.matrix(H)) H <- matrix(H, ncol = length(haz))
  id <- rep(seq_len(nc), each = P)
  dts <- rep(dt, nc)
  pos <- match(times, grid[-1L])             # piece ending at each time (NA for time 0)
  pick <- function(v) {
    m <- matrix(v, P, nc)
    out <- m[pmax(pos, 1L), , drop = FALSE]
    out[is.na(pos), ] <- NA
    out
  }
  S <- pick(.pch_survival(id, dts, H, FALSE))
  S[is.na(pos), ] <- 1
  cif <- lapply(seq_along(haz), function(k) {
    m <- pick(.pch_absolute_risk(id, dts, H, k, TRUE, FALSE))
    m[is.na(pos), ] <- 0
    m
  })
  names(cif) <- names(haz)
  list(survival = S, cif = cif)
}

cell_curves <- function(fit, ucell, times) {
  curves_from_hazards(fit$setup, cell_hazards(fit, ucell), times)
}

# Curves for nsim coefficient draws: matrices (length(times) * cells) x nsim,
# rows in the order of cell_curves' matrices.
simulate_curves <- function(fit, ucell, times, nsim, seed) {
  # causes are drawn independently (their likelihoods are separate), one
  # after the other from one random stream
  draws <- with_seed(seed, lapply(fit$models, function(m) {
    b <- m$coefficients
    ok <- !is.na(b)
    full <- matrix(0, nsim, length(b))
    full[, ok] <- mvn_draws(nsim, b[ok], m$vcov[ok, ok, drop = FALSE])
    full
  }))
  # every draw is a block of cells, so one pass of the closed-form routines
  # handles all draws
  K <- length(fit$setup$breaks) - 1L
  haz <- lapply(names(fit$models), function(j) {
    m <- fit$models[[j]]
    codes <- lapply(decode_cells(fit$setup, ucell), rep, each = K)
    X <- learner_design(fit$setup, m$learner, codes, rep(seq_len(K), length(ucell)))
    eta <- as.matrix(X %*% t(draws[[j]]))     # (K * cells) x nsim
    # a coefficient the data hardly inform (a level without events of the
    # cause: huge standard error) can draw a rate beyond the largest double;
    # e^700 already ends follow-up at once
    matrix(exp(pmin(eta, 700)), K, length(ucell) * nsim)
  })
  names(haz) <- names(fit$models)
  cur <- curves_from_hazards(fit$setup, haz, times)
  reshape <- function(m) matrix(m, length(times) * length(ucell), nsim)
  list(survival = reshape(cur$survival), cif = lapply(cur$cif, reshape))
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
