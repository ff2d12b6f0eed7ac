# Grouped person-period expansion.

expand <- function(gid, node_ix, tij, deltaij, N, widths)
  .expand_terminal_grouped_cpp(gid, node_ix, tij, deltaij, N, widths)
expand_d <- function(d) expand(d$gid, d$node_ix, d$tij, d$deltaij, d$N, d$widths)
ref_d <- function(d) ref_expand(d$gid, d$node_ix, d$tij, d$deltaij, d$N, d$widths)

test_that("worked example: three rows, the empty middle interval at full width", {
  out <- expand(c(7L, 7L), c(3L, 1L), c(0.5, 0.25), c(1, 0), c(1, 2), c(1, 2, 3))
  expect_identical_strict(out, list(gid = c(7L, 7L, 7L), node_ix = 1:3, deltaij = c(0, 0, 1),
                             tij = c(1.25, 2, 0.5), N_terminal = c(2, 0, 1)))
  expect_identical_strict(names(attributes(out)), "names")
})

test_that("fractional weights may leave a rounding residue that is reported as is", {
  out <- expand(c(1L, 1L), c(2L, 3L), c(0, 0), c(0, 0), c(0.1, 0.2), c(1, 2, 4, 8))
  residue <- ((0.1 + 0.2) - 0.1) - 0.2
  expect_true(residue != 0)
  expect_identical_strict(out$node_ix, 1:4)
  expect_identical_strict(out$tij, c(0.1 + 0.2, 2 * ((0.1 + 0.2) - 0.1), 4 * residue, 8 * residue))
  expect_identical_strict(out$N_terminal, c(0, 0.1, 0.2, 0))
})

test_that("results equal the literal record-by-record reading on random data", {
  for (seed in 1:6) {
    d <- random_expand_data(40, 1 + seed %% 5, seed)
    expect_identical_strict(expand_d(d), ref_d(d))
  }
  # double and logical inputs are coerced by R's rules
  d <- random_expand_data(30, 4, 11, fractional = FALSE)
  out <- expand(d$gid + 0.5, as.double(d$node_ix), d$tij, d$deltaij > 0, as.integer(d$N), d$widths)
  expect_identical_strict(out, ref_expand(d$gid, d$node_ix, d$tij, as.double(d$deltaij > 0), d$N, d$widths))
})

test_that("edge cases: empty input, silent groups, merged records, sparse gids", {
  empty <- list(gid = integer(0), node_ix = integer(0), deltaij = numeric(0),
                tij = numeric(0), N_terminal = numeric(0))
  expect_identical_strict(expand(integer(0), integer(0), numeric(0), numeric(0), numeric(0), 1), empty)
  # a group with nothing to report produces no row; -0 passes as 0
  expect_identical_strict(expand(c(1L, 1L), c(1L, 3L), c(0, -0), c(-0, 0), c(0, -0), c(1, 1, 1)), empty)
  # same interval twice is one row; gids 3 and 10 only; nothing after the last
  # terminal interval; an interval-1 record adds no full-width exposure
  out <- expand(c(3L, 3L, 10L), c(2L, 2L, 1L), c(0.5, 5, 0.25), c(1, 0, 1), c(1, 2, 4), c(2, 1, 1))
  expect_identical_strict(out, list(gid = c(3L, 3L, 10L), node_ix = c(1L, 2L, 1L),
                             deltaij = c(0, 1, 1), tij = c(6, 5.5, 0.25),
                             N_terminal = c(0, 3, 4)))
})

test_that("exposure is recorded time plus width x subjects still at risk", {
  d <- random_expand_data(200, 6, 5, fractional = FALSE)
  out <- expand_d(d)
  K <- length(d$widths)
  for (g in unique(d$gid)) {
    r <- d$gid == g
    o <- out$gid == g
    at_risk <- vapply(1:K, function(q) sum(d$N[r & d$node_ix > q]), 0)
    full <- vapply(1:K, function(q) sum(d$tij[r & d$node_ix == q]), 0) + d$widths * at_risk
    expect_equal(out$tij[o], full[out$node_ix[o]], tolerance = 1e-14)
    # whatever is not reported has no exposure, events or subjects
    expect_true(all(full[-out$node_ix[o]] == 0))
    expect_equal(sum(out$tij[o]), sum(d$tij[r]) + sum(d$widths * at_risk), tolerance = 1e-14)
    expect_identical_strict(sum(out$deltaij[o]), sum(d$deltaij[r]))
    expect_identical_strict(sum(out$N_terminal[o]), sum(d$N[r]))
  }
  expect_false(is.unsorted(out$gid))
  expect_true(all(tapply(out$node_ix, out$gid, function(q) !is.unsorted(q, strictly = TRUE))))
})

test_that("every error has its message, in the stated order, as an Rcpp::exception", {
  ok <- list(1:2, c(1L, 2L), c(1, 1), c(0, 1), c(1, 1), c(1, 1))
  # the valid call with the arguments at the given positions replaced
  with <- function(...) {
    v <- list(...)
    for (pos in names(v)) ok[[as.integer(pos)]] <- v[[pos]]
    ok
  }
  na <- NA_integer_
  cases <- list(
    list(with(`2` = 1L), "All input vectors must have the same length."),
    list(with(`5` = 1), "All input vectors must have the same length."),
    # lengths come before widths, widths before records, even with no records
    list(list(1L, 1L, 1, 1, 1:2, numeric(0)), "All input vectors must have the same length."),
    list(list(integer(0), integer(0), numeric(0), numeric(0), numeric(0), numeric(0)),
         "'widths' must contain at least one interval width."),
    list(list(integer(0), integer(0), numeric(0), numeric(0), numeric(0), c(1, 0)),
         "All 'widths' must be finite and strictly positive."),
    list(with(`6` = c(1, NaN), `1` = c(0L, 1L)), "All 'widths' must be finite and strictly positive."),
    list(with(`6` = c(Inf, 1)), "All 'widths' must be finite and strictly positive."),
    list(with(`6` = c(1, -1)), "All 'widths' must be finite and strictly positive."),
    list(with(`1` = c(1L, na)), "'gid' must be positive and non-missing."),
    list(with(`1` = c(0L, 1L)), "'gid' must be positive and non-missing."),
    list(with(`1` = 2:1), "Input must be sorted by 'gid'. In R, run: data.table::setorder(x, gid, node_ix)."),
    list(with(`2` = c(1L, na)), "'node_ix' must be an interval index in 1:length(widths)."),
    list(with(`2` = c(0L, 1L)), "'node_ix' must be an interval index in 1:length(widths)."),
    list(with(`2` = c(1L, 3L)), "'node_ix' must be an interval index in 1:length(widths)."),
    list(with(`3` = c(1, NA)), "'tij' must be finite and non-negative."),
    list(with(`3` = c(-1, 1)), "'tij' must be finite and non-negative."),
    list(with(`4` = c(0, Inf)), "'deltaij' must be finite and non-negative."),
    list(with(`4` = c(NaN, 0)), "'deltaij' must be finite and non-negative."),
    list(with(`5` = c(1, -1e-300)), "'N' must be finite and non-negative."),
    list(with(`5` = c(-Inf, 1)), "'N' must be finite and non-negative."),
    # the first failing record decides ...
    list(with(`1` = 2:1, `2` = c(5L, 1L)), "'node_ix' must be an interval index in 1:length(widths)."),
    list(with(`3` = c(1, -1), `5` = c(-1, 1)), "'N' must be finite and non-negative."),
    # ... and within a record the checks run in order
    list(with(`1` = 2:1, `2` = c(1L, 0L)), "Input must be sorted by 'gid'. In R, run: data.table::setorder(x, gid, node_ix)."),
    list(with(`2` = c(1L, 9L), `3` = c(1, -1), `5` = c(1, NA)), "'node_ix' must be an interval index in 1:length(widths)."),
    list(with(`3` = c(1, NaN), `4` = c(0, NaN), `5` = c(1, NaN)), "'tij' must be finite and non-negative."),
    list(with(`4` = c(0, -1), `5` = c(1, -1)), "'deltaij' must be finite and non-negative.")
  )
  for (cs in cases) {
    expect_native_error(do.call(expand, cs[[1]]), cs[[2]])
    # the literal reading agrees on the message
    expect_error(do.call(ref_expand, cs[[1]]), cs[[2]], fixed = TRUE)
  }
  expect_native_error(expand(1L, 1L, "1", 0, 1, 1),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
})

# Groups whose weights are all whole numbers up to 2^21 are counted from the
# intervals in which something ends (up to 64 intervals); every other group by
# the full group computation. Both counts must give the literal result.
test_that("whole and fractional weights, few and many intervals: same rows as the literal reading", {
  cases <- list(
    list(K = 5, fractional = FALSE), list(K = 64, fractional = FALSE),
    list(K = 65, fractional = FALSE), list(K = 7, fractional = TRUE),
    list(K = 70, fractional = TRUE))
  for (cs in cases) {
    d <- random_expand_data(60, cs$K, cs$K, fractional = cs$fractional)
    expect_identical_strict(expand_d(d), ref_d(d))
  }
  # whole weights at and beyond 2^21, a fractional weight in one group only,
  # zero and negative-zero weights, records ending in interval 1 only
  d <- random_expand_data(80, 12, 3, fractional = FALSE)
  g <- unique(d$gid)
  d$N[d$gid == g[1]] <- 2^21
  d$N[d$gid == g[2]] <- 2^21 + 1
  d$N[d$gid == g[3]] <- 1e300
  d$N[which(d$gid == g[4])[1]] <- 0.1
  d$N[d$gid == g[5]] <- -0
  d$node_ix[d$gid == g[6]] <- 1L
  d$tij[d$gid == g[7]] <- -0
  expect_identical_strict(expand_d(d), ref_d(d))
  # tiny widths: the exposure of whole subjects at risk cannot round to 0
  d$widths[] <- 5e-324
  expect_identical_strict(expand_d(d), ref_d(d))
})
