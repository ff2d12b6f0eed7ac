# The outcome vocabulary, written once: event codes and cause names from an
# event vector or a Surv object, the cause matcher, the check of interval
# breaks and the check of a data frame. Set-up, breaks, person_period() and
# scoring all read their outcomes here.
#
# An outcome is a list with `start` (0 without delayed entry), `stop`,
# `code` (0 censored, j cause j), `causes` (the cause names, cause j being
# causes[j]) and `counting` (TRUE for Surv(start, stop, event)).

# Codes and cause names from an event vector: whole numbers 0 (censored) and
# 1..J, TRUE/FALSE, or a factor whose first level is censoring. `causes`
# names the causes of a numeric or logical event (a count or names); a
# factor names its own. Without `causes`, the causes of numeric codes are
# "1".."J" for the largest code J, and the one cause of a logical event is
# named `single` (by default "1", present only when some event is TRUE).
event_outcome <- function(event, causes = NULL, single = NULL, arg = "'event'",
                          call = tw_caller()) {
  if (is.factor(event)) {
    if (anyNA(event)) tw_abort(sprintf("%s must not be missing.", arg), call = call, arg = arg)
    if (!is.null(causes))
      tw_abort(sprintf("'causes' must be NULL when %s is a factor: the causes are its levels after the first.",
                       arg), call = call, arg = "'causes'")
    if (nlevels(event) < 1L)
      tw_abort(sprintf("%s must have at least one level (the first means censored).", arg),
               call = call, arg = arg)
    return(list(code = as.integer(event) - 1L, causes = levels(event)[-1L]))
  }
  if (is.logical(event) && !is.object(event)) {
    if (anyNA(event)) tw_abort(sprintf("%s must not be missing.", arg), call = call, arg = arg)
    code <- as.integer(event)
    return(list(code = code, causes = if (is.null(causes) && !is.null(single)) single
                                      else cause_labels(causes, max(0L, code), arg, call)))
  }
  if (!is.numeric(event) || is.object(event))
    tw_abort(sprintf("%s must be 0/1/2/... codes, TRUE/FALSE or a factor, not %s.", arg,
                     type_label(event)), call = call, arg = arg)
  code <- check_whole(event, min = 0L, arg = arg, call = call)
  list(code = code, causes = cause_labels(causes, max(0L, code), arg, call))
}

# Cause names: `causes` as given (a count or names), else "1".."J" for the
# largest code J.
cause_labels <- function(causes, max_code, arg = "'event'", call = tw_caller()) {
  if (is.null(causes)) return(as.character(seq_len(max_code)))
  if (is.numeric(causes)) {
    J <- check_count(causes, arg = "'causes'", call = call)
    labels <- as.character(seq_len(J))
  } else {
    if (!is.character(causes) || anyNA(causes) || !all(nzchar(causes)) || anyDuplicated(causes))
      tw_abort("'causes' must be a number of causes or distinct non-empty cause names.",
               call = call, arg = "'causes'")
    labels <- causes
  }
  if (max_code > length(labels))
    tw_abort(sprintf("%s holds cause %d but 'causes' gives %d cause(s).",
                     arg, max_code, length(labels)), call = call, arg = arg)
  labels
}

# The outcome of a Surv object: right-censored or, when `counting`,
# counting-process follow-up; single-event or multi-state (competing risks,
# the states naming the causes). `causes` and `single` name the cause of a
# single-event Surv object as in event_outcome().
surv_outcome <- function(y, causes = NULL, counting = TRUE, single = NULL, arg = "'time'",
                         class = "data", call = tw_caller()) {
  type <- attr(y, "type")
  ok <- c("right", "mright", if (counting) c("counting", "mcounting"))
  if (!type %in% ok)
    tw_abort(sprintf(if (counting)
      "Surv(type = \"%s\") is not supported: use right-censored or counting-process follow-up."
      else paste0("%s must be a right-censored Surv object (Surv(time, status) or ",
                  "Surv(time, event = factor)), not of type \"%s\": follow-up must start at time 0."),
      if (counting) type else arg, type), call = call, arg = arg)
  m <- unclass(y)
  if (anyNA(m))
    tw_abort(sprintf("%s has missing values.", if (counting) "The response" else arg),
             class = class, call = call, arg = arg, row = which(rowSums(is.na(m)) > 0)[1L])
  is_counting <- ncol(m) == 3L
  start <- if (is_counting) m[, 1L] else numeric(nrow(m))
  stop <- m[, if (is_counting) 2L else 1L]
  if (any(start < 0) || any(stop < 0))
    tw_abort("Follow-up times must not be negative.", class = class, call = call, arg = arg,
             row = which(start < 0 | stop < 0)[1L])
  code <- as.integer(m[, ncol(m)])
  multi <- type %in% c("mright", "mcounting")
  if (multi && !is.null(causes))
    tw_abort("'causes' must be NULL with a multi-state Surv object: the causes are its states.",
             call = call, arg = "'causes'")
  cn <- if (multi) attr(y, "states")
        else if (is.null(causes) && !is.null(single)) single
        else cause_labels(causes, max(0L, code), arg, call)
  list(start = start, stop = stop, code = code, causes = cn, counting = is_counting)
}

# Position of `cause` among `causes`: a cause name, or a number (a position;
# for numeric event codes the names are the codes, so both read alike).
match_cause <- function(cause, causes, arg = "'cause'", call = tw_caller()) {
  k <- NA_integer_
  if (length(cause) == 1L && !is.na(cause)) {
    if (is.character(cause)) k <- match(cause, causes)
    else if (is.numeric(cause) && !is.object(cause)) {
      k <- match(as.character(cause), causes)
      if (is.na(k) && cause %in% seq_along(causes)) k <- as.integer(cause)
    }
  }
  if (is.na(k))
    tw_abort(sprintf("%s must be one of %s (a name, or a number from 1 to %d)%s.", arg,
                     paste0('"', causes, '"', collapse = ", "), length(causes),
                     if (length(cause) == 1L && (is.character(cause) || is.numeric(cause)))
                       sprintf("; found \"%s\"", cause) else ""),
             call = call, arg = arg)
  as.integer(k)
}

# Interval breaks: at least two finite, strictly increasing numbers, the
# first at 0 (`origin = "zero"`) or at any value >= 0 (`origin = "any"`, a
# grid on the age or calendar scale).
check_breaks <- function(breaks, origin = c("zero", "any"), arg = "'breaks'", call = tw_caller()) {
  origin <- origin[1L]
  check_number(breaks, arg = arg, call = call)
  if (length(breaks) < 2L)
    tw_abort(sprintf("%s must hold at least two numbers (one interval).", arg), call = call, arg = arg)
  if (origin == "zero" && breaks[1L] != 0)
    tw_abort(sprintf("%s must start at 0, not %s.", arg, format(breaks[1L])), call = call, arg = arg)
  if (origin == "any" && breaks[1L] < 0)
    tw_abort(sprintf("%s must not start below 0; found %s.", arg, format(breaks[1L])), call = call,
             arg = arg)
  if (is.unsorted(breaks, strictly = TRUE))
    tw_abort(sprintf("%s must be strictly increasing.", arg), call = call, arg = arg)
  invisible(as.double(breaks))
}

# Every row enters at or after the grid's first break.
check_entry <- function(start, breaks, call = tw_caller()) {
  if (length(start) && min(start) < breaks[1L]) {
    i <- which(start < breaks[1L])[1L]
    tw_abort(sprintf("Row %d enters at %s, before the first break (%s): start the breaks at or below every entry.",
                     i, format(start[i]), format(breaks[1L])), class = "data", call = call, row = i)
  }
}

check_data_frame <- function(x, arg = arg_label(substitute(x)), call = tw_caller()) {
  if (!is.data.frame(x))
    tw_abort(sprintf("%s must be a data frame, not %s.", arg, type_label(x)), call = call, arg = arg)
  invisible(x)
}
