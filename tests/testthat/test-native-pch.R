# Survival and absolute risk from piecewise-constant hazards.

surv <- function(id, dt, haz, naz = FALSE) .pch_survival(id, dt, haz, naz)
ar <- function(id, dt, haz, cause = 1L, one_based = TRUE, naz = FALSE)
  .pch_absolute_risk(id, dt, haz, cause, one_based, naz)
ar_euler <- function(id, dt, haz, cause = 1L, one_based = TRUE, naz = FALSE)
  .pch_absolute_risk_euler(id, dt, haz, cause, one_based, naz)

# The three routines called on one data set, against the literal reference.
expect_all_match_reference <- function(d, naz) {
  K <- ncol(d$haz)
  expect_identical_strict(surv(d$id, d$dt, d$haz, naz), ref_survival(d$id, d$dt, d$haz, naz))
  for (k in seq_len(K)) for (ob in c(TRUE, FALSE)) {
    cause <- if (ob) k else k - 1L
    expect_identical_strict(ar(d$id, d$dt, d$haz, cause, ob, naz),
                     ref_absolute_risk(d$id, d$dt, d$haz, cause, ob, naz))
    expect_identical_strict(ar_euler(d$id, d$dt, d$haz, cause, ob, naz),
                     ref_absolute_risk(d$id, d$dt, d$haz, cause, ob, naz, euler = TRUE))
  }
}

test_that("worked examples come out as stated", {
  two <- matrix(c(0.1, 0.1, 0.2, 0.2), 2)
  expect_identical(surv(c(1L, 1L), c(1, 1), two), c(exp(-0.30000000000000004), exp(-0.6000000000000001)))
  # one cause: closed form is 1 - exp(-h d), Euler is h d
  expect_equal(ar(1L, 2, matrix(0.5)), 1 - exp(-1), tolerance = 1e-15)
  expect_identical(ar_euler(1L, 2, matrix(0.5)), 1)
  # Euler increments are not capped at 1
  expect_equal(ar_euler(1L, 1, matrix(3)), 3, tolerance = 1e-15)
  # the result is a plain double vector
  expect_null(attributes(surv(1:2, c(1, 1), two)))
  expect_null(attributes(ar(1:2, c(1, 1), two)))
})

test_that("results equal the literal row-by-row reading on messy data", {
  for (seed in 1:4) {
    for (salt in c(TRUE, FALSE)) {
      d <- random_pch_data(300, 3, seed, salt)
      expect_all_match_reference(d, naz = TRUE)
      expect_all_match_reference(d, naz = FALSE)
    }
  }
  # integer and logical inputs are coerced, a factor id is read by its codes
  d <- random_pch_data(60, 2, 9, salt = FALSE)
  hi <- matrix(as.integer(d$haz > 0.3), nrow(d$haz))
  expect_identical(surv(factor(d$id), d$dt, hi), ref_survival(d$id, d$dt, hi * 1, FALSE))
  expect_identical(ar(d$id, as.integer(d$dt), d$haz, 2L),
                   ref_absolute_risk(d$id, trunc(d$dt), d$haz, 2L, TRUE, FALSE))
})

test_that("subject runs restart on every change of id and are never regrouped", {
  id <- c(1L, 1L, 2L, 2L, 1L)
  haz <- matrix(0.2, 5, 2)
  s <- surv(id, rep(1, 5), haz)
  expect_identical(s[c(1, 3, 5)], rep(exp(-0.4), 3))
  a <- ar(id, rep(1, 5), haz)
  expect_identical(a[c(1, 3, 5)], rep(a[1], 3))
  expect_identical(ar_euler(id, rep(1, 5), haz)[5], ar_euler(1L, 1, haz[1, , drop = FALSE]))
  # consecutive NA ids are one run
  na_id <- c(NA, NA, 3L)
  expect_identical(surv(na_id, c(1, 1, 1), matrix(0.1, 3)), exp(-c(0.1, 0.2, 0.1)))
})

test_that("non-finite hazards give NA for the rest of the run, or count as 0", {
  haz <- matrix(0.1, 7, 2)
  haz[3, 2] <- NA
  id <- c(rep(1L, 5), 2L, 2L)
  for (f in list(surv, ar, ar_euler)) {
    out <- f(id, rep(1, 7), haz)
    expect_true(all(is.na(out[3:5]) & !is.nan(out[3:5])))
    expect_false(anyNA(out[c(1:2, 6:7)]))
    # with nonfinite_as_zero, NA, NaN and +-Inf all count as 0
    for (v in c(NA, NaN, Inf, -Inf)) {
      h0 <- haz; h0[3, 2] <- v
      hz <- haz; hz[3, 2] <- 0
      expect_identical(f(id, rep(1, 7), h0, naz = TRUE), f(id, rep(1, 7), hz))
    }
  }
  # NA in the selected cause: no increment, yet the other cause lowers survival
  h <- matrix(c(0.1, NA, 0.1, 0.3, 0.3, 0.3), 3)
  out <- ar(rep(1L, 3), rep(1, 3), h, naz = TRUE)
  expect_identical(out[2], out[1])
  expect_lt(out[3] - out[2], out[1])
})

test_that("zero-length intervals and zero hazards leave the running values unchanged", {
  haz <- matrix(c(0.2, 0, 0.2, 0.3, 0, 0.3), 3)
  dt <- c(0, 1, 1)
  for (f in list(surv, ar, ar_euler)) {
    out <- f(rep(1L, 3), dt, haz)
    expect_identical(out[1], if (identical(f, surv)) 1 else 0)
    expect_identical(out[2], out[1])
  }
  # a negative zero interval passes and acts as 0
  expect_identical(surv(1L, -0, matrix(1)), 1)
  # a zero selected hazard adds nothing but lowers later increments
  h <- cbind(c(0, 0.5), c(1, 0.5))
  a <- ar(c(1L, 1L), c(1, 1), h)
  expect_identical(a[1], 0)
  expect_lt(a[2], ar(1L, 1, h[2, , drop = FALSE]))
})

test_that("extreme hazards: overflow gives NA afterwards, tiny increments are exactly 0", {
  big <- matrix(c(1e308, 1e308, 1), 3, 2, byrow = FALSE)
  s <- surv(rep(1L, 3), c(1, 1, 1), big)
  expect_identical(s[1], 0)
  expect_true(all(is.na(s[2:3])))
  a <- ar(rep(1L, 3), c(1e10, 1, 1), big)
  expect_true(is.finite(a[1]) && a[1] <= 0.5)
  expect_true(all(is.na(a[2:3])))
  expect_identical(ar(1:3, rep(1e-200, 3), matrix(1e-200, 3)), rep(0, 3))
  expect_identical(ar_euler(1L, 1e-200, matrix(1e-200)), 0)
  expect_identical(ar_euler(1L, 1e300, matrix(1e300)), Inf)
})

test_that("properties: monotone survival, risks and survival add up to one", {
  d <- random_pch_data(2000, 3, 42, salt = FALSE)
  s <- surv(d$id, d$dt, d$haz)
  runs <- cumsum(c(TRUE, d$id[-1] != d$id[-length(d$id)] |
                   xor(is.na(d$id[-1]), is.na(d$id[-length(d$id)])) %in% TRUE))
  # never rises within a run
  rises <- tapply(s, runs, function(v) any(diff(v) > 0))
  expect_false(any(rises))
  risks <- sapply(1:3, function(k) ar(d$id, d$dt, d$haz, k))
  expect_lt(max(abs(rowSums(risks) + s - 1)), 1e-12)
  expect_true(all(apply(risks, 2, function(r) all(tapply(r, runs, function(v) all(diff(v) >= 0))))))
  one <- d$haz[, 1, drop = FALSE]
  expect_lt(max(abs(ar(d$id, d$dt, one) - (1 - surv(d$id, d$dt, one)))), 1e-12)
  # Euler and closed form agree to first order for short intervals
  small <- d$dt / 1e4
  expect_lt(max(abs(ar_euler(d$id, small, d$haz, 2L) - ar(d$id, small, d$haz, 2L))), 1e-5)
})

test_that("empty input gives an empty vector once the shape checks pass", {
  h0 <- matrix(numeric(0), 0, 2)
  expect_identical(surv(integer(0), numeric(0), h0), numeric(0))
  expect_identical(ar(integer(0), numeric(0), h0, 2L), numeric(0))
  expect_identical(ar_euler(integer(0), numeric(0), h0, 0L, FALSE), numeric(0))
})

test_that("every error has its message, in the stated order, as an Rcpp::exception", {
  h2 <- matrix(0.1, 2, 2)
  neg <- h2; neg[2, 2] <- -1
  negbad <- neg; negbad[2, 1] <- NA
  cases <- list(
    list(surv, list(1:2, 1, h2, FALSE), "Length mismatch: id, dt, and haz rows must match."),
    list(surv, list(1:2, c(1, 1), h2[1, , drop = FALSE], FALSE), "Length mismatch: id, dt, and haz rows must match."),
    list(surv, list(integer(0), numeric(0), matrix(0, 0, 0), FALSE), "haz must have at least one column (one cause)."),
    list(surv, list(1:2, c(1, NaN), neg, FALSE), "dt must be finite and nonnegative at row 2."),
    list(surv, list(1:2, c(1, -1), h2, FALSE), "dt must be finite and nonnegative at row 2."),
    list(surv, list(1:2, c(Inf, 1), h2, FALSE), "dt must be finite and nonnegative at row 1."),
    list(surv, list(1:2, c(1, 1), negbad, TRUE), "hazards must be >= 0 at row 2, col 2."),
    list(surv, list(1:2, c(1, 1), negbad, FALSE), "hazards must be >= 0 at row 2, col 2."),
    list(ar, list(1:2, 1, h2, 5L), "Length mismatch."),
    list(ar, list(1:2, c(1, 1), matrix(0, 2, 0), 5L), "haz must have >= 1 column."),
    list(ar, list(integer(0), numeric(0), matrix(0, 0, 2), 0L), "cause_idx out of range."),
    list(ar, list(1:2, c(1, 1), h2, 3L), "cause_idx out of range."),
    list(ar, list(1:2, c(1, 1), h2, 2L, FALSE), "cause_idx out of range."),
    list(ar, list(1:2, c(1, 1), h2, -1L, FALSE), "cause_idx out of range."),
    list(ar, list(1:2, c(1, 1), h2, NA_integer_, FALSE), "cause_idx out of range."),
    list(ar, list(1:2, c(1, NA), neg), "dt must be finite and >= 0 at row 2."),
    list(ar, list(1:2, c(1, 1), negbad, 1L, TRUE, TRUE), "hazards must be >= 0 at row 2, col 2."),
    list(ar_euler, list(1:2, 1, h2, 5L), "Length mismatch."),
    list(ar_euler, list(1:2, c(1, 1), matrix(0, 2, 0), 5L), "haz must have >= 1 column."),
    list(ar_euler, list(1:2, c(1, 1), h2, 0L, TRUE), "cause_idx out of range."),
    list(ar_euler, list(1:2, c(-1, 1), neg), "dt must be finite and >= 0 at row 1."),
    list(ar_euler, list(1:2, c(1, 1), neg, 0L, FALSE), "hazards must be >= 0 at row 2, col 2.")
  )
  for (cs in cases) {
    expect_native_error(do.call(cs[[1]], cs[[2]]), cs[[3]])
  }
})

test_that("arguments are converted by kind, and conversion failures keep their classes", {
  h <- matrix(0.1, 2, 1)
  conv <- list(
    list(function() surv(1:2, c("1", "1"), h), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list(function() surv(NULL, c(1, 1), h), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=integer]."),
    list(function() surv(1:2, c(1, 1), c(0.1, 0.1)), "Rcpp::not_a_matrix", "Not a matrix."),
    list(function() surv(1:2, c(1, 1), h, c(TRUE, FALSE)), "Rcpp::not_compatible",
         "Expecting a single value: [extent=2]."),
    list(function() surv(1:2, c(1, 1), h, logical(0)), "Rcpp::not_compatible",
         "Expecting a single value: [extent=0]."),
    list(function() surv(1:2, c(1, 1), h, "TRUE"), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=logical]."),
    list(function() ar(1:2, c(1, 1), h, c(1L, 1L)), "Rcpp::not_compatible",
         "Expecting a single value: [extent=2].")
  )
  for (cs in conv) {
    expect_native_error(cs[[1]](), cs[[3]], cs[[2]])
  }
  # NA for a logical scalar reads as TRUE; doubles are truncated toward zero
  hn <- matrix(c(0.1, NA), 2)
  expect_identical(surv(1:2, c(1, 1), hn, NA), surv(1:2, c(1, 1), hn, TRUE))
  expect_identical(ar(1:2, c(1, 1), h, 1.9), ar(1:2, c(1, 1), h, 1L))
  # an integer matrix is accepted
  expect_identical(surv(1:2, c(1, 1), matrix(1L, 2)), exp(c(-1, -1)))
  # only the registered names are reachable
  expect_error(.Call("pch_survival", 1L, 1, matrix(1), FALSE, PACKAGE = "tarnwick"))
})

test_that("a negative hazard is reported with the user's call by each of the three functions", {
  haz <- cbind(a = c(0.1, 0.1, 0.1), b = c(0.1, 0.2, -1))
  for (f in c("pch_predict", "pch_survival", "pch_cif")) {
    cl <- call(f, haz, 1, c(1, 1, 2))
    err <- tryCatch(eval(cl), error = identity)
    expect_s3_class(err, "tarnwick_error_data")
    expect_match(conditionMessage(err), "'hazard' must be >= 0 at row 3, col 2", fixed = TRUE)
    expect_identical(conditionCall(err), cl)
  }
})
