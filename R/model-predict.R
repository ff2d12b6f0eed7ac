#' Predicted survival and cumulative incidence for new subjects
#'
#' Encodes the covariates of `newdata` with the cut points and levels fixed
#' in the set-up, and computes, once per covariate profile (the cell and the
#' values of numeric covariates), the hazards of every cause in every
#' interval and from them all-cause survival and the cumulative incidence of
#' each cause at `times` (closed form for constant hazards between breaks:
#' any grid of times within the breaks). Subjects sharing a profile (and a
#' start) share their curve. Profiles, curves and simulation draws are
#' taken a block at a time, in some 25 MB of working memory, however many
#' people there are.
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
#' **Rates fitted at 0.** Where a design column has exposure but no events
#' of a cause (an interval, level or step without events), the
#' maximum-likelihood rate there is 0 (coefficient `-Inf`, "boundary" in
#' [summary.tw_fit()]). The point prediction keeps that estimate, but the
#' data do not say the rate is 0: the exact two-sided Poisson interval for 0
#' events in exposure \eqn{E} runs from 0 to \eqn{-\log(a/2)/E}, where
#' \eqn{a} is 1 - `level`. So in the simulation each draw takes the
#' column's rate (its mean rate over its exposure in the fit's table, the
#' other coefficients as drawn) from Gamma(shape 1, rate \eqn{E}), the
#' posterior under a flat prior, whose \eqn{1 - a/2} quantile is exactly that limit, while
#' the other coefficients are drawn as above (their draws, and so the
#' intervals of people who do not touch such a column, are those of a fit
#' without it). So that the limit holds exactly and not only up to the
#' sampling error of `nsim` draws, every interval is widened to hold the
#' prediction with each such rate at its exact upper limit (the other
#' coefficients at their estimates), and the point estimate itself (a lower
#' limit of 0 where the estimate is 0): the upper limit of the cause's risk
#' is at least what the exact Poisson limit for 0 events in \eqn{E}
#' implies.
#'
#' **Columns the fit did not estimate.** A person whose prediction needs a
#' design column that the fit has no estimate for gets a warning of class
#' `tarnwick_warning_unestimated` naming the rows of `newdata` (fields
#' `rows` and `columns`), never a silent prediction: a column without
#' exposure in the fitted data (a level of the set-up absent from the data
#' fitted, `steps(x, na = "level")` fitted on data without a missing value
#' and a missing value predicted, a cut point above all the data and a value
#' beyond it), an aliased column (coefficient `NA`, which counts as 0, as in
#' [stats::predict.lm()]'s warning on a rank-deficient fit), and a rate fitted
#' at 0. Only the intervals of time a curve runs over count.
#'
#' **Each person's own time.** `times` may name a column of `newdata`:
#' each person is then predicted at their own time (with `start`, the time
#' since their own start, for example each person's horizon from their
#' current age), one row per person. This is the same as predicting every
#' person alone at their time.
#'
#' **No people.** A `newdata` of 0 rows gives a result of 0 rows with the
#' columns it would have (as [stats::predict.lm()] gives a value of length
#' 0); the arguments are checked all the same.
#'
#' @param object A `"tw_fit"`.
#' @param newdata A data frame with the variables of the chosen learners
#'   (other learners' variables are not needed), and the `id` column of the
#'   set-up, if any, which then names the rows (several rows per id make a
#'   covariate path).
#' @param times Times at which to predict: without `start`, points of the
#'   time scale within the grid; with `start`, times since the start, `start
#'   + times` within the grid. Or the name of a column of `newdata`: each
#'   person's own time (the same on every row of a covariate path).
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
#'   path) and time (one row per person with their own times), ordered by
#'   person then time: `id`, `start` (with `start`), `time`, and by `type`
#'   `survival` and `cif_<cause>` per cause, `survival`, or `hazard_<cause>`
#'   per cause, plus `_lower` and `_upper` columns with intervals.
#' @seealso [pch_fit()], [plot.tw_fit()], [pch_risk()] (the risk of one
#'   cause as a matrix)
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
#' # each person's own horizon from their own start
#' new$now <- c(1, 4)
#' new$horizon <- c(5, 2)
#' predict(fit, new, times = "horizon", start = "now")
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
  predict_fit(object, newdata, times, start, type, interval, level, nsim, seed)
}

# predict() on behalf of the user's call (predict() itself, or plot()).
predict_fit <- function(object, newdata, times, start = NULL,
                        type = c("cif", "survival", "hazard"),
                        interval = c("none", "simulation"), level = 0.95, nsim = 1000L,
                        seed = 1L, call = tw_caller()) {
  type <- check_choice(type, c("cif", "survival", "hazard"), arg = "'type'", call = call)
  interval <- check_choice(interval, c("none", "simulation"), arg = "'interval'", call = call)
  check_number(level, min = 0, max = 1, len = 1L, arg = "'level'", call = call)
  nsim <- check_count(nsim, min = 2L, arg = "'nsim'", call = call)
  seed <- check_whole(seed, len = 1L, arg = "'seed'", call = call)
  check_data_frame(newdata, arg = "'newdata'", call = call)
  if (interval == "simulation" && !has_covariance(object))
    tw_abort("Simulation intervals are given for engines \"glm\" and \"gam\" (see ?predict.tw_fit): a glmnet fit has no covariance.",
             class = "model", arg = "'interval'", call = call)
  road <- prediction_road(object, newdata, times, start, call = call)
  people <- road$people
  nt <- road$ntimes
  np <- length(people$id)
  out <- data.frame(id = rep(people$id, each = nt))
  if (!is.null(start)) out$start <- rep(people$origin[people$curve], each = nt)
  out$time <- if (is.null(road$times)) people$horizon[people$curve] else rep(road$times, np)
  names_est <- value_names(object, type)
  if (!np) {
    for (v in names_est) out[[v]] <- numeric()
  } else {
    rows <- curve_rows(people$curve, nt)
    est <- curve_values(road$pieces, road$hazards, type)
    for (v in names_est) out[[v]] <- est[[v]][rows]
  }
  if (interval == "simulation") {
    bounds <- if (np) in_call(simulate_bounds(object, people$cells, road$pieces, type, nsim, seed,
                                              probs = c((1 - level) / 2, (1 + level) / 2)),
                              call)
    for (v in names_est) {
      # the interval holds the estimate: a rate fitted at 0 is a value the
      # data allow (see the rule for boundary estimates)
      lo <- if (np) pmin(bounds[[v]][1L, rows], out[[v]]) else numeric()
      hi <- if (np) pmax(bounds[[v]][2L, rows], out[[v]]) else numeric()
      out[[paste0(v, "_lower")]] <- lo
      out[[paste0(v, "_upper")]] <- hi
    }
    lead <- intersect(c("id", "start", "time"), names(out))
    out <- out[c(lead, as.vector(t(outer(names_est, c("", "_lower", "_upper"), paste0))))]
  }
  out
}

# The names of the values predict() reports for a type.
value_names <- function(fit, type) {
  causes <- fit$setup$response$causes
  switch(type, cif = c("survival", paste0("cif_", causes)), survival = "survival",
         hazard = paste0("hazard_", causes))
}

#' Predicted cumulative incidence of one cause
#'
#' The risk of one cause by given times for the people of new data: a
#' matrix with one row per person and one column per time. This is the
#' prediction that held-out scoring ([pch_score()]) asks of a fitted model;
#' a model of another class takes part in scoring by a method of this
#' generic. For a `"tw_fit"` it is the cumulative incidence that
#' [predict.tw_fit()] reports (the same road, the same numbers and the same
#' warnings), and with `fold` the risk of each person from the model fitted
#' without that person's cross-validation fold.
#'
#' @param object A fitted model, such as a `"tw_fit"`.
#' @param newdata A data frame of people, as for [predict.tw_fit()].
#' @param times Times, as for [predict.tw_fit()]: numbers, or the name of a
#'   column of `newdata` holding each person's own time.
#' @param cause The cause (a name or number); may be left out when the
#'   model has one cause.
#' @param ... For the `"tw_fit"` method, `start` and `fold`; anything else
#'   is an error.
#' @param start As for [predict.tw_fit()]: `NULL`, a number, or the name of
#'   a column of `newdata`.
#' @param fold `NULL`, or the cross-validation fold of each row of
#'   `newdata` (whole numbers from 1 to the set-up's `nfold`, such as
#'   `pch_folds()` gives for the rows' ids): each row's risk is then
#'   predicted from the model without its own fold, the coefficients that
#'   the fit's cross-validation kept (other causes' learners are refitted
#'   without the fold). Point predictions only.
#' @return A numeric matrix, one row per person (row of `newdata`, or id of
#'   a covariate path, in order of first appearance) and one column per time
#'   (one column with each person's own time); 0 rows for 0 people.
#' @seealso [predict.tw_fit()], [pch_score()]
#' @examples
#' pbc0 <- survival::pbc[!is.na(survival::pbc$trt), ]
#' pbc0$cause <- factor(pbc0$status, 0:2, c("censored", "transplant", "death"))
#' setup <- pch_setup(survival::Surv(time / 365.25, cause) ~ 1, pbc0,
#'                    learners = list(~ intervals() + edema), min_events = 5)
#' fit <- pch_fit(setup, pbc0)
#' pch_risk(fit, data.frame(edema = c(0, 1)), times = c(2, 5), cause = "death")
#' @export
pch_risk <- function(object, newdata, times, cause, ...) UseMethod("pch_risk")

#' @rdname pch_risk
#' @export
pch_risk.tw_fit <- function(object, newdata, times, cause, start = NULL, fold = NULL, ...) {
  check_dots_empty()
  check_required(c("newdata", "times"))
  causes <- object$setup$response$causes
  if (missing(cause)) {
    if (length(causes) > 1L)
      tw_abort(sprintf("'cause' is missing; the fit has %d causes (%s): name one.", length(causes),
                       paste(causes, collapse = ", ")), arg = "'cause'")
    cause <- 1L
  }
  risk_matrix(object, newdata, times, cause, start, fold)
}

# The cumulative incidence of cause `cause` as a matrix people x times.
risk_matrix <- function(fit, newdata, times, cause, start = NULL, fold = NULL,
                        call = tw_caller()) {
  k <- match_cause(cause, fit$setup$response$causes, call = call)
  check_data_frame(newdata, arg = "'newdata'", call = call)
  if (!is.null(fold)) fold <- check_fold(fit, fold, nrow(newdata), call)
  road <- prediction_road(fit, newdata, times, start, fold = fold, call = call)
  people <- road$people
  nt <- road$ntimes
  if (!length(people$id)) return(matrix(numeric(), 0L, nt))
  est <- curve_values(road$pieces, road$hazards, "cif")[[paste0("cif_", names(fit$models)[k])]]
  matrix(est[curve_rows(people$curve, nt)], ncol = nt, byrow = TRUE)
}

check_fold <- function(fit, fold, n, call) {
  fold <- check_whole(fold, min = 1L, max = fit$setup$nfold, arg = "'fold'", call = call)
  check_same_length(fold, n, "the rows of 'newdata'", arg = "'fold'", call = call)
  if (!is.null(fit$fold))
    tw_abort("'fold' predicts from the models without each fold of a fit; this is already the model without a fold.",
             class = "model", arg = "'fold'", call = call)
  fold
}

# The road every prediction takes (predict(), pch_risk(), plot(), held-out
# scoring): the people of `newdata` as curves, their times (`times`, or NULL
# when each person has an own time, the people's `horizon`), the pieces of
# every curve, and the hazards of every cause on the profiles the pieces
# use, from the fit or, with `fold` (one per row), from the model without
# each person's fold (the pieces' cells then point into the hazards of
# their fold). People whose hazards need a design column the fit did not
# estimate are warned about.
prediction_road <- function(fit, newdata, times, start, fold = NULL, call = tw_caller()) {
  setup <- fit$setup
  relative <- !is.null(start)
  own <- own_times(times, newdata, call)
  if (!nrow(newdata)) return(empty_road(fit, newdata, times, start, own, call))
  people <- prediction_people(fit, newdata, start, group = fold, horizon = own, call = call)
  if (is.null(own)) {
    times <- check_times(setup, times, people$origin, relative, call = call)
  } else {
    check_times(setup, people$horizon, people$origin, relative, paired = TRUE,
                arg = sprintf("'newdata$%s'", times), call = call)
    times <- NULL
  }
  pieces <- curve_pieces(setup, people, times, relative = relative)
  prof <- people$cells
  groups <- if (is.null(fold)) list(NULL) else sort(unique(people$curve_group))
  models <- if (is.null(fold)) list(fit$models)
            else lapply(groups, function(f) fit_fold(fit, f, vcov = FALSE)$models)
  ph <- in_call(profile_hazards(fit, prof, models), call)
  warn_unestimated(fit, people, pieces, ph$need, call)
  if (!is.null(fold))
    pieces$cell <- pieces$cell +
      (match(people$curve_group[pieces$curve], groups) - 1L) * length(prof$key)
  list(people = people, times = times, ntimes = if (is.null(times)) 1L else length(times),
       pieces = pieces, hazards = ph$haz)
}

# The package's errors and warnings raised below a prediction (a term not
# finite at a person's value, a column the fit did not estimate) carry the
# user's call.
in_call <- function(expr, call) {
  tryCatch(withCallingHandlers(expr, tarnwick_warning = function(w) {
    w$call <- call
    warning(w)
    invokeRestart("muffleWarning")
  }), tarnwick_error = function(e) rethrow(e, call))
}

# Each person's own time: `times` naming a column of `newdata` (NULL when
# `times` are numbers).
own_times <- function(times, newdata, call) {
  if (!is.character(times)) return(NULL)
  check_string(times, arg = "'times'", call = call)
  if (!times %in% names(newdata))
    tw_abort(sprintf("'times' names no column of 'newdata' (\"%s\"); give times as numbers, or the column of each person's own time.",
                     times), call = call, arg = "'times'")
  h <- newdata[[times]]
  check_number(h, min = 0, arg = sprintf("'newdata$%s'", times), call = call)
  as.double(h)
}

# The road of 0 people: the arguments are checked as for any data, and
# every result has 0 rows (as predict.lm() gives a value of length 0).
empty_road <- function(fit, newdata, times, start, own, call) {
  setup <- fit$setup
  origin <- start_times(setup, newdata, start, call)
  if (is.null(own)) times <- check_times(setup, times, setup$breaks[1L], !is.null(start), call = call)
  ids <- if (!is.null(setup$id) && setup$id %in% names(newdata)) newdata[[setup$id]] else integer()
  list(people = list(id = ids, curve = integer(), origin = origin, horizon = numeric()),
       times = if (is.null(own)) times, ntimes = if (is.null(own)) length(times) else 1L)
}

# The positions, in the matrices of piece_values(), of each person's value
# at each of `nt` times, person by person.
curve_rows <- function(curve, nt) {
  rep((curve - 1L) * nt, each = nt) + rep(seq_len(nt), length(curve))
}

# The people of `newdata` as curves: each person's origin (the start, or the
# grid's first break), own time (`horizon`, when given one per row) and the
# covariate segments of its path (begin and cell; one segment, from -Inf,
# for a person of one row), and its first row of `newdata` (`row`). People
# with one row who share a cell, an origin and an own time (and a `group`,
# when given: its value by curve is `curve_group`) share a curve. Returns
# the distinct cells (`cells`), the curves (`origin`, `horizon`, segments
# `seg_curve`, `seg_begin`, `seg_cell` indexing `cells`), and per person
# its `id`, `row` and `curve`.
prediction_people <- function(fit, newdata, start, group = NULL, horizon = NULL,
                              call = tw_caller()) {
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
    curve <- row_groups(list(pid, origin, group, horizon))
    u <- !duplicated(curve)
    return(list(id = ids, row = seq_len(n), curve = curve, origin = origin[u],
                horizon = horizon[u], cells = cells, seg_curve = seq_len(sum(u)),
                seg_begin = rep(-Inf, sum(u)), seg_cell = match(pid[u], cells$id),
                curve_group = group[u]))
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
  same <- function(v, arg) {
    if (any(tapply(v, person, function(x) length(unique(x))) > 1L))
      tw_abort(sprintf("%s must be the same on every row of a person's covariate path.", arg),
               class = "data", call = call, arg = arg)
    as.double(tapply(v, person, function(x) x[1L]))
  }
  porigin <- if (is.null(start)) as.double(tapply(origin, person, function(v) v[1L]))
             else same(origin, "'start'")
  seg_begin <- begin[o]
  seg_begin[first] <- -Inf
  list(id = uid, row = o[first], curve = seq_along(uid), origin = porigin,
       horizon = if (!is.null(horizon)) same(horizon, "'times'"), cells = cells,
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
# origin when `relative`; with `paired`, one time per origin (each
# person's own).
check_times <- function(setup, times, origin = setup$breaks[1L], relative = FALSE,
                        arg = "'times'", call = tw_caller(), paired = FALSE) {
  times <- check_horizons(times, arg = arg, call = call)
  br <- setup$breaks
  tmax <- br[length(br)]
  if (relative) {
    end <- if (paired) origin + times else max(origin) + max(times)
    if (any(end > tmax)) {
      i <- which(end > tmax)[1L]
      tw_abort(sprintf("%s from the start must stay within the grid: the start %s plus %s goes beyond the last break (%s).",
                       arg, format(if (paired) origin[i] else max(origin)),
                       format(if (paired) times[i] else max(times)), format(tmax)),
               call = call, arg = arg)
    }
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
# breaks, at the begins of its path's segments and at the times (its own
# time, when people have one), each piece
# with its interval, its cell and its length; and where each (curve, time)
# is read: the piece ending there (0 at the origin itself). A curve's
# pieces stop at its last time (or, when every time is at its origin, at
# the first break after it, so that its first piece, which a hazard at the
# origin reads, is there): later follow-up changes no value.
curve_pieces <- function(setup, people, times, relative) {
  nc <- length(people$origin)
  nt <- if (!is.null(people$horizon)) 1L else length(times)
  ns <- length(people$seg_begin)
  # some 200 bytes per point of a curve along the way (prediction_memory())
  size <- as.integer(max(1, min(nc, prediction_memory() /
                                  (200 * (nt + length(setup$breaks) + ns / max(1L, nc))))))
  if (size >= nc) return(block_pieces(setup, people, times, relative))
  parts <- list()
  # the segments of each curve are consecutive (by curve, then begin)
  seg_first <- findInterval(seq_len(nc) - 0.5, people$seg_curve) + 1L
  for (first in seq(1L, nc, by = size)) {
    last <- min(nc, first + size - 1L)
    segs <- seg_first[first]:(if (last < nc) seg_first[last + 1L] - 1L else ns)
    sub <- list(origin = people$origin[first:last], horizon = people$horizon[first:last],
                seg_begin = people$seg_begin[segs], seg_curve = people$seg_curve[segs] - first + 1L,
                seg_cell = people$seg_cell[segs])
    parts[[length(parts) + 1L]] <- block_pieces(setup, sub, times, relative)
  }
  # the blocks' pieces one after the other, their numbers shifted
  off <- c(0L, cumsum(vapply(parts, function(p) length(p$q), 1L)))
  coff <- c(0L, cumsum(vapply(parts, `[[`, 1L, "ncurve")))
  at <- lapply(seq_along(parts), function(b) {
    a <- parts[[b]]$at_piece
    a[a > 0L] <- a[a > 0L] + off[b]
    a
  })
  list(curve = unlist(lapply(seq_along(parts), function(b) parts[[b]]$curve + coff[b])),
       dt = unlist(lapply(parts, `[[`, "dt")), q = unlist(lapply(parts, `[[`, "q")),
       cell = unlist(lapply(parts, `[[`, "cell")),
       ncurve = nc, ntimes = nt, at_piece = unlist(at),
       first_of_curve = unlist(lapply(seq_along(parts),
                                      function(b) parts[[b]]$first_of_curve + off[b])))
}

# curve_pieces() for the curves of `people` (origin, horizon and
# segments).
block_pieces <- function(setup, people, times, relative) {
  br <- setup$breaks
  K <- length(br) - 1L
  nc <- length(people$origin)
  # shared times, or one own time per curve
  own <- !is.null(people$horizon)
  nt <- if (own) 1L else length(times)
  origin <- people$origin
  tm <- if (own) people$horizon else rep(times, nc)
  at <- if (relative) rep(origin, each = nt) + tm else tm
  at_curve <- rep(seq_len(nc), each = nt)
  pts <- c(at, rep(br[-1L], nc), people$seg_begin)
  pcurve <- c(at_curve, rep(seq_len(nc), each = K), people$seg_curve)
  tm_at <- matrix(at, nt)
  last <- br[pmin(findInterval(origin, br) + 1L, K + 1L)]
  for (i in seq_len(nt)) last <- pmax(last, tm_at[i, ])
  keep <- pts > origin[pcurve] & pts <= last[pcurve]
  pts <- pts[keep]
  pcurve <- pcurve[keep]
  o <- order(pcurve, pts, method = "radix")
  pts <- pts[o]
  pcurve <- pcurve[o]
  m <- length(pts)
  new <- if (m) c(TRUE, pts[-1L] != pts[-m] | pcurve[-1L] != pcurve[-m]) else logical()
  right <- pts[new]
  curve <- pcurve[new]
  rm(pts, pcurve)
  np <- length(right)
  first <- if (np) c(TRUE, curve[-1L] != curve[-np]) else logical()
  left <- c(0, right[-np])
  left[first] <- origin[curve[first]]
  # the piece ending at each kept point (a point at the origin reads 0):
  # the times are the first points, their places in the order `o`
  piece_of <- cumsum(new)
  nat <- sum(keep[seq_along(at)])
  place <- integer(m)
  place[o] <- seq_len(m)
  at_piece <- integer(length(at))
  at_piece[which(keep[seq_along(at)])] <- piece_of[place[seq_len(nat)]]
  rm(place, piece_of, o, keep, new)
  # the segment covering each piece's left end: segments and pieces merged
  # in (curve, time) order, a segment before a piece at the same time
  ns <- length(people$seg_begin)
  mo <- order(c(people$seg_curve, curve), c(people$seg_begin, left), c(rep(0L, ns), rep(1L, np)),
              method = "radix")
  is_seg <- mo <= ns
  last_seg <- cummax(mo * is_seg)
  seg <- integer(np)
  seg[mo[!is_seg] - ns] <- last_seg[!is_seg]
  rm(mo, is_seg, last_seg)
  first_of_curve <- rep(NA_integer_, nc)
  first_of_curve[curve[first]] <- which(first)
  list(curve = curve, dt = right - left, q = pmax(findInterval(right, br, left.open = TRUE), 1L),
       cell = people$seg_cell[seg], ncurve = nc, ntimes = nt,
       at_piece = at_piece, first_of_curve = first_of_curve)
}

# The values predict() reports, for the pieces of every curve, from hazards
# by (interval, cell): a named list of matrices length(times) x curves.
piece_values <- function(pieces, haz, type) {
  at_cell <- (pieces$cell - 1) * nrow(haz[[1L]]) + pieces$q
  H <- vapply(haz, function(h) h[at_cell], numeric(length(pieces$q)))
  rm(at_cell)
  if (!is.matrix(H)) H <- matrix(H, ncol = length(haz))
  curve_reads(list(id = pieces$curve, dt = pieces$dt, haz = unname(H)), pieces, type, names(haz))
}

# The values at every (curve, time) read from the pieces' rows (`rows`:
# curve `id`, length `dt` and a matrix of hazards by cause), where
# `pieces` says (at_piece, first_of_curve, ntimes, ncurve): as piece_values().
curve_reads <- function(rows, pieces, type, causes) {
  nt <- pieces$ntimes
  nc <- pieces$ncurve
  at <- pieces$at_piece
  pick <- function(v, at0) {
    out <- v[pmax(at, 1L)]
    out[at == 0L] <- at0
    matrix(out, nt, nc)
  }
  if (type == "hazard") {
    out <- lapply(seq_along(causes), function(j) {
      v <- rows$haz[, j]
      matrix(v[ifelse(at == 0L, pieces$first_of_curve[rep(seq_len(nc), each = nt)], at)], nt, nc)
    })
    names(out) <- paste0("hazard_", causes)
    return(out)
  }
  out <- list(survival = pick(survival_rows(rows, "na"), 1))
  if (type == "cif") {
    cif <- lapply(seq_along(causes), function(k) pick(cif_rows(rows, k, "closed", "na"), 0))
    out <- c(out, stats::setNames(cif, paste0("cif_", causes)))
  }
  out
}

# Hazards of every cause by (cell, interval) for the cells `ucell`: a list
# by cause of matrices intervals x cells.
cell_hazards <- function(fit, ucell) {
  if (!is.list(ucell)) ucell <- list(key = ucell, values = list())
  profile_hazards(fit, ucell)$haz
}

# Hazards of every cause on the profiles `prof`, for each set of models in
# `models` (the fit's, or those of its folds): `haz`, by cause, a matrix
# intervals x (profiles x model sets); and `need`, by cause, the design rows
# (interval varying fastest within a profile) that need a column the fit
# did not estimate, with that column (see unestimated_columns()). The
# designs and linear predictors are built for a block of profiles at a
# time (profile_block()); a profile's rates depend on its own rows alone.
profile_hazards <- function(fit, prof, models = list(fit$models)) {
  K <- length(fit$setup$breaks) - 1L
  n <- length(prof$key)
  causes <- stats::setNames(names(fit$models), names(fit$models))
  status <- lapply(causes, function(j) unestimated_columns(fit, j))
  haz <- lapply(causes, function(j) matrix(NA_real_, K, n * length(models)))
  need <- lapply(causes, function(j) NULL)
  size <- profile_block(fit, K, length(models))
  for (first in if (n) seq(1L, n, by = size) else integer()) {
    i <- first:min(n, first + size - 1L)
    rows <- profile_rows(fit$setup, profile_subset(prof, i))
    for (j in causes) {
      X <- profile_design(fit$setup, fit$chosen[[j]], rows)
      rates <- design_rater(fit$models[[j]], X)
      for (g in seq_along(models))
        haz[[j]][, (g - 1L) * n + i] <- as.vector(rates(models[[g]][[j]]))
      nd <- design_needs(X, status[[j]])
      nd$row <- nd$row + (first - 1L) * K
      need[[j]] <- rbind(need[[j]], nd)
      rm(X, rates)
    }
  }
  list(haz = haz, need = need)
}

# Bytes of working memory that the blocks of a prediction aim at: 25 MB, or
# a tenth of the memory available (see memory_available()) when that is
# less. The internal option tarnwick.prediction_memory sets it (tests force
# blocks of one profile, curve and draw with 1).
prediction_memory <- function() {
  b <- getOption("tarnwick.prediction_memory")
  if (is.null(b)) b <- min(25 * 2^20, memory_available() / 10)
  max(1, as.numeric(b))
}

# Profiles per block of profile_hazards(): each holds its K design rows,
# sparse, and their linear predictor, dense (the widest model's
# coefficients; a gam's include its smooths' basis), with the products for
# `nmodels` sets of models, some 4 copies of a dense row along the way.
profile_block <- function(fit, K, nmodels = 1L) {
  p <- max(vapply(fit$models, function(m) length(m$coefficients), 1L), 1L)
  per <- K * 8 * (4 * (p + 1) + 2 * nmodels)
  as.integer(max(1, min(.Machine$integer.max, prediction_memory() / per)))
}

# The design columns of a cause's model that the fit did not estimate,
# with the reason: "boundary" (a rate fitted at 0: exposure without
# events, coefficient -Inf), "absent" (no exposure in the fit's table: no
# row of the fitted data has the column, so nothing estimated it and its
# coefficient counts as 0, or a penalised fit shrank it to 0), "aliased"
# (coefficient NA: other columns determine it on the fitted data, and it
# counts as 0). Returns `status`, a named character vector by column (""
# when estimated), and for the columns with an NA coefficient (`na`) the
# null space of the fitted design (`null`, one column each: the column
# minus its expression in the identified columns on the fitted rows), so
# that a new design row that needs such a column only as the fitted data
# do (an estimable combination, such as an aliased level within the
# intervals it always goes with) is not flagged. Without the table (the
# model of a fold) an NA coefficient is "absent or aliased", flagged
# wherever it is needed.
unestimated_columns <- function(fit, j) {
  m <- fit$models[[j]]
  d <- model_design_coef(m)
  b <- d$coef
  # where a column without exposure shows as NA, the table tells it from an
  # aliased one; a penalised fit needs the table to find it at all
  tab <- if (!d$na_when_absent || anyNA(b)) table_design(fit, m$learner)
  if (is.null(b)) {
    if (is.null(tab)) return(list(status = character()))
    b <- stats::setNames(numeric(ncol(tab$X)), colnames(tab$X))
  }
  status <- rep("", length(b))
  status[is.na(b)] <- if (is.null(tab)) "absent or aliased" else "aliased"
  if (any(m$zero_rate)) status[which(m$zero_rate)] <- "boundary"
  if (!is.null(tab)) status[tab$exposure <= 0] <- "absent"
  na <- which(is.na(b))
  list(status = stats::setNames(status, names(b)), na = na,
       null = if (length(na) && !is.null(tab)) fitted_null_space(tab$X, b, m$zero_rate))
}

# The null space of the fitted design at the columns with an NA coefficient
# (p x those columns): on the rows the fit used (with exposure, not covered
# by a rate fitted at 0), each such column minus its least-squares expression
# in the identified columns (exactly, the column being aliased, or 0 for a
# column without exposure).
fitted_null_space <- function(X, b, zero) {
  na <- which(is.na(b))
  id <- which(is.finite(b))
  used <- if (any(zero)) as.vector(abs(X[, zero, drop = FALSE]) %*% rep(1, sum(zero))) == 0
          else rep(TRUE, nrow(X))
  N <- matrix(0, length(b), length(na))
  N[cbind(na, seq_along(na))] <- 1
  if (length(id) && any(used)) {
    # the normal equations: small (identified columns squared) however many
    # rows the table has
    Xi <- X[used, id, drop = FALSE]
    a <- qr.coef(qr(as.matrix(Matrix::crossprod(Xi))),
                 as.matrix(Matrix::crossprod(Xi, X[used, na, drop = FALSE])))
    a[is.na(a)] <- 0
    # rounding of the solve is no part of the expression
    a[abs(a) < 1e-10 * max(1, abs(a))] <- 0
    N[id, ] <- -a
  }
  N
}

# Which design rows of X need one of the columns the fit did not estimate
# (`info` from unestimated_columns()): a data frame of design rows, column
# labels and reasons (0 rows when none). A column at the boundary or
# without exposure is needed where it is not 0; a column with an NA
# coefficient where the row leaves the fitted design's row space along it.
design_needs <- function(X, info) {
  status <- info$status
  p <- min(length(status), ncol(X))
  flag <- which(nzchar(status[seq_len(p)]))
  if (!is.null(info$null)) flag <- setdiff(flag, info$na)
  Xt <- methods::as(X[, flag, drop = FALSE], "TsparseMatrix")
  on <- Xt@x != 0
  need <- data.frame(row = Xt@i[on] + 1L, column = names(status)[flag][Xt@j[on] + 1L],
                     reason = status[flag][Xt@j[on] + 1L], stringsAsFactors = FALSE)
  if (is.null(info$null)) return(need)
  N <- info$null[seq_len(p), , drop = FALSE]
  Xp <- X[, seq_len(p), drop = FALSE]
  off <- as.matrix(Xp %*% N)
  size <- as.matrix(abs(Xp) %*% abs(N))
  hit <- which(abs(off) > 1e-7 * size, arr.ind = TRUE)
  if (!length(hit)) return(need)
  col <- info$na[hit[, 2L]]
  rbind(need, data.frame(row = as.integer(hit[, 1L]), column = names(status)[col],
                         reason = status[col], stringsAsFactors = FALSE))
}

# The warning for people whose predictions need a design column the fit did
# not estimate: those whose curves run over a (cell, interval) whose design
# row needs one, named by their rows of `newdata` (the first few) with
# every such column and why.
warn_unestimated <- function(fit, people, pieces, need, call) {
  if (all(vapply(need, nrow, 1L) == 0L)) return(invisible())
  K <- length(fit$setup$breaks) - 1L
  # only the pieces up to a curve's last time (its first piece at least,
  # which a hazard at the origin reads) count
  at <- matrix(pieces$at_piece, pieces$ntimes)
  last <- pieces$first_of_curve
  for (i in seq_len(nrow(at))) last <- pmax(last, at[i, ])
  run <- seq_along(pieces$q) <= last[pieces$curve]
  key <- ifelse(run, (pieces$cell - 1L) * K + pieces$q, 0L)   # the design row of each piece
  found <- NULL
  curves <- integer()
  for (j in names(need)) {
    used <- need[[j]][need[[j]]$row %in% key, , drop = FALSE]
    if (!nrow(used)) next
    curves <- union(curves, pieces$curve[key %in% used$row])
    cols <- unique(used[c("column", "reason")])
    found <- rbind(found, data.frame(cause = rep(j, nrow(cols)), cols, stringsAsFactors = FALSE))
  }
  if (is.null(found)) return(invisible())
  rows <- sort(people$row[people$curve %in% curves])
  why <- c(boundary = "a rate fitted at 0: exposure without events",
           absent = "no exposure in the fitted data, so its coefficient counts as 0",
           aliased = "aliased: coefficient NA, counted as 0",
           `absent or aliased` = "not estimated: coefficient NA, counted as 0")
  what <- sprintf("cause '%s': %s (%s)", found$cause, found$column, why[found$reason])
  several <- length(rows) > 1L
  tw_warn(sprintf("%s %s of 'newdata' need%s design columns the fit did not estimate, so %s there on no events or no data: %s. Predict within the fitted data, or merge levels or steps; see ?predict.tw_fit.",
                  if (several) "Rows" else "Row", truncated(as.character(rows), 5L),
                  if (several) "" else "s", if (several) "their risks rest" else "its risk rests",
                  paste(what, collapse = "; ")),
          class = "unestimated", call = call, rows = rows, columns = found)
}

# The fit's table as design rows of a learner: its (cell, interval) rows
# with exposure, each binned covariate at its exposure-weighted mean there,
# with the design `X`, the rows' exposure `E` and each column's exposure
# (`exposure`, over the rows where it is not 0). NULL for a fit without a
# table (the model of a fold).
table_design <- function(fit, learner) {
  tab <- fit$table
  if (is.null(tab)) return(NULL)
  setup <- fit$setup
  r <- tab$rows
  K <- length(setup$breaks) - 1L
  ci <- r$cell * K + (r$interval - 1L)
  u <- unique(ci)
  g <- match(ci, u)
  E <- as.vector(rowsum(r$exposure, g, reorder = FALSE))
  keep <- E > 0
  values <- list()
  # the binned covariates: those whose exposure-weighted sums the table holds
  for (v in setup$vars) {
    if (!is.null(v$name) && xsum_name(v) %in% names(r))
      values[[v$key]] <- (as.vector(rowsum(r[[xsum_name(v)]], g, reorder = FALSE)) / E)[keep]
  }
  cells <- u[keep] %/% K
  X <- learner_design(setup, learner, decode_cells(setup, cells),
                      as.integer(u[keep] %% K) + 1L, values)
  list(X = X, E = E[keep],
       exposure = as.vector(Matrix::crossprod(abs(sign(X)), E[keep])))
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
# small) and serve every block. The curves are taken a block at a time:
# the linear predictor of the profiles of the block is built once, the
# values of the draws are computed a pass of draws at a time into the
# block's values of all draws, and these are reduced to their quantiles
# before the next block (simulation_sizes()), so memory is bounded however
# many people and draws there are. Each value depends on its own curve and
# draw alone, so the blocks change no number. The bounds are widened to
# hold the values at the exact upper limits of the rates fitted at 0
# (boundary_limits()), which the draws reach only up to their sampling
# error.
simulate_bounds <- function(fit, ucell, pieces, type, nsim, seed, probs,
                            draws = simulate_draws(fit, nsim, seed)) {
  limits <- boundary_limits(fit, probs[2L])
  nt <- pieces$ntimes
  nc <- pieces$ncurve
  nsim <- nrow(draws[[1L]])
  size <- simulation_sizes(fit, pieces, type, nsim)
  out <- NULL
  for (first in seq(1L, nc, by = size$curves)) {
    last <- min(nc, first + size$curves - 1L)
    lin <- block_linear(fit, ucell, curve_block(pieces, first, last))
    sims <- NULL
    for (d in seq(1L, nsim, by = size$draws)) {
      s <- d:min(nsim, d + size$draws - 1L)
      v <- draw_values(fit, lin, type, draw_rows(draws, s))
      if (is.null(sims)) sims <- lapply(v, function(m) matrix(NA_real_, nrow(m), nsim))
      for (k in names(v)) sims[[k]][, s] <- v[[k]]
      rm(v)
    }
    if (is.null(out)) out <- lapply(sims, function(m) matrix(NA_real_, length(probs), nt * nc))
    cols <- (first - 1L) * nt + seq_len(nt * (last - first + 1L))
    for (k in names(out)) {
      out[[k]][, cols] <- row_quantiles(sims[[k]], probs)
      sims[[k]] <- NULL
    }
    if (!is.null(limits)) {
      at <- draw_values(fit, lin, type, limits)
      for (k in names(at)) {
        out[[k]][1L, cols] <- pmin(out[[k]][1L, cols], at[[k]][, 1L])
        out[[k]][2L, cols] <- pmax(out[[k]][2L, cols], at[[k]][, 1L])
      }
    }
  }
  out
}

# Curves per block and draws per pass of simulate_bounds(), within the
# working memory of prediction_memory(): half for what a block keeps (its
# values of every draw, 8 bytes each, and the sort of one value into its
# quantiles, some 48 bytes a value; its profiles' design and linear
# predictor), half for a pass of draws (per draw of a piece its copy, its
# hazards and values, some 60 + 24 bytes per cause; per draw of a profile's
# hazard in one interval some 32 bytes per cause). At least one curve and
# one draw.
simulation_sizes <- function(fit, pieces, type, nsim) {
  half <- prediction_memory() / 2
  K <- length(fit$setup$breaks) - 1L
  J <- length(fit$models)
  nc <- max(1L, pieces$ncurve)
  nt <- pieces$ntimes
  nval <- length(value_names(fit, type))
  per_piece <- length(pieces$q) / nc
  # the profiles of a curve: at most its runs of pieces in one cell
  np <- length(pieces$q)
  runs <- if (np) 1 + sum(pieces$cell[-1L] != pieces$cell[-np] |
                            pieces$curve[-1L] != pieces$curve[-np]) else 0
  per_profile <- K * 8 * 3 * sum(vapply(fit$models, function(m) length(m$coefficients), 1L))
  keep <- nt * nsim * 8 * (nval + 6) + runs / nc * per_profile
  curves <- as.integer(max(1, min(nc, half / keep)))
  pass <- curves * (per_piece * (60 + 24 * J) + nt * nval * 16) + curves * runs / nc * K * J * 32
  list(curves = curves, draws = as.integer(max(1, min(nsim, half / pass))))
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

# The values of piece_values() for every curve of the pieces, from hazards
# by (interval, cell), a block of curves at a time: some 100 bytes per
# piece along the way (prediction_memory()). Each curve's values depend on
# its own pieces alone.
curve_values <- function(pieces, haz, type) {
  nc <- pieces$ncurve
  size <- as.integer(max(1, min(nc, prediction_memory() /
                                  (100 * length(pieces$q) / max(1L, nc)))))
  if (size >= nc) return(piece_values(pieces, haz, type))
  out <- NULL
  for (first in seq(1L, nc, by = size)) {
    last <- min(nc, first + size - 1L)
    v <- piece_values(curve_block(pieces, first, last), haz, type)
    if (is.null(out)) out <- lapply(v, function(m) matrix(NA_real_, nrow(m), nc))
    for (k in names(v)) out[[k]][, first:last] <- v[[k]]
  }
  out
}

# The profiles that the pieces of a block of curves use, and for every
# cause its model, their design rows X (every profile in every interval)
# and the columns of its linear predictor there (`L`, a gam's with its
# smooths' basis; sparse when mostly 0), built once for every draw; the
# pieces' cells renumbered to those profiles.
block_linear <- function(fit, ucell, pieces) {
  used <- sort(unique(pieces$cell))
  pieces$cell <- match(pieces$cell, used)
  rows <- profile_rows(fit$setup, profile_subset(ucell, used))
  models <- lapply(fit$models, function(m) {
    X <- profile_design(fit$setup, m$learner, rows)
    L <- model_linear(m, X)
    # mostly zeros (an interval's indicator, levels): a sparse product with
    # the draws skips them, and terms that are 0 change no sum
    if (is.matrix(L) && sum(L != 0) < 0.4 * length(L)) L <- as_design(L)
    list(model = m, X = X, L = L)
  })
  list(pieces = pieces, nprofile = length(used), models = models)
}

# Draws s of every cause's coefficient draws, with their mark.
draw_rows <- function(draws, s) {
  if (length(s) == nrow(draws[[1L]])) return(draws)
  lapply(draws, function(B) {
    out <- B[s, , drop = FALSE]
    attr(out, "widened") <- attr(B, "widened")
    out
  })
}

# The type-7 quantiles (those of stats::quantile()) at `probs` of each row
# of M: a matrix length(probs) x nrow(M). All rows are sorted at once, by
# one radix order on (row, value), and each quantile is read, as
# quantile() reads it, from the order statistics around it.
row_quantiles <- function(M, probs) {
  r <- nrow(M)
  n <- ncol(M)
  if (anyNA(M) || !n)
    return(matrix(apply(M, 1L, stats::quantile, probs = probs, names = FALSE, type = 7),
                  length(probs)))
  o <- order(rep.int(seq_len(r), n), M, method = "radix")
  S <- M[o]
  rm(o)
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  at <- (seq_len(r) - 1) * n
  out <- matrix(NA_real_, length(probs), r)
  for (k in seq_along(probs)) {
    qs <- S[at + lo[k]]
    xh <- S[at + hi[k]]
    i <- which(index[k] > lo[k] & xh != qs)
    h <- index[k] - lo[k]
    qs[i] <- (1 - h) * qs[i] + h * xh[i]
    out[k, ] <- qs
  }
  out
}

# Coefficient draws of every model, nsim x coefficients: causes are drawn
# independently (their likelihoods are separate), one after the other from
# one random stream; aliased coefficients stay as they are. Coefficients at
# the boundary (rate 0) are then drawn by boundary_draws(), after all the
# normal draws (`widen = FALSE` leaves them at -Inf), so that the draws of
# every other coefficient are those of a fit without boundary estimates.
simulate_draws <- function(fit, nsim, seed, widen = TRUE) {
  with_seed(seed, {
    draws <- lapply(fit$models, function(m) {
      b <- m$coefficients
      ok <- is.finite(b) & !is.na(diag(m$vcov))
      full <- matrix(rep(b, each = nsim), nsim)
      full[, ok] <- mvn_draws(nsim, b[ok], m$vcov[ok, ok, drop = FALSE])
      full
    })
    if (widen) boundary_draws(fit, draws) else draws
  })
}

# Plausible rates for columns whose rate was fitted at 0. A column with
# exposure E in the fit's table and no events has the maximum-likelihood
# rate 0, but the data do not say the rate is 0: the exact 1 - a/2 upper
# limit of a Poisson rate with 0 events in exposure E is -log(a/2) / E.
# Each draw takes the column's rate from Gamma(shape 1, rate E), the
# posterior under a flat prior, whose 1 - a/2 quantile is that limit; the
# draws are stratified (one in each nsim-th of the distribution, in random
# order), so their quantiles are the Gamma's up to 1 / nsim. With `p`,
# every draw takes the p quantile instead (no random numbers). The rate is
# the column's mean rate over its exposure: its coefficient is
# log(rate / r), r the exposure-weighted mean of the column's rows' rate
# without it in the same draw (so that the column's expected events are
# rate x E in every draw, whatever the other coefficients). The model's
# draws are marked "widened": their rows are no longer held at rate 0.
boundary_draws <- function(fit, draws, p = NULL) {
  nsim <- nrow(draws[[1L]])
  for (j in names(fit$models)) {
    m <- fit$models[[j]]
    zero <- which(m$zero_rate)
    if (!length(zero)) next
    tab <- table_design(fit, m$learner)
    if (is.null(tab)) {
      if (!is.null(p)) next
      tw_warn(sprintf("Cause '%s': the rates fitted at 0 (%s) stay at 0 in every draw, so the intervals of the people they cover are too narrow; this model (of one fold) keeps no table to tell the exposure behind them.",
                      j, truncated(names(m$coefficients)[zero], 3L)),
              class = "boundary", call = NULL, cause = j)
      next
    }
    B <- draws[[j]]
    B[!is.finite(B)] <- 0
    # the columns of the linear predictor on the table's rows (a gam's
    # include its smooths' basis)
    L <- model_linear(m, tab$X)
    for (k in zero) {
      on <- which(as.vector(tab$X[, k]) != 0)
      E <- sum(tab$E[on])
      u <- if (is.null(p)) (sample.int(nsim) - stats::runif(nsim)) / nsim else rep(p, nsim)
      draws[[j]][, k] <- log(stats::qexp(u, rate = E) / mean_rates(L[on, , drop = FALSE],
                                                                   tab$E[on], B))
    }
    attr(draws[[j]], "widened") <- TRUE
  }
  draws
}

# Values for the coefficient draws `draws` (nsim x coefficients by cause,
# from simulate_draws()) along the pieces of a block of curves
# (block_linear()): matrices (length(times) * curves) x nsim, rows in the
# order of piece_values()' matrices.
draw_values <- function(fit, lin, type, draws) {
  nsim <- nrow(draws[[1L]])
  pieces <- lin$pieces
  K <- length(fit$setup$breaks) - 1L
  np <- length(pieces$q)
  # every draw is a copy of the pieces, reading its own column of rates
  # (the profiles' rows in every interval), so one pass of the closed-form
  # routines handles all draws
  row <- (pieces$cell - 1L) * K + pieces$q
  H <- vapply(names(fit$models), function(j) {
    b <- lin$models[[j]]
    m <- b$model
    if (isTRUE(attr(draws[[j]], "widened"))) m$zero_rate[] <- FALSE
    # a coefficient the data hardly inform can draw a rate beyond the
    # largest double; e^700 already ends follow-up at once
    design_rates(m, b$X, t(draws[[j]]), b$L)[row, , drop = FALSE]
  }, matrix(0, np, nsim), USE.NAMES = FALSE)
  dim(H) <- c(np * nsim, length(fit$models))
  shift <- (seq_len(nsim) - 1L) * np
  nat <- length(pieces$at_piece)
  at <- rep(pieces$at_piece, nsim) + rep(shift, each = nat)
  at[rep(pieces$at_piece == 0L, nsim)] <- 0L
  reads <- list(at_piece = at, ntimes = pieces$ntimes, ncurve = pieces$ncurve * nsim,
                first_of_curve = rep(pieces$first_of_curve, nsim) +
                  rep(shift, each = length(pieces$first_of_curve)))
  rm(at)
  # the routines take a change of id for a new curve: the copies of
  # several curves follow one another with a change
  id <- if (pieces$ncurve > 1L) rep(pieces$curve, nsim) else rep(seq_len(nsim), each = np)
  rows <- list(id = id, dt = rep(pieces$dt, nsim), haz = H)
  rm(H)
  val <- curve_reads(rows, reads, type, names(fit$models))
  lapply(val, function(m) {
    dim(m) <- c(pieces$ntimes * pieces$ncurve, nsim)
    m
  })
}

# One "draw" at the estimates with every rate fitted at 0 at the `p`
# quantile of its Gamma (its exact Poisson upper limit for p = 1 - a/2);
# NULL for a fit without such rates.
boundary_limits <- function(fit, p) {
  if (!any(vapply(fit$models, function(m) any(m$zero_rate), NA))) return(NULL)
  boundary_draws(fit, lapply(fit$models, function(m) matrix(m$coefficients, 1L)), p = p)
}

# The exposure-weighted mean rate of rows whose linear-predictor columns are
# X (exposure E) for each draw of coefficients B (draws x columns; boundary
# columns at 0), a block of draws at a time so that memory stays bounded for
# large tables.
mean_rates <- function(X, E, B) {
  out <- numeric(nrow(B))
  size <- max(1L, as.integer(2^21 / max(1L, nrow(X))))
  for (first in seq(1L, nrow(B), by = size)) {
    i <- first:min(nrow(B), first + size - 1L)
    eta <- as.matrix(X %*% t(B[i, , drop = FALSE]))
    out[i] <- colSums(E * exp(pmin(eta, 700))) / sum(E)
  }
  out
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
