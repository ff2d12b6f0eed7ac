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
# single-event Surv object as in event_outcome(). Times must be finite
# unless `finite = FALSE` (person_period() ends infinite follow-up at its
# last break when asked to).
surv_outcome <- function(y, causes = NULL, counting = TRUE, single = NULL, arg = "'time'",
                         class = "data", finite = TRUE, call = tw_caller()) {
  check_surv_type(y, counting, arg, call)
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
  if (finite) check_finite_times(start, stop, arg, class, call)
  code <- as.integer(m[, ncol(m)])
  multi <- attr(y, "type") %in% c("mright", "mcounting")
  if (multi && !is.null(causes))
    tw_abort("'causes' must be NULL with a multi-state Surv object: the causes are its states.",
             call = call, arg = "'causes'")
  cn <- if (multi) attr(y, "states")
        else if (is.null(causes) && !is.null(single)) single
        else cause_labels(causes, max(0L, code), arg, call)
  list(start = start, stop = stop, code = code, causes = cn, counting = is_counting)
}

# Right-censored follow-up, or counting-process follow-up when `counting`,
# single-event or multi-state; any other Surv type (left, interval,
# interval2) is refused in one error.
check_surv_type <- function(y, counting, arg, call) {
  type <- attr(y, "type")
  ok <- c("right", "mright", if (counting) c("counting", "mcounting"))
  if (type %in% ok) return(invisible())
  msg <- if (counting)
    sprintf(paste0("Surv(type = \"%s\") is not supported: follow-up must be right-censored, ",
                   "Surv(time, event), or counting-process, Surv(start, stop, event)."), type)
  else
    sprintf(paste0("%s must be a right-censored Surv object (Surv(time, status) or ",
                   "Surv(time, event = factor)), not of type \"%s\": follow-up must start at time 0."),
            arg, type)
  tw_abort(msg, call = call, arg = arg)
}

# Follow-up times are finite: an infinite stop would stretch the grid to
# [0, Inf] and an infinite exposure has no rate.
check_finite_times <- function(start, stop, arg, class, call) {
  n <- length(stop)
  # min() and max() are NA or infinite when any time is; range() would copy
  # the times (with their names)
  if (!n || all(is.finite(c(if (length(start)) c(min(start), max(start)), min(stop), max(stop)))))
    return(invisible())
  i <- which(!is.finite(unname(stop)))[1L]
  at <- "stops"
  if (is.na(i)) {
    i <- which(!is.finite(unname(start)))[1L]
    at <- "starts"
  }
  tw_abort(sprintf("Follow-up times must be finite; row %d %s at %s.", i, at,
                   format(if (at == "stops") stop[i] else start[i])),
           class = class, call = call, arg = arg, row = i)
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

# The checks of follow-up that need every row at once, made wherever an
# outcome is read from data (set-up, tabulation, scoring): finite times,
# and, for counting-process rows with subject ids, no two rows of one
# subject covering the same time (their exposure would count twice, and
# survival::survfit(id = ) refuses such data too). `y` is an outcome as
# surv_outcome() gives it (`start` may be NULL: every row starts at 0);
# `ids` the subjects' ids, one per row, or NULL (each row a subject).
check_follow_up <- function(y, ids = NULL, call = tw_caller()) {
  check_finite_times(y$start, y$stop, "'formula'", "data", call)
  if (isTRUE(y$counting) && !is.null(ids) && length(y$start))
    check_overlaps(y$start, y$stop, ids, call)
  invisible(y)
}

# Rows of one id that overlap, found in one pass over the rows ordered by
# id and start: once ordered, two rows of an id overlap somewhere only if
# two neighbours do, a row starting before its predecessor stops (ties of
# start overlap whatever their stops, rows being never empty). Ids that are
# not numbers are first coded by one hash (comparing strings costs far
# more); data already in that order (a subject's rows together, in time
# order) are not reordered.
check_overlaps <- function(start, stop, ids, call = tw_caller()) {
  n <- length(stop)
  if (n < 2L) return(invisible())
  codes <- if (is.factor(ids)) as.integer(ids)
           else if (is.numeric(ids) && !is.object(ids)) ids
           else match(ids, unique(ids))
  hit <- if (!anyNA(codes) && !is.unsorted(codes)) first_overlap(codes, start, stop)
  if (is.null(hit) || anyNA(hit))
    hit <- first_overlap(codes, start, stop, order(codes, start, method = "radix"))
  if (!length(hit)) return(invisible())
  a <- min(hit)
  b <- max(hit)
  span <- function(i) sprintf("(%s, %s]", format(start[i]), format(stop[i]))
  what <- if (start[a] == start[b] && stop[a] == stop[b])
    sprintf("the same interval %s twice, in rows %d and %d", span(a), a, b)
  else sprintf("overlapping rows %d %s and %d %s", a, span(a), b, span(b))
  tw_abort(sprintf(paste("Subject %s has %s: the exposure they share would be counted twice.",
                         "Rows of one subject must not overlap in time."),
                   encodeString(as.character(ids[a]), quote = "'"), what),
           class = "data", call = call, row = c(a, b), id = ids[a])
}

# The first two neighbouring rows of one id (ids `g` grouped) where the
# later starts before the earlier stops, as row numbers, or none; the rows
# are taken in the order `o` (all rows) or as they are, and then NA when a
# row starts before its predecessor of the same id (time order must be
# made first). Blocks of 2^16 rows keep the temporaries in cache.
first_overlap <- function(g, start, stop, o = NULL) {
  n <- length(stop)
  block <- 65536L
  for (s in seq.int(1L, n - 1L, by = block)) {
    i <- s:min(n, s + block)             # the block and the next row
    if (!is.null(o)) i <- o[i]
    m <- length(i)
    gi <- g[i]
    b <- start[i]
    same <- gi[-1L] == gi[-m]
    if (is.null(o) && any(same & b[-1L] < b[-m])) return(NA_integer_)
    hit <- which(same & b[-1L] < stop[i][-m])
    if (length(hit)) return(i[hit[1L] + 0:1])
  }
  integer()
}

# A response that Surv() refuses, or warns about (it then makes values NA),
# as an error in the user's words. Two mistakes get their own advice: a
# Surv type other than right-censored or counting-process follow-up, and a
# numeric status coded 0/1/2/...: Surv() reads a numeric status as 0/1 or
# 1/2 for one event, so competing risks are a factor whose first level is
# censoring. (A plain event vector, as pch_score() and person_period() take
# it, is read as codes 0 and 1..J; the set-up reads its event through
# Surv() and follows survival's rule.)
invalid_response <- function(e, resp, data, call = tw_caller()) {
  args <- surv_args(resp)
  type <- tryCatch(eval(args$type, data, resp$env), error = function(err) NULL)
  if (is.character(type) && length(type) == 1L &&
      !type %in% c("right", "counting", "mstate"))
    check_surv_type(structure(list(), type = type), TRUE, "'formula'", call)
  tw_abort(paste0(sprintf("The response is not valid in 'data': %s",
                          sub("[.]?$", ".", conditionMessage(e))),
                  status_codes_hint(args, resp, data)),
           class = "data", call = call)
}

# The arguments of the response's call to survival::Surv(), named as Surv()
# names them; NULL when the response is not such a call.
surv_args <- function(resp) {
  e <- resp$lhs
  if (!is.call(e) || !is_surv(e[[1L]], resp$env)) return(NULL)
  tryCatch(as.list(match.call(survival::Surv, e))[-1L], error = function(err) NULL)
}

# Advice for a numeric status with codes 0, 1, 2, ...: the response with
# the factor that says which code is censoring and which are the causes.
status_codes_hint <- function(args, resp, data) {
  ev <- if (!is.null(args$event)) args$event else args$time2
  if (is.null(ev) || !is.null(args$type)) return("")
  x <- tryCatch(eval(ev, data, resp$env), error = function(err) NULL)
  if (!is.numeric(x) || is.object(x)) return("")
  codes <- sort(unique(x[!is.na(x)]))
  if (length(codes) < 3L || any(codes != trunc(codes)) || codes[1L] != 0) return("")
  txt <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = "")
  J <- length(codes) - 1L
  levs <- if (all(codes == 0:J)) sprintf("0:%d", J) else txt(as.numeric(codes))
  times <- vapply(if (is.null(args$event)) args["time"] else args[c("time", "time2")], txt, "")
  sprintf(paste0(" %s holds the codes %s, but Surv() reads a numeric status as 0/1 (or 1/2) ",
                 "for one event. For competing risks, give the event as a factor whose first ",
                 "level is censoring: Surv(%s, factor(%s, %s, c(%s)))."),
          sprintf("'%s'", txt(ev)), paste(codes, collapse = "/"), paste(times, collapse = ", "), txt(ev), levs,
          paste0('"', c("censored", paste0("cause", seq_len(J))), '"', collapse = ", "))
}

# Whether the function of a call is survival's Surv(), as written or as
# found from the formula's environment.
is_surv <- function(f, env) {
  identical(f, quote(survival::Surv)) ||
    (identical(f, quote(Surv)) && identical(get0("Surv", envir = env, mode = "function"), survival::Surv))
}

# The response read straight from the evaluated arguments of a call to
# survival's Surv(time, event) or Surv(start, stop, event), as Surv() and
# surv_outcome() read them but without building the Surv object: times as
# doubles, the event a factor (its levels after the first are the causes),
# logical, or 0/1 or 1/2 numbers (one cause, "event"); `start` is NULL for
# right-censored follow-up (every row starts at 0). NULL whenever Surv()
# might answer otherwise: another function, `type` or `origin` given,
# arguments that fail, warn, or are not plain vectors of the data's length,
# missing, negative or invalid values, a row that does not start before it
# stops. The caller then reads the response through model.frame() and
# Surv(), which give these same values where this reading answers and their
# own errors where it does not.
surv_vectors <- function(resp, data) {
  e <- resp$lhs
  if (!is.call(e) || !is_surv(e[[1L]], resp$env)) return(NULL)
  args <- tryCatch(as.list(match.call(survival::Surv, e))[-1L], error = function(err) NULL)
  form <- paste(sort(names(args)), collapse = " ")
  if (!form %in% c("time time2", "event time", "event time time2")) return(NULL)
  vals <- tryCatch(lapply(args, eval, envir = data, enclos = resp$env),
                   error = function(err) NULL, warning = function(w) NULL)
  if (is.null(vals)) return(NULL)
  n <- nrow(data)
  plain <- function(x) is.null(dim(x)) && !is.object(x) && length(x) == n
  counting <- length(vals) == 3L
  times <- vals[if (counting) c("time", "time2") else "time"]
  for (i in seq_along(times)) {
    x <- times[[i]]
    if (!is.numeric(x) || !plain(x)) return(NULL)
    # one pass for missing values (min() is then NA) and negative times
    if (n && !isTRUE(min(x) >= 0)) return(NULL)
    times[[i]] <- as.double(x)
  }
  if (counting && any(times[[1L]] >= times[[2L]])) return(NULL)
  ev <- if (is.null(vals$event)) vals$time2 else vals$event
  if (is.factor(ev)) {
    causes <- levels(ev)[-1L]
    if (length(ev) != n || !is.null(dim(ev)) || anyNA(causes) || any(causes == "")) return(NULL)
    code <- as.integer(ev) - 1L
    if (anyNA(code)) return(NULL)
  } else if (is.logical(ev) && plain(ev) && !anyNA(ev)) {
    causes <- "event"
    code <- as.integer(ev)
  } else if (is.numeric(ev) && plain(ev) && n && !anyNA(ev)) {
    # 1/2 when the largest code is 2, else 0/1
    causes <- "event"
    code <- if (max(ev) == 2) ev - 1L else ev
    r <- range(code)
    if (r[1L] < 0 || r[2L] > 1) return(NULL)
    if (is.double(code)) {
      whole <- as.integer(code)
      if (any(whole != code)) return(NULL)
      code <- whole
    }
  } else {
    return(NULL)
  }
  list(start = if (counting) times[[1L]], stop = times[[length(times)]], code = code,
       causes = causes, counting = counting)
}
