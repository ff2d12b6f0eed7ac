# Child process of run_hostile_cases() (helper-hostile.R): calls the cases of
# cases.rds from position `start` on and writes one line as each case starts
# and one as it ends, flushed at once, so that the parent knows which case a
# crash happened in. A case whose arguments differ after the call from what
# they were before is reported as "mutated". Arguments: the case directory,
# the outcome file, start.
args <- commandArgs(trailingOnly = TRUE)
job <- readRDS(file.path(args[1], "cases.rds"))
log <- file(args[2], open = "a")
start <- as.integer(args[3])
.libPaths(job$lib)
ns <- asNamespace(loadNamespace("tarnwick"))
# no compilation of closures while the collector is tortured
invisible(compiler::enableJIT(0))

one_line <- function(x) gsub("[\t\r\n]+", " ", paste(x, collapse = " "))

describe <- function(value) {
  # serialising walks the whole result, so a malformed object fails here
  invisible(serialize(value, NULL))
  one_line(c(typeof(value), length(value)))
}

call_case <- function(case) {
  # a case may bring its own function (the tests of this runner do)
  f <- if (is.function(case$fun)) case$fun else get(paste0(".", case$routine), envir = ns)
  warned <- 0L
  res <- withCallingHandlers(
    tryCatch(list(status = "value", value = do.call(f, case$args, quote = TRUE)),
             error = function(e) list(status = "error", value = e)),
    warning = function(w) { warned <<- warned + 1L; invokeRestart("muffleWarning") })
  res$warnings <- warned
  res
}

for (k in seq.int(start, length(job$cases))) {
  case <- job$cases[[k]]
  writeLines(paste("start", k, sep = "\t"), log)
  flush(log)
  before <- serialize(case$args, NULL)
  res <- call_case(case)
  # the routines only read their arguments
  if (!identical(serialize(case$args, NULL), before))
    res <- list(status = "mutated", value = NULL, warnings = 0L)
  if (isTRUE(job$torture) && res$status == "value") {
    # The same call with a collection at every allocation: an object the
    # routine forgot to protect is collected under its feet. Only calls that
    # build a result are repeated; an error discards what was built.
    gctorture(TRUE)
    again <- call_case(case)
    gctorture(FALSE)
    if (!identical(again$status, res$status) ||
        (res$status == "value" && !identical(again$value, res$value)) ||
        (res$status == "error" && !identical(conditionMessage(again$value),
                                             conditionMessage(res$value))))
      res <- list(status = "torture-mismatch", value = NULL, warnings = 0L)
  }
  detail <- switch(res$status,
    value = describe(res$value),
    error = one_line(c(paste(class(res$value), collapse = "/"), conditionMessage(res$value))),
    "")
  writeLines(paste("done", k, res$status, detail, sep = "\t"), log)
  flush(log)
  if (k %% 25L == 0L) invisible(gc())
}
invisible(gc())
close(log)
