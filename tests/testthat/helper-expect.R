# identical() in full. The comparison behind testthat's expect_identical()
# does not tell NA from NaN, which matters where a cell turns NA for good.
expect_identical_strict <- function(object, expected) {
  lab <- deparse1(substitute(object))
  same <- identical(object, expected)
  why <- if (same) "" else paste(format(all.equal(object, expected)), collapse = "; ")
  expect(same, sprintf("%s not identical() to the expected value: %s", lab, why))
  invisible(object)
}
