# Cells: the combination of a subject's codes of every variable of the
# set-up, as one number (the first variable varying fastest), and back.

# Names the package gives a meaning of its own may not be columns of the
# data: `.time` is the time of a row's interval in learner terms.
check_reserved_names <- function(names, call) {
  if (time_name %in% names)
    tw_abort(sprintf("The data have a column named '%s', a name learner terms reserve for the time of each interval; rename the column.",
                     time_name), class = "data", call = call)
}

# Encoded covariate values of `data`: one integer column per variable (step
# count of a steps() variable, level code of a factor, 0-based) and the cell
# key, their mixed-radix number. The key depends on the set-up alone,
# never on the data it came from. Only the variables `keys` are evaluated;
# the others are coded 0 (for prediction from learners that do not use
# them). `with_key = FALSE` leaves the key out (the tabulation combines the
# codes itself).
encode_cells <- function(setup, data, keys = names(setup$vars), with_key = TRUE,
                         call = tw_user_call()) {
  check_reserved_names(names(data), call)
  n <- nrow(data)
  codes <- vector("list", length(setup$vars))
  names(codes) <- names(setup$vars)
  values <- list()
  key <- NULL
  mult <- 1
  for (k in names(setup$vars)) {
    v <- setup$vars[[k]]
    # a term without levels (numeric terms, smooths) codes every row 0
    cd <- if (v$nlev == 1L) 0L else integer(n)
    if (k %in% keys) {
      e <- term_encode(v, data, call)
      if (v$nlev > 1L) cd <- e$code
      if (!is.null(e$value)) values[[k]] <- e$value
    }
    codes[k] <- list(cd)
    if (with_key) key <- if (is.null(key)) cd * mult else key + cd * mult
    mult <- mult * v$nlev
  }
  if (with_key && length(key) != n) key <- rep_len(if (is.null(key)) 0 else key, n)
  list(codes = codes, key = key, values = values)
}

# Codes back from keys (for cells of a table).
decode_cells <- function(setup, key) {
  out <- vector("list", length(setup$vars))
  names(out) <- names(setup$vars)
  rest <- key
  for (k in names(setup$vars)) {
    r <- setup$vars[[k]]$nlev
    out[[k]] <- as.integer(rest %% r)
    rest <- rest %/% r
  }
  out
}
