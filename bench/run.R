# Runs the benchmark scripts bench/bench-*.R: all of them, or those whose
# file name matches the first command-line argument (make bench ONLY=pch).
args <- commandArgs(trailingOnly = TRUE)
files <- list.files("bench", "^bench-.*\\.R$", full.names = TRUE)
if (length(args) && nzchar(args[1])) files <- grep(args[1], files, value = TRUE)
source("bench/common.R")
for (f in files) {
  cat("\n==", f, "==\n")
  sys.source(f, envir = new.env(parent = globalenv()))
}
