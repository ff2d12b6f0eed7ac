#' Predicted survival and cumulative incidence for new subjects
#'
#' Encodes the covariates of `newdata` with the cut points and levels fixed
#' in the set-up, and computes, once per covariate cell, the hazards of
#' every cause in every interval and from them all-cause survival and the
#' cumulative incidence of each cause at `times` (closed form for constant
#' hazards between breaks: any grid of times within the breaks). Subjects
#' sharing a cell (and a start) share their curve.
#'
#' **Risk from an entry time.** Without `start`, risk runs from the grid's
#' first break (time 0, or for example age 50 on the age scale) and `times`
#' are points of the time scale. With `start` (a number, or the name of a
#' column of `newdata` holding each person's own start, such as current
#' age), survival and cumulative incidence are conditional on being alive and
#' event-free at `start`:
#' \deqn{S(s + t \mid s) = S(s + t) / S(s), \quad
#'   F_j(s + t \mid s) = (F_j(s + t) - F_j(s)) / S(s),}
#' computed directly from `s` on (no division), `times` count from the start
#' ("5 and 10 years ahead"), and the result has a `start` column and a
#' `time` column holding the time since start.
#'
#' **Covariate paths.** `newdata` may hold several rows per person (the
#' set-up's `id` column), laid out as the fit's counting-process rows: the
#' response's start variable (for `Surv(tstart, tstop, event)`, `tstart`)
#' gives where on the time scale each row's covariate values begin. A
#' person's rows hold from their begin to the next row's begin, the first
#' row also before it; prediction follows the path, one curve per person.
#' The event and stop columns are not needed.
#'
#' **Numeric covariates** enter numeric terms and smooths at each person's
#' own value (the table carries their exposure-weighted means by bin for the
#' fit; prediction needs no bin).
#'
#' **Intervals** (`interval = "simulation"`, engines `"glm"` and `"gam"`):
#' coefficients are drawn `nsim` times from their estimated normal
#' distribution (for `"gam"`, mgcv's Bayesian covariance `Vp`; causes
#' independently, their likelihoods being separate), each draw is pushed
#' through the closed-form incidence (from `start`, along the path), and the
#' pointwise `(1 - level) / 2` and `(1 + level) / 2` quantiles of the draws
#' are reported: intervals of the conditional quantity itself. For
#' `"glmnet"` no intervals are given: the penalised estimate has no
#' covariance matrix that would account for the selection, and a normal
#' approximation would understate the uncertainty.
#'
#' @param object A `"tw_fit"`.
#' @param newdata A data frame with the variables of the chosen learners
#'   (other learners' variables are not needed), and the `id` column of the
#'   set-up, if any, which then names the rows (several rows per id make a
#'   covariate path).
#' @param times Times at which to predict: without `start`, points of the
#'   time scale within the grid; with `start`, times since the start, `start
#'   + times` within the grid.
#' @param start `NULL`, a number, or the name of a column of `newdata`: the
#'   time from which risk is predicted, conditional on being event-free
#'   then.
#' @param type `"cif"` (the default): the cumulative incidence of every cause
#'   with all-cause survival (they add up to one); `"survival"`: all-cause
#'   survival alone; `"hazard"`: the hazard of every cause at each time (the
#'   rate of the interval `(b_{k-1}, b_k]` holding it; the first break takes
#'   the first interval's).
#' @param interval `"none"` or `"simulation"`.
#' @param level Coverage of the pointwise intervals.
#' @param nsim Number of simulated coefficient draws.
#' @param seed Seed of the draws (the global random state is left as it
#'   was).
#' @param ... Must be empty: a misspelt argument is an error.
#' @return A data frame with one row per person (row of `newdata`, or id of a
#'   path) and time, ordered by person then time: `id`, `start` (with
#'   `start`), `time`, and by `type` `survival` and `cif_<cause>` per cause,
#'   `survival`, or `hazard_<cause>` per cause, plus `_lower` and `_upper`
#'   columns with intervals.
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
#' # risk in the next 2 and 5 years for people event-free at 3 years
#' predict(fit, new, times = c(2, 5), start = 3)
#'
#' # age as the time scale, entry at the age first seen, and a covariate
#' # path: a treatment that starts at age 70
#' set.seed(1)
#' n <- 2000
#' entry <- runif(n, 50, 80)
#' treated_at <- ifelse(runif(n) < 0.5, 70, Inf)
#' exit <- pmin(entry + rexp(n, 0.08), 100)
#' ev <- factor(ifelse(exit < 100, sample(1:2, n, TRUE), 0), 0:2, c("cens", "cancer", "other"))
#' rows <- do.call(rbind, lapply(seq_len(n), function(i) {
#'   cut <- treated_at[i] > entry[i] && treated_at[i] < exit[i]
#'   data.frame(id = i, age0 = if (cut) c(entry[i], treated_at[i]) else entry[i],
#'              age1 = if (cut) c(treated_at[i], exit[i]) else exit[i],
#'              event = if (cut) factor(c("cens", as.character(ev[i])), levels(ev)) else ev[i],
#'              treated = if (cut) c("no", "yes") else
#'                ifelse(entry[i] >= treated_at[i], "yes", "no"))
#' }))
#' s <- pch_setup(survival::Surv(age0, age1, event) ~ 1, rows, id = "id",
#'                learners = list(~ intervals() + treated), breaks = seq(50, 100, 10))
#' f <- pch_fit(s, rows)
#' path <- data.frame(id = "A", age0 = c(65, 70), treated = c("no", "yes"))
#' predict(f, path, times = c(5, 10), start = 65)
#' @export
predict.tw_fit <- function(object, newdata, times, start = NULL,
                           type = c("cif", "survival", "hazard"),
                           interval = c("none", "simulation"), level = 0.95, nsim = 1000L,
                           seed = 1L, ...) {
  check_dots_empty()
  check_required(c("newdata", "times"))
  type <- check_choice(type, c("cif", "survival", "hazard"))
  interval <- check_choice(interval, c("none", "simulation"))
  check_number(level, min = 0, max = 1, len = 1L)
  nsim <- check_count(nsim, min = 2L)
  seed <- check_whole(seed, len = 1L)
  check_data_frame(newdata)
  if (interval == "simulation" && !has_covariance(object))
    tw_abort("Simulation intervals are given for engines \"glm\" and \"gam\" (see ?predict.tw_fit): a glmnet fit has no covariance.",
             class = "model", arg = "'interval'")
  setup <- object$setup
  people <- prediction_people(object, newdata, start)
  times <- check_times(setup, times, people$origin, !is.null(start))
  pieces <- curve_pieces(setup, people, times, relative = !is.null(start))
  nt <- length(times)
  np <- length(people$id)
  out <- data.frame(id = rep(people$id, each = nt))
  if (!is.null(start)) out$start <- rep(people$origin[people$curve], each = nt)
  out$time <- rep(times, np)
  rows <- curve_rows(people$curve, nt)
  est <- piece_values(pieces, cell_hazards(object, people$cells), type)
  for (v in names(est)) out[[v]] <- est[[v]][rows]
  if (interval == "simulation") {
    bounds <- simulate_bounds(object, people$cells, pieces, type, nsim, seed,
                              probs = c((1 - level) / 2, (1 + level) / 2))
    for (v in names(est)) {
      out[[paste0(v, "_lower")]] <- bounds[[v]][1L, rows]
      out[[paste0(v, "_upper")]] <- bounds[[v]][2L, rows]
    }
    lead <- intersect(c("id", "start", "time"), names(out))
    out <- out[c(lead, as.vector(t(outer(names(est), c("", "_lower", "_upper"), paste0))))]
  }
  out
}

# The positions, in the matrices of piece_values(), of each person's value
# at each of `nt` times, person by person.
curve_rows <- function(curve, nt) {
  rep((curve - 1L) * nt, each = nt) + rep(seq_len(nt), length(curve))
}

# The people of `newdata` as curves: each person's origin (the start, or the
# grid's first break) and the covariate segments of its path (begin and
# cell; one segment, from -Inf, for a person of one row). People with one
# row who share a cell and an origin (and a `group`, when given: its value
# by curve is `curve_group`) share a curve. Returns the distinct
# cells (`cells`), the curves (`origin`, segments `seg_curve`, `seg_begin`,
# `seg_cell` indexing `cells`), and per person its `id` and `curve`.
prediction_people <- function(fit, newdata, start, group = NULL, call = tw_caller()) {
  setup <- fit$setup
  n <- nrow(newdata)
  enc <- encode_cells(setup, newdata, keys = learner_keys(setup, fit$chosen), call = call)
  ids <- if (!is.null(setup$id) && setup$id %in% names(newdata)) newdata[[setup$id]] else seq_len(n)
  origin <- start_times(setup, newdata, start, call)
  # several rows of one person follow a covariate path (counting-process
  # set-ups); otherwise every row is a person of its own
  path <- setup$response$counting && !is.null(setup$id) && setup$id %in% names(newdata) &&
    anyDuplicated(ids) > 0L
  pid <- profile_ids(enc)
  cells <- profiles(enc, pid)
  if (!path) {
    # rows of different groups (held-out folds) never share a curve
    key <- if (is.null(group)) paste(pid, origin) else paste(pid, origin, group)
    u <- !duplicated(key)
    curve <- match(key, key[u])
    return(list(id = ids, curve = curve, origin = origin[u], cells = cells,
                seg_curve = seq_len(sum(u)), seg_begin = rep(-Inf, sum(u)),
                seg_cell = match(pid[u], cells$id), curve_group = group[u]))
  }
  begin <- path_begins(setup, newdata, call)
  uid <- unique(ids)
  person <- match(ids, uid)
  o <- order(person, begin)
  if (any(duplicated(cbind(person, begin)[o, , drop = FALSE]))) {
    i <- o[which(duplicated(cbind(person, begin)[o, , drop = FALSE]))[1L]]
    tw_abort(sprintf("Person %s has two rows beginning at %s: each row of a covariate path begins at its own time.",
                     encodeString(as.character(ids[i]), quote = "'"), format(begin[i])),
             class = "data", call = call, row = i)
  }
  first <- !duplicated(person[o])
  porigin <- tapply(origin, person, function(v) v[1L])
  if (!is.null(start) && any(tapply(origin, person, function(v) length(unique(v))) > 1L))
    tw_abort("'start' must be the same on every row of a person's covariate path.",
             class = "data", call = call, arg = "'start'")
  seg_begin <- begin[o]
  seg_begin[first] <- -Inf
  list(id = uid, curve = seq_along(uid), origin = as.double(porigin), cells = cells,
       seg_curve = person[o], seg_begin = seg_begin, seg_cell = match(pid[o], cells$id),
       curve_group = group[o][first])
}

# Covariate profiles: rows of the data with the same cell and the same
# values of the binned covariates (which enter numeric terms at their own
# values) share a profile. `profile_ids()` names each row's profile;
# `profiles()` keeps the distinct ones (their `id`, cell `key` and
# `values`).
profile_ids <- function(enc) {
  if (!length(enc$values)) return(enc$key)
  do.call(paste, c(list(enc$key), lapply(enc$values, sprintf, fmt = "%.17g")))
}

profiles <- function(enc, pid) {
  u <- !duplicated(pid)
  list(id = pid[u], key = enc$key[u], values = lapply(enc$values, `[`, u))
}

profile_subset <- function(p, i) {
  list(id = p$id[i], key = p$key[i], values = lapply(p$values, `[`, i))
}

# Each row's start of prediction: the grid's first break, a number, or a
# column of the data.
start_times <- function(setup, newdata, start, call = tw_caller()) {
  n <- nrow(newdata)
  if (is.null(start)) return(rep(setup$breaks[1L], n))
  if (is.character(start)) {
    check_string(start, arg = "'start'", call = call)
    if (!start %in% names(newdata))
      tw_abort(sprintf("'start' names no column of 'newdata' (\"%s\").", start), call = call,
               arg = "'start'")
    s <- newdata[[start]]
    check_number(s, arg = sprintf("'newdata$%s'", start), call = call)
  } else {
    check_number(start, len = 1L, call = call)
    s <- rep(as.double(start), n)
  }
  br <- setup$breaks
  bad <- which(s < br[1L] | s >= br[length(br)])
  if (length(bad))
    tw_abort(sprintf("'start' must lie within the grid, from %s to before %s; found %s.",
                     format(br[1L]), format(br[length(br)]), format(s[bad[1L]])),
             call = call, arg = "'start'")
  as.double(s)
}

# Where each row of a covariate path begins: the start variable of the
# set-up's counting-process response, evaluated in the data.
path_begins <- function(setup, newdata, call = tw_caller()) {
  lhs <- setup$response$lhs
  if (!setup$response$counting || is.null(setup$id))
    tw_abort("Several rows per person make a covariate path, which needs a set-up with counting-process follow-up, Surv(start, stop, event), and an id column.",
             class = "data", call = call)
  e <- tryCatch(match.call(survival::Surv, lhs)$time, error = function(e) NULL)
  b <- tryCatch(eval(e, newdata, setup$response$env), error = function(e) NULL)
  if (is.null(e) || !is.numeric(b) || length(b) != nrow(newdata) || anyNA(b))
    tw_abort(sprintf("A covariate path needs, on every row, where its covariate values begin: the start variable of the response (%s).",
                     if (is.null(e)) deparse_one(lhs) else deparse_one(e)),
             class = "data", call = call)
  as.double(b)
}

# Times within the grid: finite, not negative, in any order; from each
# origin when `relative`.
check_times <- function(setup, times, origin = setup$breaks[1L], relative = FALSE,
                        arg = "'times'", call = tw_caller()) {
  times <- check_horizons(times, arg = arg, call = call)
  br <- setup$breaks
  tmax <- br[length(br)]
  if (relative) {
    if (max(origin) + max(times) > tmax)
      tw_abort(sprintf("%s from the start must stay within the grid: the start %s plus %s goes beyond the last break (%s).",
                       arg, format(max(origin)), format(max(times)), format(tmax)),
               call = call, arg = arg)
  } else {
    if (any(times > tmax))
      tw_abort(sprintf("%s must not go beyond the last break (%s).", arg, format(tmax)),
               call = call, arg = arg)
    if (any(times < br[1L]))
      tw_abort(sprintf("%s must not lie before the first break (%s): risk runs from there (or use 'start').",
                       arg, format(br[1L])), call = call, arg = arg)
  }
  times
}

# The pieces of every curve: its follow-up from its origin cut at the
# breaks, at the begins of its path's segments and at the times, each piece
# with its interval, its cell and its length; and where each (curve, time)
# is read: the piece ending there (0 at the origin itself).
curve_pieces <- function(setup, people, times, relative) {
  br <- setup$breaks
  K <- length(br) - 1L
  nc <- length(people$origin)
  nt <- length(times)
  origin <- people$origin
  at <- if (relative) rep(origin, each = nt) + rep(times, nc) else rep(times, nc)
  at_curve <- rep(seq_len(nc), each = nt)
  pts <- c(at, rep(br[-1L], nc), people$seg_begin)
  pcurve <- c(at_curve, rep(seq_len(nc), each = K), people$seg_curve)
  keep <- pts > origin[pcurve] & pts <= br[K + 1L]
  pts <- pts[keep]
  pcurve <- pcurve[keep]
  o <- order(pcurve, pts, method = "radix")
  pts <- pts[o]
  pcurve <- pcurve[o]
  m <- length(pts)
  new <- if (m) c(TRUE, pts[-1L] != pts[-m] | pcurve[-1L] != pcurve[-m]) else logical()
  right <- pts[new]
  curve <- pcurve[new]
  np <- length(right)
  first <- if (np) c(TRUE, curve[-1L] != curve[-np]) else logical()
  left <- c(0, right[-np])
  left[first] <- origin[curve[first]]
  # the piece ending at each kept point; a point at the origin reads 0
  piece_of <- cumsum(new)
  at_piece <- integer(length(at))
  at_piece[which(keep[seq_along(at)])] <- piece_of[match(seq_len(sum(keep[seq_along(at)])), o)]
  # the segment covering each piece's left end: segments and pieces merged
  # in (curve, time) order, a segment before a piece at the same time
  ns <- length(people$seg_begin)
  mo <- order(c(people$seg_curve, curve), c(people$seg_begin, left), c(rep(0L, ns), rep(1L, np)),
              method = "radix")
  is_seg <- mo <= ns
  last_seg <- cummax(ifelse(is_seg, mo, 0L))
  seg <- integer(np)
  seg[mo[!is_seg] - ns] <- last_seg[!is_seg]
  list(curve = curve, dt = right - left, q = pmax(findInterval(right, br, left.open = TRUE), 1L),
       cell = people$seg_cell[seg], first = which(first), ncurve = nc, ntimes = nt,
       at_piece = at_piece, first_of_curve = match(seq_len(nc), curve))
}

# The values predict() reports, for the pieces of every curve, from hazards
# by (interval, cell): a named list of matrices length(times) x curves.
piece_values <- function(pieces, haz, type) {
  H <- vapply(haz, function(h) h[cbind(pieces$q, pieces$cell)], numeric(length(pieces$q)))
  if (!is.matrix(H)) H <- matrix(H, ncol = length(haz))
  nt <- pieces$ntimes
  nc <- pieces$ncurve
  at <- pieces$at_piece
  pick <- function(v, at0) {
    out <- v[pmax(at, 1L)]
    out[at == 0L] <- at0
    matrix(out, nt, nc)
  }
  if (type == "hazard") {
    out <- lapply(seq_along(haz), function(j) {
      v <- H[, j]
      matrix(v[ifelse(at == 0L, pieces$first_of_curve[rep(seq_len(nc), each = nt)], at)], nt, nc)
    })
    names(out) <- paste0("hazard_", names(haz))
    return(out)
  }
  rows <- list(id = pieces$curve, dt = pieces$dt, haz = H)
  out <- list(survival = pick(survival_rows(rows, "na"), 1))
  if (type == "cif") {
    cif <- lapply(seq_along(haz), function(k) pick(cif_rows(rows, k, "closed", "na"), 0))
    out <- c(out, stats::setNames(cif, paste0("cif_", names(haz))))
  }
  out
}

# Cumulative incidence of one cause: a matrix nrow(newdata) x length(times),
# risk from the grid's first break or from `start` (used by scoring).
predict_cif_matrix <- function(fit, newdata, times, cause, start = NULL, call = tw_caller()) {
  k <- match_cause(cause, fit$setup$response$causes, call = call)
  p <- predict(fit, newdata, times = times, start = start, type = "cif")
  out <- matrix(p[[paste0("cif_", fit$setup$response$causes[k])]], ncol = length(times),
                byrow = TRUE)
  dimnames(out) <- NULL
  out
}

# Hazards of every cause by (cell, interval) for the cells `ucell`: a list
# by cause of matrices intervals x cells.
cell_hazards <- function(fit, ucell) {
  if (!is.list(ucell)) ucell <- list(key = ucell, values = list())
  K <- length(fit$setup$breaks) - 1L
  rows <- profile_rows(fit$setup, ucell)
  lapply(stats::setNames(names(fit$models), names(fit$models)), function(j) {
    m <- fit$models[[j]]
    matrix(fitted_rates(m, profile_design(fit$setup, m$learner, rows)), K, length(ucell$key))
  })
}

# The design rows of profiles: every profile in every interval (intervals
# varying fastest), with its codes and values.
profile_rows <- function(setup, prof) {
  K <- length(setup$breaks) - 1L
  list(codes = lapply(decode_cells(setup, prof$key), rep, each = K),
       values = lapply(prof$values, rep, each = K),
       interval = rep(seq_len(K), length(prof$key)))
}

profile_design <- function(setup, learner, rows) {
  learner_design(setup, learner, rows$codes, rows$interval, rows$values)
}

# Bounds of the simulation intervals: for each value of piece_values(), a
# matrix 2 x (length(times) * curves) of the `probs` quantiles of the value
# over nsim coefficient draws, columns in the order of piece_values()'
# matrices. All draws are made first (nsim x coefficients per cause,
# small); the values of every draw are then computed for a block of curves
# at a time and reduced to their quantiles before the next block, so memory
# is bounded by a block however many people there are. Each value depends on
# its own curve and draw alone, so the blocks change no number.
simulate_bounds <- function(fit, ucell, pieces, type, nsim, seed, probs) {
  draws <- simulate_draws(fit, nsim, seed)
  nt <- pieces$ntimes
  nc <- pieces$ncurve
  size <- simulation_block(fit$setup, pieces, length(ucell$key), nsim)
  out <- NULL
  for (first in seq(1L, nc, by = size)) {
    last <- min(nc, first + size - 1L)
    sims <- simulate_values(fit, ucell, curve_block(pieces, first, last), type, draws)
    if (is.null(out)) out <- lapply(sims, function(m) matrix(NA_real_, length(probs), nt * nc))
    cols <- (first - 1L) * nt + seq_len(nt * (last - first + 1L))
    for (v in names(sims))
      out[[v]][, cols] <- apply(sims[[v]], 1L, stats::quantile, probs = probs, names = FALSE,
                                type = 7)
    rm(sims)
  }
  out
}

# Curves per block of simulate_bounds(): about 2^19 draws of a piece or of
# a cell's hazard in one interval (each some 100 bytes along the way:
# about 50 MB), at least one curve. A curve counts its pieces and the
# intervals of its share of the cells (all `ncell` cells are spread over
# the curves; cells that curves share make blocks smaller than they need
# be). The internal option tarnwick.simulation_block sets it (tests use 1).
simulation_block <- function(setup, pieces, ncell, nsim) {
  size <- getOption("tarnwick.simulation_block")
  if (!is.null(size)) return(max(1L, as.integer(size)))
  K <- length(setup$breaks) - 1L
  per_curve <- max(1, (length(pieces$q) + K * ncell) / max(1L, pieces$ncurve))
  max(1L, as.integer(2^19 / (nsim * per_curve)))
}

# The pieces of curves first..last, renumbered from 1.
curve_block <- function(pieces, first, last) {
  if (first == 1L && last == pieces$ncurve) return(pieces)
  keep <- which(pieces$curve >= first & pieces$curve <= last)
  off <- keep[1L] - 1L
  nt <- pieces$ntimes
  at <- pieces$at_piece[((first - 1L) * nt + 1L):(last * nt)]
  list(curve = pieces$curve[keep] - first + 1L, dt = pieces$dt[keep], q = pieces$q[keep],
       cell = pieces$cell[keep], ncurve = last - first + 1L, ntimes = nt,
       at_piece = ifelse(at == 0L, 0L, at - off),
       first_of_curve = pieces$first_of_curve[first:last] - off)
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

# Values for the coefficient draws `draws` (from simulate_draws()) along the
# pieces of some curves: matrices (length(times) * curves) x nsim, rows in
# the order of piece_values()' matrices. Only the cells these pieces use are
# evaluated.
simulate_values <- function(fit, ucell, pieces, type, draws) {
  nsim <- nrow(draws[[1L]])
  used <- sort(unique(pieces$cell))
  pieces$cell <- match(pieces$cell, used)
  K <- length(fit$setup$breaks) - 1L
  nc <- length(used)
  rows <- profile_rows(fit$setup, profile_subset(ucell, used))
  haz <- lapply(names(fit$models), function(j) {
    m <- fit$models[[j]]
    X <- profile_design(fit$setup, m$learner, rows)
    # a coefficient the data hardly inform can draw a rate beyond the
    # largest double; e^700 already ends follow-up at once
    matrix(design_rates(m, X, t(draws[[j]])), K, nc * nsim)
  })
  names(haz) <- names(fit$models)
  # every draw is a copy of the pieces over its own block of cells, so one
  # pass of the closed-form routines handles all draws
  np <- length(pieces$q)
  r <- rep(seq_len(nsim) - 1L, each = np)
  shift <- (seq_len(nsim) - 1L) * np
  all <- list(curve = rep(pieces$curve, nsim) + r * pieces$ncurve, dt = rep(pieces$dt, nsim),
              q = rep(pieces$q, nsim), cell = rep(pieces$cell, nsim) + r * nc,
              ncurve = pieces$ncurve * nsim, ntimes = pieces$ntimes,
              at_piece = as.vector(outer(pieces$at_piece, shift,
                                         function(a, o) ifelse(a == 0L, 0L, a + o))),
              first_of_curve = as.vector(outer(pieces$first_of_curve, shift, `+`)))
  val <- piece_values(all, haz, type)
  lapply(val, function(m) matrix(m, pieces$ntimes * pieces$ncurve, nsim))
}

mvn_draws <- function(n, mu, V) {
  e <- eigen((V + t(V)) / 2, symmetric = TRUE)
  A <- e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
  Z <- matrix(stats::rnorm(n * length(mu)), n)
  sweep(Z %*% A, 2L, mu, `+`)
}

with_seed <- function(seed, expr) {
  keep_rng({
    set.seed(seed)
    expr
  })
}
