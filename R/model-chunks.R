#' Tabulate data held in chunks, on parallel workers
#'
#' The tables of [pch_tabulate()] computed chunk by chunk, one
#' [future::future()] per chunk, under whatever [future::plan()] is set
#' (sequential by default, `plan(multisession)` on the cores of one machine,
#' `plan(cluster)` across machines, `future.batchtools` on a scheduler), and
#' added into one table with [tw_table_combine()]. Under the sequential plan
#' the chunks are tabulated in the calling session one after the other,
#' without the futures' bookkeeping. The result is the table of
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
#' **Memory is bounded by a chunk.** Each chunk is one future, and the
#' calling session keeps one chunk under way per worker: a worker reads one
#' chunk, tabulates it and returns its table (cells x intervals x folds rows),
#' so it never holds more than one chunk's rows; the calling session adds
#' the tables into the running total as they arrive. A list of data frames
#' is already in the calling session's memory (each future carries only its
#' own chunk); paths or a function are read on the workers. The futures are
#' handed their globals explicitly, and the set-up travels to each worker
#' once: later chunks on that worker find it there.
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
#' `tarnwick_error_chunk` naming the chunk (its number and path) and
#' carrying the original condition as `parent`; no partial table is
#' returned. A worker lost while it works (killed, out of memory) is
#' reported the same way, naming the chunk it was tabulating. No chunk is
#' started after a failure; those under way are finished (and kept in the
#' checkpoint). A chunk function that draws random numbers must set its own
#' seed from the chunk number, so that a chunk does not depend on which
#' worker reads it.
#'
#' **Resuming.** With `checkpoint = <directory>`, the table of every
#' finished chunk is kept there, in a file named by the set-up's fingerprint
#' (a hash of everything that makes its tables) and by the chunk (its
#' number and source). A rerun of the same call after a failure, or after
#' the run was stopped, reads the kept chunks from the directory and reads
#' and tabulates only the missing ones; the result equals the table of one
#' pass. Tables of another set-up are never taken: its files have other
#' names. A chunk is known by its number and its path (for a list or a
#' function, by its number alone), so a rerun must give the same chunks in
#' the same order. The directory is read and written by the calling session
#' only; delete it when the table is made.
#'
#' **Progress** is reported through \pkg{progressr}, one step per chunk as
#' it finishes, from the calling session itself (so it shows under any
#' plan, and in batch jobs too), when the caller enables it
#' (`progressr::handlers(global = TRUE)` or `progressr::with_progress()`;
#' outside interactive sessions also `options(progressr.enable = TRUE)`).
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
#' @param checkpoint `NULL`, or a directory (made if needed) in which each
#'   finished chunk's table is kept, so that a rerun resumes with only the
#'   missing chunks. See *Resuming*.
#' @return A `tw_table` equal to `pch_tabulate(setup, <all chunks bound>)`,
#'   with the attribute `"chunks"`: a data frame with one row per chunk
#'   (`chunk`, `source`, `rows`, `seconds` and `cpu_seconds` spent reading
#'   and tabulating it, `worker` process id, `peak_mb`, the worker's peak
#'   resident memory when the chunk was done, where the system reports it,
#'   and `resumed`, `TRUE` for a chunk taken from the checkpoint).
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
                                check_ids = TRUE, checkpoint = NULL) {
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
  store <- checkpoint_store(checkpoint, setup, source, call)

  p <- progressr::progressor(steps = source$n)
  run <- run_chunks(source, setup, id_col, store, p, call)
  recs <- run$records[order(vapply(run$records, `[[`, 1, "chunk"))]
  if (!is.null(setup$id)) check_id_kinds(recs, setup$id, source, call)
  if (!is.null(id_col)) check_id_overlap(recs, source, call)

  info <- do.call(rbind, lapply(recs, `[[`, "info"))
  info$source <- source$label(info$chunk)
  rownames(info) <- NULL
  if (!sum(info$rows))
    tw_abort(sprintf("The chunks hold no rows to tabulate: %s.",
                     if (source$n == 1L) "the one chunk has 0 rows"
                     else sprintf("all %d chunks have 0 rows", source$n)),
             class = "chunk", call = call, chunk = seq_len(source$n))
  out <- run$total
  # the caller's set-up, not a worker's copy of it (a copy holds
  # copies of the formulas' environments)
  out$setup <- setup
  attr(out, "chunks") <- info[c("chunk", "source", "rows", "seconds", "cpu_seconds", "worker",
                                "peak_mb", "resumed")]
  out
}

# The chunks run as one future each (run_chunk_futures()), the set-up
# going to each worker once. The calling session takes each result as it
# comes, adding its table into the running total (a few tables at a time,
# so that memory holds the total and a handful of chunk tables), saving it
# to the checkpoint and signalling progress there, where the user's
# handlers are. Chunks the checkpoint holds are not read again. A chunk
# that fails, or whose worker is lost, stops the call naming that chunk,
# once the chunks under way are finished (and saved). Returns the total and
# the chunks' records without their tables.
run_chunks <- function(source, setup, id_col, store, progress, call) {
  todo <- seq_len(source$n)
  records <- list()
  tables <- list()
  total <- NULL
  add <- function(rec) {
    tables[[length(tables) + 1L]] <<- rec$table
    if (length(tables) >= 8L) total <<- add_tables(c(list(total), tables))
    if (length(tables) >= 8L) tables <<- list()
    rec$table <- NULL
    records[[length(records) + 1L]] <<- rec
    progress(sprintf("chunk %d of %d", rec$chunk, source$n))
  }
  for (i in todo) {
    rec <- store$load(i, need_ids = !is.null(id_col))
    if (!is.null(rec)) add(rec)
  }
  todo <- setdiff(todo, vapply(records, `[[`, 1, "chunk"))
  run_chunk_futures(source, todo, tabulate_chunk, setup, setup_fingerprint(setup), id_col,
                    take = function(rec) {
                      store$save(rec)
                      add(rec)
                    },
                    doing = "tabulating", call = call)
  list(total = add_tables(c(list(total), tables)), records = records)
}

# Tables added into one; NULLs and tables of no rows (empty chunks) add
# nothing, and a table alone is itself.
add_tables <- function(tables) {
  tables <- Filter(function(t) !is.null(t) && nrow(t$rows) > 0L, tables)
  if (!length(tables)) return(NULL)
  if (length(tables) == 1L) tables[[1L]] else tw_table_combine(tables)
}

# One chunk read and tabulated on a worker: its table, the summary and kind
# of its ids and its figures, or its failure.
tabulate_chunk <- function(part, source, setup, id_col) {
  i <- part$index
  t0 <- proc.time()
  data <- read_chunk(source, part)
  if (inherits(data, "error")) return(list(chunk = i, failure = chunk_failure(source, i, data)))
  tab <- try_chunk(pch_tabulate(setup, data))
  if (inherits(tab, "error")) return(list(chunk = i, failure = chunk_failure(source, i, tab)))
  ids <- if (!is.null(setup$id)) data[[setup$id]]
  kind <- id_kind(ids)
  ids <- if (!is.null(id_col)) id_summary(ids, whole = identical(kind$hash, "number"))
  dt <- proc.time() - t0
  list(chunk = i, table = tab, kind = kind, ids = ids,
       info = data.frame(chunk = i, rows = nrow(data), seconds = dt[["elapsed"]],
                         cpu_seconds = dt[["user.self"]] + dt[["sys.self"]],
                         worker = Sys.getpid(), peak_mb = peak_memory_mb(), resumed = FALSE))
}

# The set-up's fingerprint: a hash of what makes its tables (set-ups with
# the same fingerprint tabulate alike).
setup_fingerprint <- function(setup) {
  digest::digest(setup_signature(setup), algo = "sha256")
}

# Where finished chunks are kept when `checkpoint` names a directory: one
# file per chunk, named by the set-up's fingerprint and a hash of the chunk
# (its number and source), so that tables are never mixed across set-ups
# or across data. `load(i)` gives the record of a chunk kept there (NULL
# when there is none, or when it lacks the ids the call checks), `save()`
# keeps one. Without a checkpoint, nothing is loaded or kept.
checkpoint_store <- function(checkpoint, setup, source, call) {
  if (is.null(checkpoint))
    return(list(load = function(i, need_ids) NULL, save = function(rec) invisible()))
  check_string(checkpoint, call = call)
  if (!dir.exists(checkpoint) && !dir.create(checkpoint, recursive = TRUE, showWarnings = FALSE))
    tw_abort(sprintf("'checkpoint' must be a directory that exists or can be made; \"%s\" cannot.",
                     checkpoint), call = call, arg = "'checkpoint'")
  key <- setup_fingerprint(setup)
  path <- function(i)
    file.path(checkpoint, sprintf("tarnwick-%s-%s.rds", substr(key, 1L, 16L),
                                  substr(digest::digest(list(key, i, source$label(i))), 1L, 16L)))
  list(
    load = function(i, need_ids) {
      f <- path(i)
      if (!file.exists(f)) return(NULL)
      rec <- tryCatch(readRDS(f), error = function(e) NULL)
      if (!is.list(rec) || !identical(rec$key, key) || !identical(rec$chunk, i) ||
          (need_ids && is.null(rec$ids))) return(NULL)
      rec$info$resumed <- TRUE
      rec$key <- NULL
      rec
    },
    save = function(rec) {
      f <- path(rec$chunk)
      tmp <- paste0(f, ".part")
      saveRDS(c(rec, list(key = key)), tmp)
      file.rename(tmp, f)              # a chunk kept whole or not at all
    })
}

# Peak resident memory of this process in MB (Linux: VmHWM), else NA.
peak_memory_mb <- function() {
  f <- "/proc/self/status"
  if (!file.exists(f)) return(NA_real_)
  line <- grep("^VmHWM:", readLines(f, warn = FALSE), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The distinct ids of one chunk, compactly: whole numbers (`whole`, as
# id_kind() found them) as runs of consecutive values (`from`, `to`, in
# order), anything else as distinct character strings. Ids that count up by
# one (a register split by id) are one run, seen without sorting or copying
# them; others are marked on their range when it is not much longer than
# the chunk, and sorted only when it is.
id_summary <- function(id, whole = whole_ids(id)) {
  n <- length(id)
  # strings need no order: overlaps are found as duplicates
  if (!whole) return(unique(as.character(id)))
  if (!n) return(list(from = numeric(), to = numeric()))
  if (as.numeric(id[n]) - id[1L] == n - 1 && !is.unsorted(id, strictly = TRUE))
    return(list(from = as.numeric(id[1L]), to = as.numeric(id[n])))
  lo <- as.numeric(min(id))
  span <- max(id) - lo + 1
  if (span <= 4 * n + 1e6) {
    # ids marked on their range, which is not much longer than the chunk:
    # runs of marks are runs of ids, found without sorting
    seen <- logical(span)
    seen[id - lo + 1] <- TRUE
    edge <- diff(c(FALSE, seen, FALSE))
    return(list(from = lo + which(edge == 1L) - 1, to = lo + which(edge == -1L) - 2))
  }
  u <- sort.int(as.numeric(id), method = "radix")
  u <- u[c(TRUE, diff(u) != 0)]
  brk <- which(diff(u) != 1)
  list(from = u[c(1L, brk + 1L)], to = u[c(brk, length(u))])
}

# An id met in two chunks is an error naming the id and both chunks.
check_id_overlap <- function(recs, source, call) {
  sums <- lapply(recs, `[[`, "ids")
  chunk <- vapply(recs, `[[`, 1L, "chunk")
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
check_id_kinds <- function(recs, id, source, call) {
  kinds <- lapply(recs, `[[`, "kind")
  chunk <- vapply(recs, `[[`, 1L, "chunk")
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

#' The data columns a set-up reads
#'
#' The names of the columns of the data that [pch_tabulate()] and
#' [pch_tabulate_chunks()] read with `setup`: the variables of the response,
#' of every learner formula and the id column. A reader of Parquet, CSV or
#' SQL can then fetch only these (for example
#' `nanoparquet::read_parquet(path, col_select = pch_columns(setup))`).
#'
#' Names that the formulas take from their own environment (an object of
#' cut points defined in a function that built the set-up, say) are not
#' columns and are left out; a name bound both in the data and in the
#' global environment counts as a column, as the data come first when the
#' set-up reads them.
#'
#' @param setup A model set-up from [pch_setup()] or [pch_setup_chunks()].
#' @param ... Not used: an argument given here is an error.
#' @return A character vector of column names: the response's, then the
#'   learners', then the id.
#' @seealso [pch_tabulate_chunks()]
#' @examples
#' d <- data.frame(id = 1:6, t = c(1, 2, 3, 4, 5, 6), e = c(1, 0, 1, 1, 0, 1),
#'                 age = c(50, 61, 47, 70, 66, 58), x = 0)
#' setup <- pch_setup(survival::Surv(t, e) ~ 1, d, list(~ intervals() + steps(age, 2)),
#'                    breaks = c(0, 3, 6), id = "id")
#' pch_columns(setup)
#' @export
pch_columns <- function(setup, ...) {
  check_dots_empty()
  check_required("setup")
  if (!inherits(setup, "tw_setup"))
    tw_abort(sprintf("'setup' must be a model set-up from pch_setup(), not %s.", type_label(setup)),
             arg = "'setup'")
  parts <- c(list(list(expr = setup$response$lhs, env = setup$response$env)),
             lapply(setup$learners, function(f) list(expr = f[[2L]], env = environment(f))))
  cols <- character()
  for (p in parts) {
    v <- setdiff(all.vars(p$expr), time_name)
    cols <- union(cols, v[!vapply(v, from_env, NA, env = p$env)])
  }
  union(cols, setup$id)
}

# Whether a formula's variable `name` comes from its (slimmed) environment
# rather than from the data: the set-up keeps there only what the data do
# not hold. A top-level environment (the global one) was not slimmed, and
# the data come before it.
from_env <- function(name, env) {
  !is.null(env) && !identical(env, topenv(env)) && exists(name, envir = env, inherits = FALSE)
}
