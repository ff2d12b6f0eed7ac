# Running a function over data held in chunks, one future per chunk: what
# pch_tabulate_chunks() and pch_setup_chunks() share. A chunk is read on
# the worker that handles it; whatever every chunk needs (the set-up, the
# reading plan) goes to each worker once; a chunk that fails, or whose
# worker is lost, stops the call with a `tarnwick_error_chunk` naming that
# chunk alone.

# Chunks `todo` of `source` as one future each, at most one per worker at a
# time, launched from the calling session whenever a worker is free:
# `work(part, source, shared, arg)` on the worker, where `shared` is sent
# with the first future of each worker and later found in its cache under
# `key` (a worker without it asks for it and its chunk is sent again with
# it). Each finished record (a list with `chunk`) is handed to `take()`
# here, in the calling session, as it comes. A chunk that fails, or whose
# worker is lost, stops the launching; the chunks under way are finished
# (and taken), and the call stops naming the failed chunk of lowest
# number, `doing` saying what a lost worker was doing. Under the sequential
# plan a future would only evaluate the chunk here, at the price of its
# bookkeeping: the chunks are then handled directly, one after the other.
run_chunk_futures <- function(source, todo, work, shared, key, arg, take, doing, call) {
  workers <- max(1L, as.integer(future::nbrOfWorkers()))
  direct <- inherits(future::plan("next"), "sequential")
  failure <- NULL
  running <- list()
  shipped <- 0L                # futures that carried `shared`
  # a future that cannot even be launched (its worker's connection is
  # gone) fails its chunk as a lost worker does
  launch <- function(i, send) tryCatch(
    list(chunk = i, future = chunk_future(work, chunk_task(i, source), send, key, arg)),
    FutureError = function(e) list(chunk = i, value = list(chunk = i,
      failure = chunk_failure(source, i, e, lost = TRUE))))
  while (length(todo) || length(running)) {
    while (is.null(failure) && length(todo) && length(running) < workers) {
      i <- todo[1L]
      todo <- todo[-1L]
      ship <- direct || shipped < workers
      shipped <- shipped + ship
      running[[length(running) + 1L]] <- if (direct) {
        task <- chunk_task(i, source)
        list(chunk = i, value = chunk_work(work, task$part, task$source, shared, key, arg))
      } else {
        launch(i, if (ship) shared)
      }
    }
    if (!is.null(failure)) todo <- integer()
    # a worker lost shows when the value is asked for
    done <- which(vapply(running, function(r) is.null(r$future) ||
      tryCatch(future::resolved(r$future), FutureError = function(e) TRUE), NA))
    if (!length(done)) {
      Sys.sleep(0.005)
      next
    }
    for (r in running[done]) {
      rec <- chunk_value(r, source)
      if (isTRUE(rec$need_shared)) {
        running[[length(running) + 1L]] <- launch(r$chunk, shared)
      } else if (!is.null(rec$failure)) {
        if (is.null(failure) || rec$failure$chunk < failure$chunk) failure <- rec$failure
      } else {
        take(rec)
      }
    }
    running <- running[-done]
  }
  if (!is.null(failure)) chunk_abort(failure, doing, call)
  invisible()
}

# Chunk i as a task: its part (its number, and its data frame for a list)
# and the source without other chunks' data.
chunk_task <- function(i, source) {
  part <- list(index = i, data = if (source$type == "list") source$data[i])
  source$data <- NULL
  list(part = part, source = source)
}

# The future of a chunk's task: its globals given explicitly (the task,
# `shared` or only its key, `arg`), so that future does not search the code
# for them.
chunk_future <- function(work, task, shared, key, arg) {
  # the functions go as globals too: they belong to the package's
  # namespace, which the worker loads
  future::future(quote(chunk_work(work, part, source, shared, key, arg)),
                 substitute = FALSE,
                 globals = list(chunk_work = chunk_work, work = work, part = task$part,
                                source = task$source, shared = shared, key = key, arg = arg),
                 packages = "tarnwick", seed = NULL,
                 label = sprintf("tarnwick-chunk-%d", task$part$index))
}

# `work` on one chunk, on a worker: with `shared` as given, or as this
# worker's cache holds it under `key`; a worker without it asks for it
# (`need_shared`).
chunk_work <- function(work, part, source, shared, key, arg) {
  shared <- worker_shared(shared, key)
  if (is.null(shared)) return(list(chunk = part$index, need_shared = TRUE))
  work(part, source, shared, arg)
}

# What a worker holds for a run: the object given, kept for the chunks
# after it (only the latest, so that a worker holds one), or the one kept
# under `key`.
worker_cache <- new.env(parent = emptyenv())
worker_shared <- function(shared, key) {
  if (!is.null(shared)) {
    worker_cache$key <- key
    worker_cache$shared <- shared
    return(shared)
  }
  if (identical(worker_cache$key, key)) worker_cache$shared
}

# The record of a finished chunk (handled directly, or a future's value);
# a worker lost is a failure of its chunk.
chunk_value <- function(r, source) {
  if (is.null(r$future)) return(r$value)
  tryCatch(future::value(r$future), FutureError = function(e)
    list(chunk = r$chunk, failure = chunk_failure(source, r$chunk, e, lost = TRUE)))
}

chunk_abort <- function(failure, doing, call) {
  what <- if (isTRUE(failure$lost)) sprintf("A worker failed while %s chunk", doing) else "Chunk"
  tw_abort(sprintf("%s %d (%s)%s: %s%s", what, failure$chunk, failure$source,
                   if (isTRUE(failure$lost)) "" else " failed", conditionMessage(failure$parent),
                   if (isTRUE(failure$lost)) " Set the plan again (future::plan()) to start new workers before running again; with 'checkpoint', only the chunks not kept are read again." else ""),
           class = "chunk", call = call, chunk = failure$chunk, parent = failure$parent)
}

# The chunks as a source: their number, a label per chunk for messages, and
# what a worker needs to get chunk i. A list of data frames travels in its
# chunks' tasks (each future carries only its own chunk); paths and
# functions are read on the worker.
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

chunk_failure <- function(source, i, cond, lost = FALSE) {
  list(chunk = i, source = source$label(i), parent = cond, lost = lost)
}

# The data frame of a chunk's part, on the worker, or the error that
# reading it gave (a chunk that is not a data frame is an error too).
read_chunk <- function(source, part) {
  i <- part$index
  data <- try_chunk(switch(source$type,
    list = part$data[[1L]],
    paths = do.call(source$reader, c(list(source$paths[[i]]), source$dots)),
    "function" = do.call(source$fun, c(list(i), source$dots))))
  if (!inherits(data, "error") && !is.data.frame(data))
    data <- simpleError(sprintf("the chunk is %s, not a data frame", type_label(data)))
  data
}
