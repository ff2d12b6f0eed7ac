# identical() in full. The comparison behind testthat's expect_identical()
# does not tell NA from NaN, which matters where a cell turns NA for good.
expect_identical_strict <- function(object, expected) {
  lab <- deparse1(substitute(object))
  same <- identical(object, expected)
  why <- if (same) "" else paste(format(all.equal(object, expected)), collapse = "; ")
  expect(same, sprintf("%s not identical() to the expected value: %s", lab, why))
  invisible(object)
}

# An error of a registered routine: its exact message and its class, the
# Rcpp exception class followed by "C++Error", "error", "condition". Shared by
# the tests of every routine.
expect_native_error <- function(expr, message, class = "Rcpp::exception") {
  lab <- deparse1(substitute(expr))
  err <- tryCatch({
    expr
    NULL
  }, error = identity)
  if (is.null(err)) return(expect(FALSE, sprintf("%s did not fail.", lab)))
  expect(identical(conditionMessage(err), message),
         sprintf("%s failed with message %s, not %s.", lab,
                 encodeString(conditionMessage(err), quote = '"'), encodeString(message, quote = '"')))
  want <- c(class, "C++Error", "error", "condition")
  expect(identical(class(err), want),
         sprintf("%s failed with class %s, not %s.", lab,
                 paste(class(err), collapse = "/"), paste(want, collapse = "/")))
  invisible(err)
}

# Runs `expr`, keeping its warnings.
warnings_of <- function(expr) {
  warns <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    warns[[length(warns) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warns)
}
