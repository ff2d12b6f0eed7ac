# Cross-validated Poisson deviance over learner columns and hazard columns.

dev_cols <- function(learner_cols, tij, delta, folder, nfold, eps = 1e-8)
  .poisson_deviance_by_folder_cols(learner_cols, tij, delta, folder, nfold, eps)
dev_haz <- function(hazard_df, hazard_cols, tij, delta, fold, nfold, eps = 1e-8)
  .poisson_deviance_by_folder_hazard_cols(hazard_df, hazard_cols, tij, delta, fold, nfold, eps)

# ---- learner columns (log-rate scale) --------------------------------------

test_that("learner columns: results equal the literal row-by-row reading", {
  for (seed in 1:4) {
    r <- random_rows(300, 4L, seed, empty_last_fold = seed %% 2 == 0)
    eta <- list(a = rnorm(300, -1), b = rnorm(300, 1, 3))
    eta$b[sample(300, 20)] <- c(NA, NaN, Inf, -Inf, 800)
    # event indicators other than 0/1, NA included, and unchecked exposures
    delta <- r$delta
    delta[sample(300, 10)] <- c(2L, -1L, NA_integer_, 5L, 3L)
    tij <- r$tij
    tij[sample(300, 10)] <- c(0, -0, NA, Inf, -1)
    cols <- c(eta, list(lgl = eta$a > -1, int = as.integer(round(eta$a))))
    for (eps in c(1e-8, 0, -1, 1, NaN, Inf)) {
      expect_identical_strict(dev_cols(cols, tij, delta, r$fold, 4L, eps),
                       suppressWarnings(ref_deviance_cols(cols, tij, delta, r$fold, 4L, eps)))
    }
  }
  # a data frame is scored column by column, and names never reach the result
  r <- random_rows(50, 3L, 7)
  df <- data.frame(x = rnorm(50), y = rnorm(50))
  out <- dev_cols(df, r$tij, r$delta, r$fold, 3L)
  expect_identical_strict(out, ref_deviance_cols(as.list(df), r$tij, r$delta, r$fold, 3L, 1e-8))
  expect_identical_strict(attributes(out), list(dim = c(3L, 2L)))
  # identical learners give identical columns
  same <- dev_cols(list(df$x, df$x), r$tij, r$delta, r$fold, 3L)
  expect_identical_strict(same[, 1], same[, 2])
})

test_that("learner columns: single-row terms", {
  one <- function(eta, tij, delta, eps) dev_cols(list(eta), tij, delta, 1L, 1L, eps)[1, 1]
  mu <- exp(0.3) * 2
  expect_identical_strict(one(0.3, 2, 0L, 1e6), mu)              # no event: mu, eps ignored
  expect_identical_strict(one(0.3, 2, 2L, 1e6), mu - 2)          # no logarithm for other values
  expect_identical_strict(one(1, 0, 1L, 0.5), log(1 / 0.5) - 1)  # mu = 0 bounded in the log only
  expect_identical_strict(one(1, 0, 1L, 0), Inf)
  expect_identical_strict(one(1, 0, 1L, -1), Inf)
  expect_identical_strict(one(log(0.5), 1, 1L, 1), -0.5)         # log(1) - (1 - 0.5)
  expect_identical_strict(one(NaN, 1, 1L, 0.5), NaN)             # NaN mu: log bounded, difference not
})

test_that("learner columns: zero rows and empty folds give zeros", {
  expect_identical_strict(dev_cols(list(numeric(0), integer(0)), numeric(0), integer(0), integer(0), 3L),
                   matrix(0, 3, 2))
  out <- dev_cols(list(c(0, 0)), c(1, 1), c(0L, 0L), c(1L, 1L), 3L)
  expect_identical_strict(out, matrix(c(2, 0, 0), 3, 1))
})

test_that("learner columns: half of R's Poisson deviance when every mu exceeds eps", {
  r <- random_rows(500, 5L, 3)
  tij <- r$tij + 0.01
  eta <- list(rnorm(500), rnorm(500, -2))
  out <- dev_cols(eta, tij, r$delta, r$fold, 5L)
  for (k in 1:2) {
    dr <- poisson()$dev.resids(r$delta, exp(eta[[k]]) * tij, 1)
    expect_equal(out[, k], as.vector(rowsum(dr, r$fold)) / 2, tolerance = 1e-12)
  }
})

test_that("learner columns: every error has its message, in order", {
  t3 <- c(1, 1, 1); d3 <- c(0L, 1L, 0L); f3 <- c(1L, 2L, 1L)
  cases <- list(
    list(list(list(1:3), t3, d3[1:2], f3, 2L, 1), "Length mismatch among tij/delta/folder."),
    list(list(list(1:3), t3, d3, f3[1:2], 2L, 1), "Length mismatch among tij/delta/folder."),
    # lengths first, then nfold, then the list, then the folds, then columns
    list(list(list(), t3, d3, f3[1], 0L, 1), "Length mismatch among tij/delta/folder."),
    list(list(list(), t3, d3, f3, 0L, 1), "nfold must be positive."),
    list(list(list(1:3), t3, d3, f3, NA_integer_, 1), "nfold must be positive."),
    list(list(list(), t3, d3, c(0L, 1L, 1L), 2L, 1), "No learner columns supplied."),
    list(list(NULL, t3, d3, f3, 2L, 1), "No learner columns supplied."),
    list(list(list("a"), t3, d3, c(1L, 1L, 3L), 2L, 1), "folder values must be in 1..nfold."),
    list(list(list(1:3), t3, d3, c(1L, NA, 1L), 2L, 1), "folder values must be in 1..nfold."),
    list(list(list(1:3), t3, d3, c(1L, 1L, 0L), 2L, 1), "folder values must be in 1..nfold."),
    list(list(list(1:3, 1:2, "a"), t3, d3, f3, 2L, 1), "Learner column length mismatch."),
    list(list(list(1:3, numeric(0)), t3, d3, f3, 2L, 1), "Learner column length mismatch.")
  )
  for (cs in cases) {
    expect_native_error(do.call(dev_cols, cs[[1]]), cs[[2]])
    expect_error(do.call(ref_deviance_cols, cs[[1]]), cs[[2]], fixed = TRUE)
  }
  # a column that cannot be converted fails with the conversion's own error,
  # and only once the earlier columns passed
  expect_native_error(dev_cols(list(1:3, c("a", "b", "c"), 1:2), t3, d3, f3, 2L),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
})

# ---- hazard columns (rate scale, by name) ----------------------------------

hazard_frame <- function(n, seed) {
  set.seed(seed)
  df <- data.frame(x1 = rexp(n, 2), x2 = rexp(n, 0.5), i = rpois(n, 1), l = runif(n) > 0.5,
                   check.names = FALSE)
  bad <- sample(n, 12)
  df$x2[bad] <- c(NA, NaN, Inf, -Inf, -0.5, -0, 0, 1e308, NA, 0, -1, 0)
  df$dup <- df$x1 * 2
  names(df)[5] <- "x1"        # a second column named x1, never picked
  df
}

test_that("hazard columns: results equal the literal row-by-row reading", {
  for (seed in 1:4) {
    r <- random_rows(300, 4L, seed, empty_last_fold = seed %% 2 == 1)
    df <- hazard_frame(300, seed)
    cols <- c("x2", "x1", "i", "l", "x2")
    for (eps in c(1e-8, 0, -1, 0.5, NaN, Inf)) {
      expect_identical_strict(dev_haz(df, cols, r$tij, r$delta, r$fold, 4L, eps),
                       suppressWarnings(ref_deviance_hazard(df, cols, r$tij, r$delta, r$fold, 4L, eps)))
    }
  }
  out <- dev_haz(df, cols, r$tij, r$delta, r$fold, 4L)
  expect_identical_strict(attributes(out), list(dim = c(4L, 5L), dimnames = list(NULL, cols)))
  # the first of two columns with one name is used; a name listed twice gives
  # two identical columns
  expect_identical_strict(out[, 2], dev_haz(df[1:4], "x1", r$tij, r$delta, r$fold, 4L)[, 1])
  expect_identical_strict(out[, 1], out[, 5])
})

test_that("hazard columns: single-row terms", {
  one <- function(h, tij, delta, eps) dev_haz(data.frame(h = h), "h", tij, delta, 1L, 1L, eps)[[1]]
  expect_identical_strict(one(0.1, 2, 0L, 1), 2)                    # mu < eps: 2 eps
  expect_identical_strict(one(0.5, 3, 0L, 1), 3)                    # otherwise 2 mu
  expect_identical_strict(one(0.5, 2, 1L, 1), 0)                    # event with mu = 1 adds 0
  expect_identical_strict(one(0.5, 0, 1L, 0), Inf)                  # log(0)
  expect_identical_strict(one(0.5, 0, 1L, -1), Inf)                 # eps below mu = 0 leaves it
  expect_identical_strict(one(1e308, 1e10, 0L, 3), 6)               # overflow gives eps
  expect_identical_strict(one(-0, 1, 0L, 0), 0)                     # -0 is a usable hazard
  expect_identical_strict(one(0.5, 4, 1L, NaN), 2 * (2 + (-1 - log(2))))  # NaN eps: Q = mu
})

test_that("hazard columns: an unusable hazard makes its fold's cell NA for good", {
  n <- 9
  fold <- c(1L, 2L, 1L, 2L, 2L, 1L, 2L, 3L, 2L)
  df <- data.frame(x0 = rep(0.2, n), x1 = rep(0.2, n))
  df$x1[5] <- -1                          # row 5 of fold 2
  out <- dev_haz(df, c("x0", "x1"), rep(1, n), rep(0L, n), fold, 3L)
  expect_identical_strict(out[, "x0"], c(0.4 + 0.4 + 0.4, 0.4 + 0.4 + 0.4 + 0.4 + 0.4, 0.4))
  expect_identical_strict(out[, "x1"], c(0.4 + 0.4 + 0.4, NA, 0.4))
  expect_false(is.nan(out[2, "x1"]))
  # later rows never bring the cell back, whatever they hold
  df$x1[7] <- NA; df$x1[9] <- 0.3
  expect_identical_strict(dev_haz(df, "x1", rep(1, n), rep(0L, n), fold, 3L)[, 1], out[, "x1"])
  # a cell that turns NaN by the arithmetic (infinite eps, an event) stays
  # NaN, even when an unusable hazard follows in its fold
  nan <- dev_haz(df, c("x0", "x1"), rep(1, n), c(0L, 1L, rep(0L, n - 2)), fold, 3L, Inf)
  expect_identical_strict(unname(nan), cbind(c(Inf, NaN, Inf), c(Inf, NaN, Inf)))
})

test_that("hazard columns: empty selection, zero rows, NA names", {
  r <- random_rows(20, 2L, 1)
  # no column is looked up, not even in a frame without names
  nameless <- structure(list(1:20), class = "data.frame", row.names = 1:20)
  for (df in list(data.frame(a = 1:20), nameless))
    expect_identical_strict(dev_haz(df, character(0), r$tij, r$delta, r$fold, 2L), matrix(0, 2, 0))
  expect_identical_strict(dev_haz(data.frame(a = numeric(0)), c("a", "a"), numeric(0), integer(0),
                           integer(0), 2L),
                   matrix(0, 2, 2, dimnames = list(NULL, c("a", "a"))))
  # an NA name looks up the text NA and is kept as NA in the column names
  df <- data.frame(v = rep(0.5, 20))
  names(df) <- "NA"
  out <- dev_haz(df, NA_character_, r$tij, r$delta, r$fold, 2L)
  expect_identical_strict(dimnames(out), list(NULL, NA_character_))
  expect_identical_strict(out, ref_deviance_hazard(df, NA_character_, r$tij, r$delta, r$fold, 2L, 1e-8))
})

test_that("hazard columns: twice R's Poisson deviance and twice the log-rate version", {
  r <- random_rows(500, 5L, 4)
  tij <- r$tij + 0.01
  df <- data.frame(a = rexp(500), b = rexp(500, 0.1))
  out <- dev_haz(df, c("a", "b"), tij, r$delta, r$fold, 5L)
  half <- dev_cols(lapply(df, log), tij, r$delta, r$fold, 5L)
  for (k in 1:2) {
    dr <- poisson()$dev.resids(r$delta, df[[k]] * tij, 1)
    expect_equal(unname(out[, k]), as.vector(rowsum(dr, r$fold)), tolerance = 1e-12)
    expect_equal(unname(out[, k]), 2 * half[, k], tolerance = 1e-12)
  }
})

test_that("hazard columns: every error has its message, in order", {
  df <- data.frame(a = c(0.1, 0.2, 0.3), b = c(1, 1, 1), s = c("p", "q", "r"))
  df$short <- list(1, 2, 3)
  t3 <- c(1, 1, 1); d3 <- c(0L, 1L, 0L); f3 <- c(1L, 2L, 1L)
  cases <- list(
    list(list(df, "a", t3, d3[1:2], f3[1], 0L, 1), "delta length must equal tij length."),
    list(list(df, "a", t3, d3, f3[1:2], 0L, 1), "fold length must equal tij length."),
    list(list(df, "zz", t3, d3, f3, 0L, 1), "nfold must be positive."),
    list(list(df, "a", t3, d3, f3, NA_integer_, 1), "nfold must be positive."),
    list(list(df, "zz", t3, d3, c(1L, 3L, 1L), 2L, 1), "fold must be in 1..nfold."),
    list(list(df, "a", t3, d3, c(1L, NA, 1L), 2L, 1), "fold must be in 1..nfold."),
    list(list(df, "a", t3, c(0L, 2L, 0L), f3, 2L, 1), "delta must be 0/1."),
    list(list(df, "a", t3, c(0L, NA, 0L), f3, 2L, 1), "delta must be 0/1."),
    list(list(df, "a", c(1, -1, 1), d3, f3, 2L, 1), "tij must be finite and nonnegative."),
    list(list(df, "a", c(1, 1, NaN), d3, f3, 2L, 1), "tij must be finite and nonnegative."),
    list(list(df, "a", c(Inf, 1, 1), d3, f3, 2L, 1), "tij must be finite and nonnegative."),
    # the first faulty row decides; within a row: fold, delta, tij
    list(list(df, "a", c(1, -1, 1), c(0L, 1L, 7L), f3, 2L, 1), "tij must be finite and nonnegative."),
    list(list(df, "a", c(1, NA, 1), c(0L, 7L, 1L), c(1L, 0L, 1L), 2L, 1), "fold must be in 1..nfold."),
    list(list(df, "a", c(1, NA, 1), c(0L, 7L, 1L), f3, 2L, 1), "delta must be 0/1."),
    # columns one by one, case-sensitive whole names
    list(list(df, c("a", "A"), t3, d3, f3, 2L, 1), "hazard column not found: A"),
    list(list(df, "a ", t3, d3, f3, 2L, 1), "hazard column not found: a "),
    list(list(df, NA_character_, t3, d3, f3, 2L, 1), "hazard column not found: NA"),
    list(list(unname(df), "a", t3, d3, f3, 2L, 1), "hazard column not found: a"),
    list(list(df[1:2, ], c("a", "zz"), t3, d3, f3, 2L, 1), "hazard column has wrong length: a"),
    list(list(data.frame(`x%s%d` = 1:2, check.names = FALSE), "x%s%d", t3, d3, f3, 2L, 1),
         "hazard column has wrong length: x%s%d"),
    list(list(df, c("b", "x%s%d%n"), t3, d3, f3, 2L, 1), "hazard column not found: x%s%d%n")
  )
  for (cs in cases) {
    expect_native_error(do.call(dev_haz, cs[[1]]), cs[[2]])
    expect_error(do.call(ref_deviance_hazard, cs[[1]]), cs[[2]], fixed = TRUE)
  }
  expect_native_error(dev_haz(df, c("a", "s", "zz"), t3, d3, f3, 2L),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
  expect_native_error(dev_haz(df, "short", t3, d3, f3, 2L),
                      "Not compatible with requested type: [type=list; target=double].",
                      "Rcpp::not_compatible")
})
