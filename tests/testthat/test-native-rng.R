# The call frames enter Rcpp's random-number scope: a routine called
# directly loads and saves R's random-number state (creating .Random.seed
# where none exists) without drawing from it. The exported functions keep
# the state as they found it (tested with the set-up).
test_that("a routine called directly enters the random-number scope without drawing", {
  had <- exists(".Random.seed", globalenv())
  old <- if (had) get(".Random.seed", globalenv())
  on.exit(if (had) assign(".Random.seed", old, globalenv())
          else if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv()))
  if (had) rm(".Random.seed", envir = globalenv())
  out <- tarnwick:::.pch_survival(c(1L, 1L), c(1, 2), matrix(c(0.1, 0.2), 2), TRUE)
  expect_equal(out, exp(-c(0.1, 0.5)))
  expect_true(exists(".Random.seed", globalenv()))
  set.seed(11)
  before <- get(".Random.seed", globalenv())
  tarnwick:::.mk_main_factor_cpp(factor(c("a", "b")), 2L)
  expect_identical(get(".Random.seed", globalenv()), before)
  expect_identical(runif(1), {set.seed(11); runif(1)})
  # the package's wrapper of the same routine leaves no state behind
  rm(".Random.seed", envir = globalenv())
  pch_survival(matrix(c(0.1, 0.2), 2), c(1, 2), c(1L, 1L))
  expect_false(exists(".Random.seed", globalenv()))
})
