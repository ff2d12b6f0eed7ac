# Classed conditions. Every error the package raises itself inherits from
# "tarnwick_error" plus one specific subclass, and carries the call of the
# exported function the user made, so that tryCatch() can tell them apart:
#
#   tarnwick_error_argument  an argument of the wrong type, length or range
#   tarnwick_error_data      a value met inside the data (a negative hazard at
#                            a row, follow-up beyond the last break, ...)
#   tarnwick_error_model     a model that cannot be fitted or used as asked
#   tarnwick_error_chunk     a chunk of data that could not be read or used

# The condition object; `...` adds fields (e.g. `arg`, `row`).
tw_error <- function(message, class = "argument", call = NULL, ...) {
  structure(
    c(list(message = message, call = call), list(...)),
    class = c(paste0("tarnwick_error_", class), "tarnwick_error", "error",
              "condition")
  )
}

# Signal a classed error. `call` defaults to the call of the function that
# called tw_abort(); helpers that check on behalf of an exported function pass
# that function's call on.
tw_abort <- function(message, class = "argument", call = tw_caller(), ...) {
  stop(tw_error(message, class = class, call = call, ...))
}

# The call of whoever called the function whose frame is `env`: used as a
# default argument, `call = tw_caller()`, it is the call of the exported
# function that called a check helper. Found through the frame itself, so it
# is right however late the default is forced.
tw_caller <- function(env = parent.frame()) {
  frames <- sys.frames()
  i <- which(vapply(frames, identical, logical(1), env))
  if (!length(i)) return(NULL)
  p <- sys.parents()[i[length(i)]]
  if (p == 0L) NULL else sys.call(p)
}

# Runs a call into the native library on behalf of an exported function. An
# error the library raises from inside a pass (a negative hazard at some row,
# say) reaches the user as a classed error in their own words: `names` maps
# the library's names of things to the user's argument names
# (c(hazards = "hazard") turns "hazards must be >= 0 at row 2, col 1." into
# "'hazard' must be >= 0 at row 2, col 1."), and the row and column numbers
# are kept in the message and as fields `row` and `col`. The library's own
# message is kept as the field `native`. Errors that are not messages of the
# library (a refused allocation, an interrupt) pass through unchanged.
tw_native <- function(expr, names = character(), class = "data", call = tw_caller()) {
  # Every call frame loads and saves R's random-number state, which would
  # create .Random.seed in a session that never drew a number; the model
  # layer leaves the state as it found it.
  tryCatch(keep_rng(expr), `Rcpp::exception` = function(e) {
    native <- conditionMessage(e)
    tw_abort(native_message(native, names), class = class, call = call,
             native = native, row = native_number(native, "row"),
             col = native_number(native, "col"))
  })
}

native_message <- function(msg, names) {
  for (from in names(names)) {
    msg <- gsub(sprintf("(^|[^A-Za-z0-9_.'])'?%s'?($|[^A-Za-z0-9_'])", from),
                sprintf("\\1'%s'\\2", names[[from]]), msg)
  }
  msg
}

native_number <- function(msg, what) {
  m <- regmatches(msg, regexec(sprintf("\\b%s ([0-9]+)", what), msg))[[1]]
  if (length(m) == 2L) as.numeric(m[2L]) else NULL
}

# Signal a classed warning: "tarnwick_warning_<class>" and "tarnwick_warning",
# with the user's call, so that it can be caught or muffled by class.
tw_warn <- function(message, class, call = tw_caller(), ...) {
  w <- structure(c(list(message = message, call = call), list(...)),
                 class = c(paste0("tarnwick_warning_", class), "tarnwick_warning", "warning",
                           "condition"))
  warning(w)
}

# Warnings R gave in evaluating `what` (held back until the values were
# checked in the terms' words), given to the user as the package's own
# warnings with the user's call.
warn_held <- function(held, what, call) {
  for (w in held[!duplicated(vapply(held, conditionMessage, ""))])
    tw_warn(sprintf("%s: R warned: %s", what, conditionMessage(w)), class = "data", call = call,
            parent = w)
}

# The messages of held warnings, to join an error's message (" (R warned:
# ...)"; "" without any).
held_note <- function(msgs) {
  msgs <- unique(msgs)
  if (length(msgs)) sprintf(" (R warned: %s)", paste(msgs, collapse = "; ")) else ""
}

# A package error raised on the user's behalf inside R's machinery (a
# steps() term evaluated by model.frame(), say), re-raised with the user's
# call.
rethrow <- function(e, call) {
  e$call <- call
  stop(e)
}

# The call of the calling function as an object keeps it: without the
# source reference R attaches when code is read with its source, which
# holds the whole source file.
stored_call <- function(call = sys.call(-1L)) {
  attr(call, "srcref") <- NULL
  call
}

# The user's call to the package: the outermost call on the stack whose
# function is the package's own (an exported function or method). Internal
# helpers several calls deep (lapply()'s FUN, a design's column groups)
# default to it, so that their errors show the user's call.
tw_user_call <- function() {
  ns <- topenv(environment(tw_user_call))
  n <- sys.nframe() - 1L
  for (i in seq_len(n)) {
    f <- sys.function(i)
    if (is.function(f) && !is.primitive(f) && identical(topenv(environment(f)), ns))
      return(stored_call(sys.call(i)))
  }
  NULL
}
