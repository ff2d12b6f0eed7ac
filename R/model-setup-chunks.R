#' Model set-up from data held in chunks, on parallel workers
#'
#' The set-up [pch_setup()] would build from the whole register, built
#' from the chunks without ever holding the register, or even one column of
#' it, on the master: the same cut points (type-1 quantiles over all
#' subjects), factor levels, causes, counting-process form and interval
#' breaks, so that the set-up is `identical()` in all these to
#' `pch_setup(formula, data = do.call(rbind, <chunks>), ...)`. The chunks
#' are read under whatever [future::plan()] is set, one future per chunk as
#' [pch_tabulate_chunks()] reads them (directly, without futures, under the
#' sequential plan), and **read twice at most**.
#'
#' **First read.** Each chunk sends back a summary whose size does not grow
#' with its rows: the causes and the form of the response, the largest stop
#' and the earliest entry; for every `steps()` variable whose cut points are
#' to be found, the number of its finite values over the chunk's subjects
#' (each subject's first row; every row with `cut_weights = "rows"`), their
#' minimum and a histogram of them over fine bins (bins that split every
#' binade of the doubles into 4096, so that they need no range known in
#' advance); for the breaks, the same histogram of the event times, one per
#' cause; and for every factor of the learners, its levels and which are
#' met (or, for a character, logical or numeric variable, its distinct
#' values).
#'
#' **Second read**, only when cut points or breaks are to be found. The
#' histograms added over the chunks give the total count and tell which
#' bins hold the order statistics the quantiles need; each chunk sends back
#' only its values in those bins (as distinct values and their counts), from
#' which the order statistics, the cut points and the breaks' quantiles of
#' event times follow exactly. Cut points given (`steps(x, cuts = )` or
#' `cuts =`) and breaks given need no second read.
#'
#' **Concatenation.** The chunks are taken in order, as [rbind()] binds
#' them. The levels of a factor column therefore follow the order of the
#' chunks' level sets (simply their order when every chunk has the same
#' levels, as chunks written from one data frame do), keeping the levels
#' met; a character, logical or numeric variable gets the sorted distinct
#' values, as [factor()] gives them on the whole register. A factor made by
#' an expression of the data (such as `factor(stage)`) whose levels differ
#' from chunk to chunk is evaluated on the distinct values of the columns it
#' uses. Learner expressions must act row by row: an expression such as
#' `steps(age - mean(age), 3)` depends on the data it is evaluated on, so
#' neither the set-up nor the chunked tables could agree with the whole.
#'
#' **Subjects must not straddle chunks**, as for [pch_tabulate_chunks()]
#' (which checks it): a subject's first row is found within its chunk.
#'
#' **Errors.** A chunk that cannot be read, is not a data frame, or whose
#' response or learner variables cannot be evaluated (a missing value of a
#' `steps()` variable, a numeric variable entered as a factor with more than
#' 20 distinct values, a missing id column, ...) stops the call with a
#' `tarnwick_error_chunk` naming the chunk and carrying the original
#' condition as `parent`; so does a chunk whose event has other causes (levels)
#' than the others, or whose learner variable is of another type. Problems
#' of the whole register are the errors [pch_setup()] raises (for example
#' follow-up beyond the last of the `breaks` given, a `tarnwick_error_data`
#' naming the chunk and row).
#'
#' @inheritParams pch_setup
#' @inheritParams pch_tabulate_chunks
#' @param chunks The data in chunks of whole subjects: a list of data frames;
#'   a character vector of file paths, each read by `reader`; or a function
#'   of the chunk number `i` returning chunk `i` as a data frame (then `n`
#'   gives the number of chunks).
#' @param ... Further arguments to `reader`, or to `chunks` when it is a
#'   function; anything these do not take is an error.
#' @param id Name of the column identifying subjects (required: folds come
#'   from ids, and the cut points are taken over subjects).
#' @param breaks Interval breaks, as in [pch_setup()]; checked against the
#'   whole register. By default proposed from the events of all chunks as
#'   [pch_breaks()] proposes them.
#' @param min_events,n_breaks `min_events` and `n` of [pch_breaks()], when
#'   `breaks` is `NULL`.
#' @return A `"tw_setup"` object, as from [pch_setup()] on all chunks bound
#'   together (its `call` is this call).
#' @seealso [pch_setup()], [pch_tabulate_chunks()]
#' @examples
#' set.seed(3)
#' n <- 600
#' d <- data.frame(id = seq_len(n), age = round(runif(n, 40, 80), 1),
#'                 sex = factor(sample(c("f", "m"), n, TRUE)),
#'                 time = ceiling(rexp(n, 0.1) * 4) / 4,
#'                 event = factor(sample(0:2, n, TRUE), 0:2,
#'                                c("censored", "relapse", "death")))
#' learners <- list(base = ~ intervals(), main = ~ intervals() + steps(age, 3) + sex)
#' chunks <- split(d, (d$id - 1) %/% 150)          # four chunks of subjects
#' setup <- pch_setup_chunks(survival::Surv(time, event) ~ 1, chunks, learners,
#'                           id = "id", nfold = 5, censor_at = 12)
#' setup
#' # the set-up of the whole data, without holding it
#' whole <- pch_setup(survival::Surv(time, event) ~ 1, d, learners, id = "id",
#'                    nfold = 5, censor_at = 12)
#' identical(setup$breaks, whole$breaks)
#' identical(setup$vars[[1]]$cuts, whole$vars[[1]]$cuts)
#' tab <- pch_tabulate_chunks(setup, chunks)
#' @export
pch_setup_chunks <- function(formula, chunks, learners, ..., reader = readRDS, n = NULL, id,
                             breaks = NULL, cuts = NULL, nfold = 10L, seed = 1L,
                             cut_weights = c("subjects", "rows"), censor_at = NULL,
                             min_events = 10L, n_breaks = 30L) {
  call <- sys.call()
  check_required(c("formula", "chunks", "id"))
  if (!inherits(formula, "formula") || length(formula) != 3L)
    tw_abort("'formula' must be a two-sided formula such as Surv(time, event) ~ 1.", arg = "'formula'")
  nfold <- check_count(nfold, min = 2L)
  seed <- check_whole(seed, len = 1L)
  cut_weights <- check_choice(cut_weights, c("subjects", "rows"))
  check_string(id)
  if (!is.null(cuts) && (!is.list(cuts) || is.null(names(cuts)) || any(names(cuts) == "")))
    tw_abort("'cuts' must be a named list of cut points, e.g. list(age = c(50, 60)).", arg = "'cuts'")
  if (is.null(breaks)) {
    min_events <- check_count(min_events, min = 1L)
    n_breaks <- check_count(n_breaks, min = 1L)
  } else {
    set <- c("min_events", "n_breaks")[c(!missing(min_events), !missing(n_breaks))]
    if (length(set))
      tw_abort(sprintf("%s set(s) how breaks are proposed; it is not used when 'breaks' is given.",
                       paste0("'", set, "'", collapse = ", ")), arg = sprintf("'%s'", set[1L]))
    breaks <- check_breaks(breaks, origin = "any")
  }
  if (!is.null(censor_at)) censor_at <- check_censor_at(censor_at, breaks)
  if (is.data.frame(chunks))
    tw_abort("'chunks' must be a list of data frames, file paths or a function, not a single data frame; use pch_setup() for one data frame.",
             arg = "'chunks'")
  dots <- list(...)
  source <- chunk_source(chunks, reader, n, dots, call)
  check_chunk_dots(dots, source, call)

  env <- environment(formula)
  learners <- collect_learners(formula, if (missing(learners)) list() else learners)

  # what the workers evaluate: the response, and each distinct learner
  # variable once
  plan <- c(list(resp = list(lhs = formula[[2L]], env = slim_env(list(formula[[2L]]), env)),
                 id = id, subjects = cut_weights == "subjects", censor_at = censor_at,
                 event_bins = is.null(breaks)),
            chunk_items(lapply(learners, slim_formula), cuts, call))

  scans <- setup_pass(source, plan, NULL, call)
  live <- which(!vapply(scans, `[[`, NA, "empty"))
  if (!length(live))
    tw_abort(sprintf("The chunks hold no rows%s.",
                     if (is.null(censor_at)) "" else " that start before 'censor_at'"),
             class = "data")
  y <- chunk_response(scans, live, source, call)

  # the second read: values in the bins that hold the order statistics
  ask <- list(steps = list(), events = NULL)
  quant <- list()
  for (key in names(plan$steps)) {
    s <- plan$steps[[key]]
    if (!length(s$ncuts)) next
    sums <- lapply(scans[live], function(r) r$steps[[key]])
    K <- sum(vapply(sums, `[[`, 1, "K"))
    if (K == 0)
      tw_abort("'x' of steps() has no finite value to take cut points from.", class = "data",
               arg = "'x'")
    hist <- merge_bin_counts(lapply(sums, `[[`, "bins"))
    pos <- sort(unique(unlist(lapply(s$ncuts, cut_positions, K = K))))
    quant[[key]] <- list(K = K, min = min(vapply(sums, `[[`, 1, "min")), hist = hist, pos = pos)
    ask$steps[[key]] <- unique(locate_positions(hist, pos)$key)
  }
  if (is.null(breaks)) {
    ev_hist <- lapply(seq_along(y$causes), function(j)
      merge_bin_counts(lapply(scans[live], function(r) r$response$bins[[j]])))
    ev <- event_positions(y$nevents, n_breaks)
    all_hist <- merge_bin_counts(ev_hist)
    at <- unique(locate_positions(all_hist, ev$pos)$key)
    # the neighbouring bins too: an interpolated quantile may round just
    # past the order statistics around it
    if (length(at)) ask$events <- sort(unique(c(at - 1L, at, at + 1L)))
  }
  gathered <- if (length(ask$steps) || !is.null(ask$events))
    setup_pass(source, plan, ask, call)[live]

  steps_cuts <- list()
  for (key in names(quant)) {
    q <- quant[[key]]
    pool <- pool_counts(lapply(gathered, function(g) g$steps[[key]]))
    check_pool(pool, q$hist, ask$steps[[key]], call)
    vals <- order_values(q$hist, q$pos, pool)
    steps_cuts[[key]] <- lapply(stats::setNames(nm = plan$steps[[key]]$ncuts), function(nc) {
      cand <- vals[match(cut_positions(nc, q$K), q$pos)]
      cand <- cand[cand > q$min]
      cand[!duplicated(cand)] + 0
    })
  }
  if (is.null(breaks)) {
    pool <- pool_counts(lapply(gathered, `[[`, "events"))
    check_pool(pool, all_hist, ask$events, call)
    breaks <- breaks_from_bins(ev, all_hist, ev_hist, pool, ask$events, y, min_events, n_breaks,
                               call)
  } else {
    check_register_breaks(breaks, y, source, call)
  }
  factors <- lapply(stats::setNames(nm = names(plan$factors)), function(key)
    resolve_factor(plan$factors[[key]], scans, live, source, call))

  # the set-up, assembled as pch_setup() assembles it
  data_names <- scans[[1L]]$names
  check_reserved_names(data_names, call)
  resp <- list(lhs = formula[[2L]], env = slim_env(list(formula[[2L]]), env, data_names))
  resp$causes <- y$causes
  resp$counting <- y$counting
  enc <- encode_learners(learners, data_names, nfold, call, function(f, nm)
    chunked_learner_vars(f, nm, steps_cuts, factors, cuts, call),
    function(cov) chunked_numeric(cov, NULL, call))
  check_named_args(enc$vars, enc$learners, list(cuts = cuts), call)
  new_setup(call, resp, enc, breaks, nfold, seed, id, cut_weights, censor_at)
}

# ---------------------------------------------------------------------------
# Administrative censoring

# ---------------------------------------------------------------------------
# Arguments

# `...` goes to the reader (paths) or to the chunk function: names it does
# not take are refused before any chunk is read.
check_chunk_dots <- function(dots, source, call) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- character(length(dots))
  shown <- ifelse(nzchar(nm), nm, "<unnamed>")
  target <- switch(source$type, paths = source$reader, "function" = source$fun, NULL)
  if (is.null(target))
    abort_unknown_args(shown, "'...' goes to 'reader' or to 'chunks' when it is a function, and 'chunks' is a list of data frames",
                       call = call)
  fm <- names(formals(args(target)))
  if ("..." %in% fm) return(invisible())
  bad <- !nzchar(nm) | !nm %in% fm[-1L]
  if (any(bad))
    abort_unknown_args(shown[bad], sprintf("'...' goes to %s, which does not take %s",
                                           if (source$type == "paths") "'reader'" else "'chunks'",
                                           if (sum(bad) > 1L) "them" else "it"),
                       call = call)
}

is_steps_call <- function(e) {
  is.call(e) && (identical(e[[1L]], quote(steps)) || identical(e[[1L]], quote(tarnwick::steps)))
}

# The arguments of a steps() call, evaluated and checked by steps() itself:
# the expression of `x`, `ncuts` (NULL with cut points given), the cut points
# given (NULL without) and `na`.
steps_args <- function(e, env, learner, call) {
  m <- match.call(steps, e)
  if (is.null(m$x))
    tw_abort(sprintf("steps() in learner '%s' needs a variable 'x'.", learner), class = "model",
             call = call)
  arg <- function(nm) if (is.null(m[[nm]])) NULL else eval(m[[nm]], env)
  a <- tryCatch(list(ncuts = arg("ncuts"), cuts = arg("cuts"), na = arg("na")),
                error = function(e)
                  tw_abort(sprintf("The variables of learner '%s' cannot be evaluated in 'data': %s",
                                   learner, conditionMessage(e)), class = "data", call = call))
  # the arguments checked by steps() itself, on values that have cut points
  # (a count steps() will refuse gets any probe: it is refused all the same)
  k <- a$ncuts
  ok <- is.numeric(k) && length(k) == 1L && !is.na(k) && k >= 1 && k <= 1e6
  probe <- as.double(seq_len(if (ok) as.integer(k) + 2L else 3L))
  res <- tryCatch(do.call(steps, c(list(x = probe), Filter(Negate(is.null), a))),
                  tarnwick_error = function(e) rethrow(e, call))
  list(x = m$x, ncuts = if (is.null(a$cuts)) as.integer(a$ncuts),
       cuts = if (!is.null(a$cuts)) attr(res, "cuts"), na = attr(res, "na"))
}

# The distinct learner variables the chunks evaluate: steps() variables by
# their `x` (the `ncuts` whose cut points are to be found, whether a missing
# value is an error) and the other variables by their expression.
chunk_items <- function(learners, cuts, call) {
  items <- list(steps = list(), factors = list())
  for (nm in names(learners)) {
    f <- learners[[nm]]
    env <- environment(f)
    parsed <- learner_terms(f, nm, call = call)
    for (i in parsed$smooth) chunked_numeric(parsed$labels[i], nm, call)
    for (i in setdiff(seq_along(parsed$exprs), c(parsed$base, parsed$smooth))) {
      e <- parsed$exprs[[i]]
      if (i %in% parsed$steps) e <- given_cuts(e, cuts, nm, call)
      if (is_steps_call(e)) {
        s <- steps_args(e, env, nm, call)
        key <- deparse_one(s$x)
        it <- items$steps[[key]]
        if (is.null(it)) it <- list(x = s$x, env = env, learner = nm, ncuts = integer(),
                                    na_label = NULL)
        if (s$na == "error" && is.null(it$na_label)) it$na_label <- parsed$labels[i]
        if (is.null(s$cuts)) it$ncuts <- union(it$ncuts, s$ncuts)
        items$steps[[key]] <- it
      } else {
        key <- var_key(e)
        if (is.null(items$factors[[key]]))
          items$factors[[key]] <- list(expr = e, env = env, label = parsed$labels[i], learner = nm,
                                       plain = is.symbol(e))
      }
    }
  }
  items
}

# ---------------------------------------------------------------------------
# The two reads, on the workers

# One read of all chunks, one future per chunk (run_chunk_futures()), the
# plan going to each worker once (both reads find it there): the summaries
# of the first read (`ask` NULL) or the values asked for, one element per
# chunk in chunk order. A chunk that fails, or a worker lost while reading
# it, stops the call naming that chunk.
setup_pass <- function(source, plan, ask, call) {
  progress <- progressr::progressor(steps = source$n)
  read <- if (is.null(ask)) 1L else 2L
  out <- vector("list", source$n)
  run_chunk_futures(source, seq_len(source$n), setup_chunk, plan,
                    digest::digest(list("setup", plan), algo = "sha256"), ask,
                    take = function(rec) {
                      out[rec$chunk] <<- list(rec$result)
                      progress(sprintf("set-up: chunk %d of %d (read %d of 2)", rec$chunk,
                                       source$n, read))
                    },
                    doing = "reading for the set-up", call = call)
  out
}

# One chunk read on a worker: its summary (`ask` NULL) or the values asked
# for, or its failure.
setup_chunk <- function(part, source, plan, ask) {
  i <- part$index
  data <- read_chunk(source, part)
  if (inherits(data, "error")) return(list(chunk = i, failure = chunk_failure(source, i, data)))
  res <- try_chunk(if (is.null(ask)) scan_chunk(data, plan) else gather_chunk(data, plan, ask))
  if (inherits(res, "error")) return(list(chunk = i, failure = chunk_failure(source, i, res)))
  list(chunk = i, result = res)
}

# A chunk's response (censored at the horizon), its rows (numbers in the
# chunk as read) and the rows its cut points are taken over; NULL when no
# row is left.
chunk_view <- function(data, plan) {
  if (!nrow(data)) return(NULL)
  rows <- seq_len(nrow(data))
  y <- eval_response(plan$resp, data)
  if (!is.null(plan$censor_at)) {
    cz <- censor_follow_up(y, plan$censor_at)
    y <- cz$y
    if (!is.null(cz$keep)) {
      data <- data[cz$keep, , drop = FALSE]
      rows <- rows[cz$keep]
    }
  }
  if (!nrow(data)) return(NULL)
  if (is.null(data[[plan$id]]))
    tw_abort(sprintf("'id' names no column of the chunk (\"%s\").", plan$id), class = "data")
  check_follow_up(y, data[[plan$id]])
  first <- if (plan$subjects) which(!duplicated(data[[plan$id]]))
  list(data = data, y = y, rows = rows, first = first)
}

# A learner variable evaluated in a chunk, as model.frame() evaluates it.
eval_learner_var <- function(expr, data, env, learner, label) {
  x <- tryCatch(eval(expr, data, env), error = function(e) {
    if (inherits(e, "tarnwick_error")) stop(e)
    tw_abort(sprintf("The variables of learner '%s' cannot be evaluated in 'data': %s",
                     learner, conditionMessage(e)), class = "data")
  })
  if (NROW(x) != nrow(data))
    tw_abort(sprintf("Learner variable %s has length %d, not the %d rows of the chunk.", label,
                     NROW(x), nrow(data)), class = "data")
  x
}

# The finite values of a steps() variable over the rows its cut points are
# taken over; with `check`, a missing value where it is an error stops.
steps_values <- function(v, s, check) {
  x <- eval_learner_var(s$x, v$data, s$env, s$learner, deparse_one(s$x))
  if (!is.numeric(x) || is.object(x))
    tw_abort(sprintf("'x' of steps() must be numeric, not %s.", type_label(x)), class = "data",
             arg = "'x'")
  if (check && !is.null(s$na_label) && anyNA(x)) {
    r <- which(is.na(x))[1L]
    tw_abort(sprintf("Learner variable %s has %d missing value(s), the first in row %d; give them a level of their own with na = \"level\" in steps(), or impute or drop those rows.",
                     s$na_label, sum(is.na(x)), v$rows[r]), class = "data", row = v$rows[r])
  }
  if (!length(s$ncuts)) return(NULL)
  if (!is.null(v$first)) x <- x[v$first]
  as.double(x[is.finite(x)])
}

# The first read of a chunk: a summary whose size does not grow with its
# rows (but for the distinct values of character variables).
scan_chunk <- function(data, plan) {
  v <- chunk_view(data, plan)
  if (is.null(v)) return(list(names = names(data), empty = TRUE))
  y <- v$y
  resp <- list(causes = y$causes, counting = y$counting,
               tmax = max(y$stop), tmax_row = v$rows[which.max(y$stop)],
               start = min(y$start), start_row = v$rows[which.min(y$start)],
               maxcode = max(y$code), nevents = sum(y$code > 0L))
  if (plan$event_bins)
    resp$bins <- lapply(seq_along(y$causes), function(j) bin_counts(value_bins(y$stop[y$code == j])))
  steps <- lapply(plan$steps, function(s) {
    x <- steps_values(v, s, check = TRUE)
    if (is.null(x)) return(NULL)
    list(K = length(x), min = if (length(x)) min(x) else Inf, bins = bin_counts(value_bins(x)))
  })
  factors <- lapply(plan$factors, factor_summary, v = v)
  list(names = names(data), empty = FALSE, response = resp, steps = steps, factors = factors)
}

# A factor variable of one chunk: its class, and its levels and those met
# (a factor) or its distinct values (anything else). A numeric variable
# with more than 20 distinct values stops here: the register has as many.
factor_summary <- function(f, v) {
  x <- eval_learner_var(f$expr, v$data, f$env, f$learner, f$label)
  if (inherits(x, "tw_steps"))
    tw_abort(sprintf("Learner variable %s gives steps: write it steps(x, ncuts) (or tarnwick::steps(x, ncuts)) in the learner.",
                     f$label), class = "model")
  cls <- stats::.MFclass(x)
  if (is.factor(x)) {
    out <- list(class = cls, levels = levels(x), present = tabulate(unclass(x), nlevels(x)) > 0L,
                na = sum(is.na(x)), first_na = v$rows[which(is.na(x))[1L]])
    if (!f$plain) out$inputs <- distinct_inputs(v$data, f$expr)
    return(out)
  }
  if (is.numeric(x)) chunked_numeric(f$label, f$learner)
  u <- unique(x)
  list(class = cls, values = u, na = sum(is.na(x)), first_na = v$rows[which(is.na(x))[1L]])
}

# The distinct rows of the columns an expression uses (NULL when there are
# none, or too many to send).
distinct_inputs <- function(data, expr, max = 1e5) {
  cols <- intersect(all.vars(expr), names(data))
  if (!length(cols)) return(NULL)
  d <- data[cols]
  key <- numeric(nrow(d))
  mult <- 1
  for (col in cols) {
    u <- unique(d[[col]])
    key <- key + (match(d[[col]], u) - 1) * mult
    mult <- mult * length(u)
  }
  keep <- if (mult <= 2^52) !duplicated(key) else !duplicated(d)
  if (sum(keep) > max) return(NULL)
  out <- d[keep, , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The second read of a chunk: its values in the bins asked for, as distinct
# values and their counts (event times with their cause).
gather_chunk <- function(data, plan, ask) {
  v <- chunk_view(data, plan)
  if (is.null(v)) return(list(steps = list(), events = NULL))
  steps <- lapply(stats::setNames(nm = names(ask$steps)), function(key) {
    x <- steps_values(v, plan$steps[[key]], check = FALSE)
    distinct_counts(x[value_bins(x) %in% ask$steps[[key]]])
  })
  events <- NULL
  if (!is.null(ask$events)) {
    y <- v$y
    ev <- y$code > 0L
    t <- y$stop[ev]
    sel <- value_bins(t) %in% ask$events
    events <- distinct_counts(t[sel], y$code[ev][sel])
  }
  list(steps = steps, events = events)
}

# ---------------------------------------------------------------------------
# Bins of doubles: the top 24 bits of the IEEE representation (sign, the
# 11 exponent bits and 12 bits of the significand), turned so that they
# increase with the value. A bin is an interval of values, 1/4096 of a
# binade; equal values share a bin (-0 that of +0), and no range needs to be
# known to bin a value.

value_bins <- function(x) {
  n <- length(x)
  out <- integer(n)
  step <- 1048576L
  for (s in seq_len((n + step - 1L) %/% step)) {
    i <- ((s - 1L) * step + 1L):min(n, s * step)
    b <- writeBin(as.double(x[i]) + 0, raw(), endian = "big")
    at <- seq.int(1L, by = 8L, length.out = length(i))
    k <- as.integer(b[at]) * 65536L + as.integer(b[at + 1L]) * 256L + as.integer(b[at + 2L])
    neg <- k >= 8388608L
    k[neg] <- 16777215L - k[neg]
    k[!neg] <- k[!neg] + 8388608L
    out[i] <- k
  }
  out
}

# Sparse histogram: the bins met, increasing, and their counts.
bin_counts <- function(bins) {
  s <- sort.int(bins, method = "radix")
  n <- length(s)
  if (!n) return(list(key = integer(), count = numeric()))
  last <- c(which(s[-1L] != s[-n]), n)
  list(key = s[last], count = diff(c(0, last)))
}

merge_bin_counts <- function(hists) {
  key <- unlist(lapply(hists, `[[`, "key"), use.names = FALSE)
  count <- unlist(lapply(hists, `[[`, "count"), use.names = FALSE)
  if (!length(key)) return(list(key = integer(), count = numeric()))
  o <- order(key, method = "radix")
  key <- key[o]
  n <- length(key)
  last <- c(which(key[-1L] != key[-n]), n)
  list(key = key[last], count = diff(c(0, cumsum(count[o])[last])))
}

# Distinct values (with their codes, when given) and their counts, sorted.
distinct_counts <- function(value, code = NULL) {
  n <- length(value)
  if (!n) return(list(value = numeric(), code = if (!is.null(code)) integer(), count = numeric()))
  o <- if (is.null(code)) order(value, method = "radix") else order(value, code, method = "radix")
  value <- value[o]
  new <- value[-1L] != value[-n]
  if (!is.null(code)) {
    code <- code[o]
    new <- new | code[-1L] != code[-n]
  }
  last <- c(which(new), n)
  list(value = value[last], code = if (!is.null(code)) code[last], count = diff(c(0, last)))
}

# The values the chunks sent back, pooled: distinct values (and codes),
# their counts added, with their bins.
pool_counts <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  value <- unlist(lapply(parts, `[[`, "value"), use.names = FALSE)
  code <- unlist(lapply(parts, `[[`, "code"), use.names = FALSE)
  count <- unlist(lapply(parts, `[[`, "count"), use.names = FALSE)
  if (is.null(value)) value <- numeric()
  if (is.null(count)) count <- numeric()
  n <- length(value)
  if (n) {
    o <- if (is.null(code)) order(value, method = "radix") else order(value, code, method = "radix")
    value <- value[o]
    count <- count[o]
    new <- value[-1L] != value[-n]
    if (!is.null(code)) {
      code <- code[o]
      new <- new | code[-1L] != code[-n]
    }
    last <- c(which(new), n)
    value <- value[last]
    count <- diff(c(0, cumsum(count)[last]))
    if (!is.null(code)) code <- code[last]
  }
  list(value = value, code = code, count = count, bin = value_bins(value))
}

# Where each bin's values lie in a pool (whose bins increase with its
# values): the bins, and the first and last index of each.
bin_ranges <- function(bin) {
  n <- length(bin)
  start <- c(1L, which(bin[-1L] != bin[-n]) + 1L)
  if (!n) start <- integer()
  list(key = bin[start], start = start, end = c(start[-1L] - 1L, n)[seq_along(start)])
}

# The values of a pool in bin `key` (a range of indices, empty when none).
bin_index <- function(r, key) {
  j <- match(key, r$key)
  if (is.na(j)) integer() else r$start[j]:r$end[j]
}

# The bins gathered must hold what the first read counted in them, or the
# chunks changed between the reads.
check_pool <- function(pool, hist, keys, call) {
  r <- bin_ranges(pool$bin)
  cs <- c(0, cumsum(pool$count))
  got <- (cs[r$end + 1L] - cs[r$start])[match(keys, r$key)]
  want <- hist$count[match(keys, hist$key)]
  got[is.na(got)] <- 0
  want[is.na(want)] <- 0
  if (any(got != want))
    tw_abort("The chunks gave other values on the second read than on the first: a chunk must read the same data each time it is read.",
             class = "chunk", call = call)
}

# The bins holding the order statistics at 0-based positions `pos`, and
# their ranks (0-based) within the bins.
locate_positions <- function(hist, pos) {
  cum <- cumsum(hist$count)
  b <- findInterval(pos, cum) + 1L
  list(key = hist$key[b], rank = pos - c(0, cum)[b])
}

# The order statistics at 0-based positions `pos`, from the histogram of
# all values and the values gathered in the bins that hold them.
order_values <- function(hist, pos, pool) {
  loc <- locate_positions(hist, pos)
  r <- bin_ranges(pool$bin)
  out <- numeric(length(pos))
  for (b in unique(loc$key)) {
    at <- which(loc$key == b)
    idx <- bin_index(r, b)
    out[at] <- pool$value[idx][findInterval(loc$rank[at], cumsum(pool$count[idx])) + 1L]
  }
  out
}

# The 0-based positions among K sorted values of the type-1 quantiles at
# probabilities i / (ncuts + 1), i = 1..ncuts, as the native cut points take
# them (with the same arithmetic), each position once.
cut_positions <- function(ncuts, K) {
  denom <- as.double(ncuts) + 1
  at <- function(i) pmin(pmax(ceiling((i / denom) * K), 1), K)
  if (ncuts <= 1e6) return(unique(at(seq_len(ncuts))) - 1)
  # very many cut points: from each position, the first i past it by bisection
  pos <- numeric()
  i <- 1
  while (i <= ncuts) {
    p <- at(i)
    pos <- c(pos, p - 1)
    if (p == K) break
    lo <- i
    hi <- ncuts + 1
    while (hi - lo > 1) {
      mid <- lo + (hi - lo) %/% 2
      if (at(mid) > p) hi <- mid else lo <- mid
    }
    i <- hi
  }
  pos
}

# ---------------------------------------------------------------------------
# The register from the summaries

# The response of the register: causes and form (the same in every chunk),
# number of events, largest stop and earliest entry (with their chunks and
# rows).
chunk_response <- function(scans, live, source, call) {
  ref <- scans[[live[1L]]]$response
  for (i in live[-1L]) {
    r <- scans[[i]]$response
    if (!identical(r$causes, ref$causes))
      tw_abort(sprintf("Chunk %d (%s) has the causes %s, but chunk %d (%s) has %s: the event must have the same causes (levels) in every chunk.",
                       i, source$label(i), cause_list(r$causes), live[1L], source$label(live[1L]),
                       cause_list(ref$causes)),
               class = "chunk", call = call, chunk = i)
    if (!identical(r$counting, ref$counting))
      tw_abort(sprintf("Chunk %d (%s) has another form of response than chunk %d (%s) (right-censored or counting process).",
                       i, source$label(i), live[1L], source$label(live[1L])),
               class = "chunk", call = call, chunk = i)
  }
  get <- function(nm) vapply(scans[live], function(r) as.double(r$response[[nm]]), 1)
  nevents <- sum(get("nevents"))
  if (!length(ref$causes) || nevents == 0)
    tw_abort("The event of 'formula' must have at least one cause, with at least one event in the chunks.",
             class = "data", call = call)
  tmax <- get("tmax")
  start <- get("start")
  list(causes = ref$causes, counting = ref$counting, nevents = nevents,
       J = max(get("maxcode")), tmax = max(tmax), tmax_chunk = live[which.max(tmax)],
       tmax_row = scans[[live[which.max(tmax)]]]$response$tmax_row,
       start = min(start), start_chunk = live[which.min(start)],
       start_row = scans[[live[which.min(start)]]]$response$start_row)
}

cause_list <- function(causes) {
  if (!length(causes)) "none" else paste0("\"", causes, "\"", collapse = ", ")
}

# Breaks given: they must start at or below every entry and cover every
# stop of the register.
check_register_breaks <- function(breaks, y, source, call) {
  if (y$start < breaks[1L])
    tw_abort(sprintf("Row %d of chunk %d (%s) enters at %s, before the first break (%s): start the breaks at or below every entry.",
                     y$start_row, y$start_chunk, source$label(y$start_chunk), format(y$start),
                     format(breaks[1L])),
             class = "data", call = call, chunk = y$start_chunk, row = y$start_row)
  if (y$tmax > breaks[length(breaks)])
    tw_abort(sprintf("Follow-up goes beyond the last break (%s): 'breaks' must cover %s (row %d of chunk %d, %s).",
                     format(breaks[length(breaks)]), format(y$tmax), y$tmax_row, y$tmax_chunk,
                     source$label(y$tmax_chunk)),
             class = "data", call = call, chunk = y$tmax_chunk, row = y$tmax_row)
}

# The type-7 quantiles of N event times at probabilities i / n that the
# proposed grid starts from: their positions (1-based `lo` and `hi`, and the
# 0-based positions of both).
event_positions <- function(N, n) {
  probs <- seq_len(n - 1L) / n
  index <- 1 + max(N - 1, 0) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  list(index = index, lo = lo, hi = hi, pos = sort(unique(c(lo, hi))) - 1)
}

# The grid breaks_from_events() proposes, from the histograms of event times
# (all causes and each cause) and the event times gathered in the bins
# around the quantiles: the quantiles as stats::quantile(type = 7) computes
# them, and the events of each cause at or below each candidate break.
breaks_from_bins <- function(ev, all_hist, cause_hist, pool, gathered, y, min_events, n, call) {
  tmax <- y$tmax
  origin <- if (y$counting) y$start else 0
  if (!(tmax > origin))
    tw_abort(sprintf("Follow-up times must not all be %s (the start of the grid).", format(origin)),
             class = "data", call = call)
  J <- y$J
  times <- pool_counts(list(list(value = pool$value, count = pool$count)))
  x <- order_values(all_hist, ev$pos, times)
  xlo <- x[match(ev$lo - 1, ev$pos)]
  xhi <- x[match(ev$hi - 1, ev$pos)]
  qs <- xlo
  i <- which(ev$index > ev$lo & xhi != qs)
  h <- (ev$index - ev$lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * xhi[i]
  cand <- unique(qs)
  cand <- c(origin, cand[cand > origin & cand < tmax], tmax)
  # events of every cause at or below each inner candidate, then all of them
  r <- bin_ranges(pool$bin)
  at_or_below <- function(c) {
    k <- value_bins(c)
    idx <- bin_index(r, k)
    vapply(seq_len(J), function(j) {
      hj <- cause_hist[[j]]
      s <- sum(hj$count[hj$key < k])
      if (k %in% gathered) {
        s + sum(pool$count[idx][pool$code[idx] == j & pool$value[idx] <= c])
      } else {
        if (any(hj$key == k)) stop("internal: a candidate break fell in a bin not read")
        s
      }
    }, 1)
  }
  total <- vapply(seq_len(J), function(j) sum(cause_hist[[j]]$count), 1)
  inner <- cand[-c(1L, length(cand))]
  cum <- rbind(matrix(0, 1L, J), if (length(inner)) t(vapply(inner, at_or_below, numeric(J))),
               total)
  counts <- cum[-1L, , drop = FALSE] - cum[-nrow(cum), , drop = FALSE]
  merge_candidates(cand, counts, min_events, origin, tmax)
}

# A factor variable of the register from the chunks' summaries: a value
# standing for it (every level once, in order, and a missing value if there
# is one) and its class.
resolve_factor <- function(f, scans, live, source, call) {
  sums <- lapply(scans[live], function(r) r$factors[[var_key(f$expr)]])
  cls <- vapply(sums, `[[`, "", "class")
  if (any(cls != cls[1L])) {
    i <- which(cls != cls[1L])[1L]
    tw_abort(sprintf("Learner variable %s is %s in chunk %d (%s) but %s in chunk %d (%s); it must be of one type in every chunk.",
                     f$label, cls[i], live[i], source$label(live[i]), cls[1L], live[1L],
                     source$label(live[1L])),
             class = "chunk", call = call, chunk = live[i])
  }
  if (cls[1L] %in% c("factor", "ordered")) {
    levs <- lapply(sums, `[[`, "levels")
    if (f$plain || all(vapply(levs, identical, NA, levs[[1L]]))) {
      # as rbind() merges level sets, then the levels met
      merged <- unique(unlist(levs, use.names = FALSE))
      met <- unique(unlist(Map(`[`, levs, lapply(sums, `[[`, "present")), use.names = FALSE))
      lev <- merged[merged %in% met]
    } else {
      inputs <- lapply(sums, `[[`, "inputs")
      if (any(vapply(inputs, is.null, NA)))
        tw_abort(sprintf("Learner variable %s has other levels in some chunks than in others, and its levels depend on the data; make it a column of the data, or give its levels (factor(x, levels = )).",
                         f$label), class = "data", call = call)
      x <- tryCatch(eval(f$expr, do.call(rbind, inputs), f$env), error = function(e)
        tw_abort(sprintf("The variables of learner '%s' cannot be evaluated in 'data': %s",
                         f$learner, conditionMessage(e)), class = "data", call = call))
      lev <- levels(droplevels(x))
    }
    x <- structure(seq_along(lev), levels = lev,
                   class = if (cls[1L] == "ordered") c("ordered", "factor") else "factor")
  } else {
    x <- unique(do.call(c, lapply(sums, `[[`, "values")))
    lev <- levels(factor(x))
  }
  na <- vapply(sums, `[[`, 1, "na")
  if (any(na > 0) && !anyNA(lev)) {
    i <- which(na > 0)[1L]
    tw_abort(sprintf("Learner variable %s has %s missing value(s), the first in row %d of chunk %d (%s); recode them (e.g. as a factor level with addNA()) or drop those rows.",
                     f$label, format(sum(na)), sums[[i]]$first_na, live[i], source$label(live[i])),
             class = "data", call = call, chunk = live[i], row = sums[[i]]$first_na)
  }
  list(x = x, class = cls[1L])
}

# Numeric terms and smooths take their bins and knots from the values of
# the set-up's data, which the register's reads do not gather.
chunked_numeric <- function(label, learner, call = NULL) {
  tw_abort(sprintf("%s%s is numeric: the set-up of a register in chunks takes numeric covariates through steps() or as factors. For numeric terms and smooths, build the set-up with pch_setup() on a sample of subjects (with 'censor_at', and 'bins' and spline knots given where they should not depend on the sample).",
                   label, if (is.null(learner)) "" else sprintf(" (learner '%s')", learner)),
           class = "model", call = call)
}

# learner_vars() for the register: the learner's terms with "predvars" and
# "dataClasses" as model.frame() leaves them on the subjects' first rows,
# and its encoded variables, from the cut points and levels found.
chunked_learner_vars <- function(f, name, steps_cuts, factors, cuts, call) {
  vt <- variable_terms(f, name, cuts, call)
  parsed <- vt$parsed
  exprs <- vt$exprs
  env <- vt$env
  keep <- vt$keep
  out <- vector("list", length(exprs))
  if (!length(keep)) return(list(parsed = parsed, terms = parsed$terms, vars = out))
  tt <- vt$terms
  vars <- attr(tt, "variables")
  predvars <- vars
  values <- vector("list", length(keep))
  classes <- character(length(keep))
  for (j in seq_along(keep)) {
    e <- exprs[[keep[j]]]
    if (is_steps_call(e)) {
      s <- steps_args(e, env, name, call)
      cp <- if (!is.null(s$cuts)) s$cuts else steps_cuts[[deparse_one(s$x)]][[as.character(s$ncuts)]]
      if (!length(cp))
        tw_abort(sprintf("%s (learner '%s'): every quantile at probabilities i / (%d + 1) falls on the minimum, so there is no cut point; give the cut points (cuts = ), or enter the variable as a factor.",
                         deparse_one(e), name, s$ncuts), class = "model", call = call)
      values[[j]] <- structure(integer(), cuts = cp, na = s$na, class = "tw_steps")
      classes[j] <- stats::.MFclass(values[[j]])
    } else {
      fv <- factors[[var_key(e)]]
      values[[j]] <- fv$x
      classes[j] <- fv$class
    }
    predvars[[j + 1L]] <- stats::makepredictcall(values[[j]], vars[[j + 1L]])
  }
  attr(tt, "predvars") <- predvars
  attr(tt, "dataClasses") <- stats::setNames(classes, vapply(as.list(vars)[-1L], deparse_mf, ""))
  for (j in seq_along(keep)) {
    i <- keep[j]
    out[[i]] <- encoded_var(values[[j]], predvars[[j + 1L]], parsed$labels[i], exprs[[i]], env, name,
                            call)
  }
  list(parsed = parsed, terms = tt, vars = out)
}

# A variable's name in a model frame, as model.frame() deparses it.
deparse_mf <- function(x) {
  paste(deparse(x, width.cutoff = 500L, backtick = !is.symbol(x) && is.language(x)),
        collapse = " ")
}
