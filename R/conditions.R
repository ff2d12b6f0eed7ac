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
