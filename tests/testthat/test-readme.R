# The README's R code blocks run as written, in order, in one session: the
# first thing a newcomer copies must work. The README lives at the root of the
# sources; an installed copy of the tests (R CMD check) does not have it.

readme_blocks <- function(path) {
  lines <- readLines(path, encoding = "UTF-8", warn = FALSE)
  fence <- grep("^```", lines)
  opens <- fence[seq(1, length(fence), by = 2)]
  closes <- fence[seq(2, length(fence), by = 2)]
  is_r <- grepl("^```\\{?r[ ,}]*$", lines[opens])
  lapply(which(is_r), function(k)
    list(line = opens[k], code = lines[seq_len(closes[k] - opens[k] - 1L) + opens[k]]))
}

test_that("every R code block of the README runs as written", {
  readme <- test_path("../../README.md")
  skip_if_not(file.exists(readme), "README.md is not beside the tests (an installed copy)")
  blocks <- readme_blocks(readme)
  expect_gt(length(blocks), 0)
  env <- new.env(parent = globalenv())
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (b in blocks) {
    # each expression as at the console: visible values are printed
    res <- tryCatch({
      utils::capture.output(for (e in parse(text = b$code, keep.source = FALSE)) {
        v <- withVisible(eval(e, envir = env))
        if (v$visible) print(v$value)
      })
      NULL
    }, error = identity)
    expect(is.null(res), sprintf("README.md, the R block at line %d: %s", b$line,
                                 if (!is.null(res)) conditionMessage(res) else ""))
  }
})
