# Runs the test suite against the installed package and closes with the
# plain line "N passed, N failed"; exits non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
# this is not CRAN: tests that CRAN's machines skip (those that start and
# kill worker processes) run here, as under devtools::test()
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir(
  "tests/testthat", package = "tarnwick", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- df$skipped & !bad
cat(sprintf("\n%d skipped\n%d passed, %d failed\n",
            sum(skipped), sum(!bad & !skipped), sum(bad)))
quit(status = if (any(bad)) 1L else 0L)
