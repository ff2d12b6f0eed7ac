# Formatting of numbers and lists in messages and printed summaries.

# The first `n` strings joined, and how many more there are.
truncated <- function(s, n) {
  out <- paste(utils::head(s, n), collapse = ", ")
  if (length(s) > n) out <- sprintf("%s, ... (%d more)", out, length(s) - n)
  out
}

# Numbers formatted with the fewest significant digits (at least 4) that
# keep distinct numbers distinct, so that labels never collide.
distinct_format <- function(x) {
  for (d in 4:15) {
    s <- as.character(signif(x, d))
    if (!anyDuplicated(s)) return(s)
  }
  sprintf("%.17g", x)
}
