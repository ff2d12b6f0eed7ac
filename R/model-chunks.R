#' Tabulate data held in chunks, on parallel workers
#'
#' The tables of [pch_tabulate()] computed chunk by chunk with
#' [future.apply::future_lapply()] under whatever [future::plan()] is set
#' (sequential by default, `plan(multisession)` on the cores of one machine,
#' `plan(cluster)` across machines, `future.batchtools` on a scheduler), and
#' added into one table with [tw_table_combine()]. The result is the table of
#' the whole data: [pch_fit()], the learner choice and [predict()] use it
#' unchanged, so data far larger than memory are fitted exactly as if they
#' had been read at once.
#'
#' **Subjects must not straddle chunks.** All rows of a subject (several
#' rows in the counting-process form `Surv(start, stop, event)`) must be in
#' one chunk: exposure is computed per row, but each subject's fold comes from
#' its id, and a subject split over two chunks would be counted as two. When
#' the set-up has an id column and `check_ids = TRUE`, an id met in two
#' chunks is an error naming both chunks. The check keeps each chunk's
#' distinct ids: whole-number ids are kept as runs of consecutive values
#' (a few numbers per chunk when chunks hold ranges of ids, as they do when a
#' register is split by id), other ids in full; set `check_ids = FALSE` to
#' skip it for very many scattered or character ids.
#'
#' **Folds do not depend on the chunking.** Each subject's fold is
#' [pch_folds()] of its id and the set-up's seed, a hash that does not
#' depend on row order or on which chunk holds the subject. Without an id
#' column, folds would follow the row order within each chunk, so the
#' set-up must name one (`pch_setup(id = )`). Whole-number ids are hashed by
#' value and other ids by their text, so ids must be of one kind in every
#' chunk: numbers in some chunks and text (or numbers that are not whole) in
#' others are an error of class `tarnwick_error_chunk` naming a chunk of
#' each kind (integer and whole double ids mix freely).
#'
#' **Everything the tables are indexed by is fixed before the pass:** the
#' interval breaks, the cut points of every `steps()` term, factor levels and
#' cause names all come from `setup`, never from a chunk. Build the set-up
#' from the whole register with [pch_setup_chunks()] (a pass over the same
#' chunks, giving the set-up of the concatenated data), or from cut points
#' and breaks you give (`cuts =`, `breaks =`, `censor_at =`). A set-up built
#' on a sample ends its grid at the sample's longest follow-up and takes its
#' cut points from the sample. A factor level or a cause met in a chunk but
#' not in the set-up is an error naming the chunk.
#'
#' **Memory is bounded by a chunk.** The chunks are dealt to the workers in
#' turn (chunk `i` to batch `(i - 1) %% W + 1`, with `W` the number of
#' workers); a worker reads one chunk, tabulates it, adds the table to its
#' running total and drops the rows before reading the next, so it never
#' holds more than one chunk's rows and two tables. Only the batch totals
#' (cells x intervals x folds rows each) travel back. A list of data frames
#' is already in the calling session's memory; paths or a function are read
#' on the workers.
#'
#' **Exactness.** Events are counts and add up exactly. Exposure is summed
#' in floating point, chunk by chunk and then across chunks, so the order of
#' the additions depends on the chunking: the combined table is identical to
#' the one-piece table whenever these sums are exact, as they are for
#' follow-up in whole days (or any multiple of a power of two, such as 1/8
#' year) with breaks on the same grid; otherwise the two differ by rounding
#' (about 1e-16 relative per addition), far below what moves a fitted
#' coefficient.
#'
#' **Errors.** If every chunk is empty, if a chunk cannot be read, is not a
#' data frame, or cannot be tabulated, the call stops with a
#' `tarnwick_error_chunk` naming the chunk
#' (its number and path) and carrying the original condition as `parent`;
#' no partial table is returned. A worker lost while it works (killed, out
#' of memory) is reported the same way, with the chunks it held. A chunk
#' function that draws random numbers
#' must set its own seed from the chunk number, so that a chunk does not
#' depend on which worker reads it.
#'
#' Progress is reported through \pkg{progressr}, one step per chunk, when
#' the caller enables it (`progressr::handlers(global = TRUE)` or
#' `progressr::with_progress()`).
#'
#' @param setup A model set-up from [pch_setup()].
#' @param chunks The data in chunks: a list of data frames; a character
#'   vector of file paths, each read by `reader`; or a function of the chunk
#'   number `i` returning chunk `i` as a data frame (then `n` gives the number
#'   of chunks).
#' @param reader A function reading one path into a data frame, called as
#'   `reader(path, ...)`: [readRDS()] by default, or for example
#'   `nanoparquet::read_parquet`, `fst::read_fst`, or a function that runs a
#'   database query for one range of ids.
#' @param ... Further arguments to `reader`, or to `chunks` when it is a
#'   function.
#' @param n Number of chunks when `chunks` is a function.
#' @param check_ids Check that no id is met in two chunks (when the
#'   set-up has an id column).
#' @return A `tw_table` equal to `pch_tabulate(setup, <all chunks bound>)`,
#'   with the attribute `"chunks"`: a data frame with one row per chunk
#'   (`chunk`, `source`, `rows`, `seconds` and `cpu_seconds` spent reading
#'   and tabulating it, `worker` process id, and `peak_mb`, the worker's peak
#'   resident memory when the chunk was done, where the system reports it).
#' @seealso [pch_setup()], [pch_tabulate()], [pch_fit()], and
#'   `system.file("examples", "register-scale.R", package = "tarnwick")` for
#'   10^8 simulated subjects.
#' @examples
#' set.seed(3)
#' n <- 400
#' d <- data.frame(id = seq_len(n), age = round(runif(n, 40, 80)),
#'                 sex = factor(sample(c("f", "m"), n, TRUE)),
#'                 time = ceiling(rexp(n, 0.1) * 4) / 4,
#'                 event = factor(sample(0:2, n, TRUE), 0:2,
#'                                c("censored", "relapse", "death")))
#' d$time <- pmin(d$time, 10)
#' setup <- pch_setup(survival::Surv(time, event) ~ 1, data = d, id = "id",
#'                  learners = list(base = ~ intervals(),
#'                                  main = ~ intervals() + steps(age, 3) + sex),
#'                  breaks = c(0, 2, 4, 6, 8, 10), nfold = 5)
#' chunks <- split(d, (d$id - 1) %/% 100)          # four chunks of subjects
#' tab <- pch_tabulate_chunks(setup, chunks)
#' all.equal(tab, pch_tabulate(setup, d), check.attributes = FALSE)
#' \donttest{
#' # on two local workers, from files
#' paths <- file.path(tempdir(), sprintf("chunk-%d.rds", seq_along(chunks)))
#' invisible(Map(saveRDS, chunks, paths))
#' oplan <- future::plan(future::multisession, workers = 2)
#' tab2 <- pch_tabulate_chunks(setup, paths)
#' future::plan(oplan)
#' fit <- pch_fit(tab2)
#' }
#' @export
pch_tabulate_chunks <- function(setup, chunks, reader = readRDS, ..., n = NULL,
                                check_ids = TRUE) {
  call <- sys.call()
  check_required(c("setup", "chunks"))
  if (!inherits(setup, "tw_setup"))
    tw_abort(sprintf("'setup' must be a model set-up from pch_setup(), not %s.",
                     type_label(setup)), call = call, arg = "'setup'")
  check_flag(check_ids)
  source <- chunk_source(chunks, reader, n, list(...), call)
  if (is.null(setup$id) && source$n > 1L)
    tw_abort("'setup' has no id column: build it with pch_setup(id = ) naming the subjects' id, so that folds come from ids and not from row numbers within chunks.",
             call = call, arg = "'setup'")
  id_col <- if (check_ids) setup$id else NULL

  batches <- chunk_batches(source, future::nbrOfWorkers())
  source$data <- NULL
  p <- progressr::progressor(steps = source$n)
  res <- run_batches(batches, tabulate_batch, "tabulating", source, call,
                     setup = setup, id_col = id_col, progress = p)
  if (!is.null(setup$id)) check_id_kinds(res, setup$id, source, call)
  if (!is.null(id_col)) check_id_overlap(res, source, call)

  info <- do.call(rbind, lapply(res, `[[`, "info"))
  info <- info[order(info$chunk), , drop = FALSE]
  info$source <- source$label(info$chunk)
  rownames(info) <- NULL
  if (!sum(info$rows))
    tw_abort(sprintf("The chunks hold no rows to tabulate: %s.",
                     if (source$n == 1L) "the one chunk has 0 rows"
                     else sprintf("all %d chunks have 0 rows", source$n)),
             class = "chunk", call = call, chunk = seq_len(source$n))
  # batches that read only empty chunks add nothing
  tabs <- Filter(function(t) nrow(t$rows) > 0L, lapply(res, `[[`, "table"))
  out <- tw_table_combine(tabs)
  # the caller's set-up, not a worker's copy of it (a copy holds
  # copies of the formulas' environments)
  out$setup <- setup
  attr(out, "chunks") <- info[c("chunk", "source", "rows", "seconds", "cpu_seconds", "worker",
                                "peak_mb")]
  out
}

# The chunks as a source: their number, a label per chunk for messages, and
# what a worker needs to get chunk i. A list of data frames travels with its
# batches (each future carries only its own chunks); paths and functions are
# read on the worker.
chunk_source <- function(chunks, reader, n, dots, call) {
  if (is.data.frame(chunks))
    tw_abort("'chunks' must be a list of data frames, file paths or a function, not a single data frame; use pch_tabulate() for one data frame.",
             call = call, arg = "'chunks'")
  if (is.function(chunks)) {
    if (is.null(n))
      tw_abort("'n' must give the number of chunks when 'chunks' is a function.",
               call = call, arg = "'n'")
    n <- check_count(n, min = 1L, call = call)
    return(list(type = "function", n = n, fun = chunks, dots = dots,
                label = function(i) sprintf("chunks(%d)", i)))
  }
  if (!is.null(n))
    tw_abort("'n' is only used when 'chunks' is a function.", call = call, arg = "'n'")
  if (is.character(chunks)) {
    if (!length(chunks) || anyNA(chunks))
      tw_abort("'chunks' must hold at least one path and no missing value.",
               call = call, arg = "'chunks'")
    if (!is.function(reader))
      tw_abort(sprintf("'reader' must be a function, not %s.", type_label(reader)),
               call = call, arg = "'reader'")
    paths <- chunks
    return(list(type = "paths", n = length(paths), paths = paths, reader = reader,
                dots = dots, label = function(i) sprintf("'%s'", paths[i])))
  }
  if (is.list(chunks)) {
    if (!length(chunks))
      tw_abort("'chunks' must hold at least one chunk.", call = call, arg = "'chunks'")
    bad <- which(!vapply(chunks, is.data.frame, logical(1)))
    if (length(bad))
      tw_abort(sprintf("'chunks' must be a list of data frames; element %d is %s.",
                       bad[1L], type_label(chunks[[bad[1L]]])),
               call = call, arg = "'chunks'", chunk = bad[1L])
    return(list(type = "list", n = length(chunks), data = chunks,
                label = function(i) sprintf("list element %d", i)))
  }
  tw_abort(sprintf("'chunks' must be a list of data frames, file paths or a function, not %s.",
                   type_label(chunks)), call = call, arg = "'chunks'")
}

# Chunk numbers dealt to `workers` batches in turn, so that batches of
# equal-sized chunks take equal time; one future per batch. For a list
# source each batch carries its own data frames (the source is then shipped
# without them), so a future holds only its own chunks.
chunk_batches <- function(source, workers) {
  n <- source$n
  nb <- max(1L, min(n, as.integer(workers)))
  index <- unname(split(seq_len(n), (seq_len(n) - 1L) %% nb))
  lapply(index, function(i)
    list(index = i, data = if (source$type == "list") source$data[i]))
}

# The batches on the future plan, `fun(batch, source = source, ...)` each.
# A worker lost (killed, out of memory) stops the call naming the chunks it
# held; a chunk that failed (a batch returning `failure`) stops it naming
# the first such chunk. Returns the batches' results.
run_batches <- function(batches, fun, doing, source, call, ...) {
  res <- tryCatch(
    future.apply::future_lapply(
      batches, fun, source = source, ...,
      future.seed = NULL, future.packages = "tarnwick", future.label = "tarnwick-chunks-%d"
    ),
    FutureError = function(e) {
      lab <- regmatches(conditionMessage(e),
                        regexpr("tarnwick-chunks-[0-9]+", conditionMessage(e)))
      b <- as.integer(sub("tarnwick-chunks-", "", lab))
      held <- if (length(b) == 1L && b <= length(batches)) batches[[b]]$index
      tw_abort(sprintf("A worker failed while %s %s: %s", doing,
                       if (is.null(held)) "chunks" else
                         sprintf("chunk(s) %s", paste(held, collapse = ", ")),
                       conditionMessage(e)),
               class = "chunk", call = call, chunk = held, parent = e)
    })
  failed <- Filter(function(r) !is.null(r$failure), res)
  if (length(failed)) {
    first <- failed[[which.min(vapply(failed, function(r) r$failure$chunk, 1))]]$failure
    tw_abort(sprintf("Chunk %d (%s) failed: %s", first$chunk, first$source,
                     conditionMessage(first$parent)),
             class = "chunk", call = call, chunk = first$chunk, parent = first$parent)
  }
  res
}

# Chunk number batch$index[k] from a source, on the worker.
read_chunk <- function(source, batch, k) {
  i <- batch$index[[k]]
  switch(source$type,
         list = batch$data[[k]],
         paths = do.call(source$reader, c(list(source$paths[[i]]), source$dots)),
         "function" = do.call(source$fun, c(list(i), source$dots)))
}

# One batch on one worker: read, tabulate and add its chunks one at a time.
# Returns the batch total, the distinct ids of each chunk (for the
# overlap check) and per-chunk figures, or the first failure.
tabulate_batch <- function(batch, source, setup, id_col, progress) {
  index <- batch$index
  total <- NULL
  ids <- vector("list", length(index))
  kinds <- vector("list", length(index))
  info <- vector("list", length(index))
  for (k in seq_along(index)) {
    i <- index[[k]]
    t0 <- proc.time()
    data <- try_chunk(read_chunk(source, batch, k))
    if (!inherits(data, "error") && !is.data.frame(data))
      data <- simpleError(sprintf("the chunk is %s, not a data frame", type_label(data)))
    if (inherits(data, "error"))
      return(list(failure = chunk_failure(source, i, data)))
    rows <- nrow(data)
    tab <- try_chunk(pch_tabulate(setup, data))
    if (inherits(tab, "error"))
      return(list(failure = chunk_failure(source, i, tab)))
    if (!is.null(setup$id)) kinds[[k]] <- id_kind(data[[setup$id]])
    if (!is.null(id_col)) ids[[k]] <- id_summary(data[[id_col]])
    rm(data)
    # a chunk without rows adds nothing (and a table of none has no columns to add)
    total <- if (is.null(total) || !nrow(total$rows)) tab
             else if (!nrow(tab$rows)) total else tw_table_combine(list(total, tab))
    rm(tab)
    dt <- proc.time() - t0
    info[[k]] <- data.frame(chunk = i, rows = rows, seconds = dt[["elapsed"]],
                            cpu_seconds = dt[["user.self"]] + dt[["sys.self"]],
                            worker = Sys.getpid(), peak_mb = peak_memory_mb())
    progress(sprintf("chunk %d of %d", i, source$n))
  }
  list(table = total, ids = ids, kinds = kinds, index = index, info = do.call(rbind, info))
}

# The value of `expr`, or its error. Warnings raised before an error join
# the error's message (a reader's warning often says why it failed: "cannot
# open compressed file ..., probable reason 'No such file or directory'");
# without an error they are signalled as usual.
try_chunk <- function(expr) {
  warned <- list()
  res <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    }),
    error = identity)
  msgs <- unique(vapply(warned, conditionMessage, ""))
  if (inherits(res, "error")) {
    if (length(msgs))
      res$message <- sprintf("%s (%s)", conditionMessage(res), paste(msgs, collapse = "; "))
    return(res)
  }
  for (w in warned) warning(w)
  res
}

chunk_failure <- function(source, i, cond) {
  list(chunk = i, source = source$label(i), parent = cond)
}

# Peak resident memory of this process in MB (Linux: VmHWM), else NA.
peak_memory_mb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep("^VmHWM:", readLines(f, warn = FALSE), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The distinct ids of one chunk, compactly: whole numbers as runs of
# consecutive values (`from`, `to`), anything else as sorted distinct
# character strings. Integer ids that count up by one (a register split by
# id) are one run, seen without sorting or copying them.
id_summary <- function(id) {
  n <- length(id)
  if (is.integer(id) && !is.object(id) && n && !anyNA(id) &&
      as.numeric(id[n]) - id[1L] == n - 1 && !is.unsorted(id, strictly = TRUE))
    return(list(from = as.numeric(id[1L]), to = as.numeric(id[n])))
  if (whole_ids(id)) {
    u <- sort(unique(as.numeric(id)))
    if (!length(u)) return(list(from = numeric(), to = numeric()))
    brk <- which(diff(u) != 1)
    return(list(from = u[c(1L, brk + 1L)], to = u[c(brk, length(u))]))
  }
  sort(unique(as.character(id)))
}

# An id met in two chunks is an error naming the id and both chunks.
check_id_overlap <- function(res, source, call) {
  sums <- unlist(lapply(res, `[[`, "ids"), recursive = FALSE)
  chunk <- unlist(lapply(res, `[[`, "index"))
  # the kinds of id agree across chunks (check_id_kinds()): all runs of
  # whole numbers or all strings, once empty chunks are left out
  keep <- which(vapply(sums, function(s) length(if (is.list(s)) s$from else s) > 0L, NA))
  sums <- sums[keep]
  hit <- if (length(sums) && all(vapply(sums, is.list, NA))) overlap_runs(sums)
         else overlap_strings(sums)
  if (is.null(hit)) return(invisible())
  a <- chunk[keep[hit$a]]
  b <- chunk[keep[hit$b]]
  tw_abort(sprintf("Subject %s is met in chunk %d (%s) and chunk %d (%s); all rows of a subject must be in one chunk.",
                   hit$id, min(a, b), source$label(min(a, b)), max(a, b),
                   source$label(max(a, b))),
           class = "chunk", call = call, chunk = sort(c(a, b)), id = hit$id)
}

# Runs of whole-number ids, one set per chunk: sorted by start, a run that
# starts at or before the end of an earlier run overlaps it (runs of one
# chunk never overlap each other).
overlap_runs <- function(sums) {
  from <- unlist(lapply(sums, `[[`, "from"))
  to <- unlist(lapply(sums, `[[`, "to"))
  owner <- rep(seq_along(sums), vapply(sums, function(s) length(s$from), 1L))
  if (length(from) < 2L) return(NULL)
  o <- order(from, to)
  from <- from[o]; to <- to[o]; owner <- owner[o]
  reach <- cummax(to)
  k <- which(from[-1L] <= reach[-length(reach)])
  if (!length(k)) return(NULL)
  k <- k[1L] + 1L
  j <- which(to[seq_len(k - 1L)] >= from[k])[1L]
  list(id = format(from[k], scientific = FALSE), a = owner[j], b = owner[k])
}

overlap_strings <- function(sums) {
  all <- unlist(sums, use.names = FALSE)
  owner <- rep(seq_along(sums), lengths(sums))
  d <- anyDuplicated(all)
  if (!d) return(NULL)
  first <- match(all[d], all)
  list(id = sprintf("'%s'", all[d]), a = owner[first], b = owner[d])
}

# How pch_folds() hashes a chunk's ids: by value when they are whole
# numbers, by their text otherwise; with the ids' type for messages. NULL
# for a chunk without rows.
id_kind <- function(id) {
  if (!length(id)) return(NULL)
  if (whole_ids(id)) return(list(hash = "number", type = sprintf("whole numbers (%s)", typeof(id))))
  type <- if (is.factor(id)) "a factor"
          else if (is.numeric(id)) sprintf("numbers that are not all whole (%s)", typeof(id))
          else typeof(id)
  list(hash = "text", type = type)
}

# Ids hashed by value in one chunk and by text in another would give folds
# other than those of the bound chunks, where R's binding makes every id of
# one type: refused, naming a chunk of each kind.
check_id_kinds <- function(res, id, source, call) {
  kinds <- unlist(lapply(res, `[[`, "kinds"), recursive = FALSE)
  chunk <- unlist(lapply(res, `[[`, "index"))
  hash <- vapply(kinds, function(k) if (is.null(k)) NA_character_ else k$hash, "")
  if (length(unique(hash[!is.na(hash)])) < 2L) return(invisible())
  a <- min(chunk[hash %in% "number"])
  b <- min(chunk[hash %in% "text"])
  kind <- function(i) kinds[[match(i, chunk)]]$type
  tw_abort(sprintf(paste("The id column '%s' holds numbers in some chunks and text in others:",
                         "chunk %d (%s) has %s, chunk %d (%s) has %s. Folds are hashed from",
                         "whole-number ids by value and from other ids by their text, so they",
                         "would differ from those of the bound chunks; give every chunk ids of",
                         "one type (as.integer() or as.character() in the reader)."),
                   id, a, source$label(a), kind(a), b, source$label(b), kind(b)),
           class = "chunk", call = call, chunk = sort(c(a, b)))
}

# What differs between the table of some data and a fitted table, in
# words, for messages that refuse one for the other: the numbers of
# subjects and rows, the covariate cells, the folds the subjects fall in
# (the same events and exposure spread over other folds: ids of another
# type, say, than when the fit was tabulated), then events and exposure.
table_difference <- function(tab, fitted) {
  a <- tab$rows
  b <- fitted$rows
  vs <- function(x, y, what) sprintf("%s %s against %s", format(x), what, format(y))
  if (!identical(as.double(tab$nsubjects), as.double(fitted$nsubjects)))
    return(vs(tab$nsubjects, fitted$nsubjects, "subjects"))
  if (!identical(as.double(tab$nrows), as.double(fitted$nrows)))
    return(vs(tab$nrows, fitted$nrows, "data rows"))
  ca <- sort(unique(a$cell))
  cb <- sort(unique(b$cell))
  if (!identical(ca, cb))
    return(sprintf("%s, %d of them in one table only", vs(length(ca), length(cb), "covariate cells"),
                   length(union(setdiff(ca, cb), setdiff(cb, ca)))))
  ev <- grep("^event_", names(a), value = TRUE)
  count <- function(r) rowSums(as.matrix(r[c(ev, "exposure")]))
  fa <- rowsum(count(a), a$fold)
  fb <- rowsum(count(b), b$fold)
  if (!identical(rownames(fa), rownames(fb)) ||
      !isTRUE(all.equal(c(fa), c(fb), tolerance = 1e-10))) {
    if (isTRUE(all.equal(sum(fa), sum(fb), tolerance = 1e-10)))
      return(paste("the same subjects in other folds: their ids were hashed otherwise",
                   "(numbers against text?) than when the fit was tabulated"))
  }
  for (v in ev) {
    if (!isTRUE(all.equal(sum(a[[v]]), sum(b[[v]]), tolerance = 0)))
      return(vs(sum(a[[v]]), sum(b[[v]]), sprintf("events of cause %s", sub("^event_", "", v))))
  }
  sprintf("%s, or its spread over cells and intervals",
          vs(signif(sum(a$exposure), 8), signif(sum(b$exposure), 8), "of exposure"))
}
