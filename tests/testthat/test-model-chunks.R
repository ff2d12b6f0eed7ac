# Chunked tabulation. The fixture's follow-up times are multiples of 1/8
# and its breaks multiples of 1/2, so every exposure sum is exact in
# floating point whatever the order of additions: a table built in chunks
# must then be identical() to the one built in one piece.
chunk_fixture <- function(n = 600L, seed = 11L) {
  set.seed(seed)
  data.frame(
    id = sample(1e5L, n),
    age = round(runif(n, 40, 80)),
    sex = factor(sample(c("f", "m"), n, TRUE)),
    stage = factor(sample(c("I", "II", "III"), n, TRUE)),
    time = pmin(ceiling(rexp(n, 0.15) * 8) / 8, 10),
    event = factor(sample(0:2, n, TRUE, prob = c(0.4, 0.3, 0.3)), 0:2,
                   c("censored", "relapse", "death"))
  )
}

chunk_setup <- function(d, id = "id") {
  pch_setup(survival::Surv(time, event) ~ 1, data = d, id = id,
           learners = list(base = ~ intervals(),
                           main = ~ intervals() + steps(age, 3) + sex,
                           rich = ~ intervals() + steps(age, 3) * sex + stage),
           breaks = c(0, 2.5, 5, 7.5, 10), nfold = 5)
}

chunk_dir <- function() {
  dir <- tempfile("chunks")
  dir.create(dir)
  dir
}

# the table without the per-chunk figures
bare <- function(tab) {
  attr(tab, "chunks") <- NULL
  tab
}

# Chunks of whole subjects: by id range, or scattered at random with the
# rows shuffled.
by_range <- function(d, k) {
  u <- sort(unique(d$id))
  unname(split(d, ((match(d$id, u) - 1L) * k) %/% length(u)))
}
scattered <- function(d, k) {
  set.seed(5)
  d <- d[sample(nrow(d)), ]
  unname(split(d, sample(k, length(unique(d$id)), TRUE)[match(d$id, unique(d$id))]))
}

test_that("chunked tables on two multisession workers are identical to the one-piece table, and so are the fits", {
  skip_if_not_installed("future")
  d <- chunk_fixture()
  setup <- chunk_setup(d)
  whole <- pch_tabulate(setup, d)
  dir <- chunk_dir()
  chunks <- by_range(d, 5)
  paths <- file.path(dir, sprintf("chunk-%d.rds", seq_along(chunks)))
  invisible(Map(saveRDS, chunks, paths))

  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  tabs <- list(
    list = pch_tabulate_chunks(setup, chunks),
    paths = pch_tabulate_chunks(setup, paths),
    "function" = pch_tabulate_chunks(setup, function(i) readRDS(paths[i]), n = length(paths)),
    scattered = pch_tabulate_chunks(setup, scattered(d, 7))
  )
  for (nm in names(tabs)) expect_identical_strict(bare(tabs[[nm]]), whole)
  info <- attr(tabs$paths, "chunks")
  expect_equal(info$chunk, seq_along(paths))
  expect_equal(sum(info$rows), nrow(d))
  expect_length(unique(info$worker), 2L)           # both workers took chunks

  fit_whole <- pch_fit(whole)
  fit_chunks <- pch_fit(tabs$paths)
  expect_equal(coef(fit_chunks), coef(fit_whole), tolerance = 1e-10)

  # a chunk that fails on a worker is named; a worker that dies names the
  # chunks it held
  err <- expect_error(pch_tabulate_chunks(setup, replace(paths, 4, "gone.rds")),
                      class = "tarnwick_error_chunk")
  expect_match(conditionMessage(err), "Chunk 4 \\('gone\\.rds'\\)")
  err <- expect_error(suppressMessages(
    pch_tabulate_chunks(setup, function(i) if (i == 3) quit("no") else readRDS(paths[i]),
                        n = length(paths))),
    class = "tarnwick_error_chunk")
  expect_identical(err$chunk, 3L)             # the chunk under way, not its worker's others
  expect_match(conditionMessage(err), "A worker failed while tabulating chunk 3 ")
})

test_that("folds do not depend on the chunking: tables of different splits are identical", {
  d <- chunk_fixture(400L, seed = 3L)
  # the counting-process form: each subject split at 1.5 into two rows,
  # kept in one chunk
  late <- d$time > 1.5
  cp <- rbind(transform(d, start = 0, stop = pmin(time, 1.5),
                        event = replace(event, late, "censored")),
              transform(d[late, ], start = 1.5, stop = time))
  cp_setup <- pch_setup(survival::Surv(start, stop, event) ~ 1, data = cp, id = "id",
                      learners = list(main = ~ intervals() + steps(age, 3) + sex),
                      breaks = c(0, 2.5, 5, 7.5, 10), nfold = 5)
  cases <- list(list(d, chunk_setup(d)), list(cp, cp_setup))
  for (case in cases) {
    whole <- pch_tabulate(case[[2]], case[[1]])
    for (k in c(1L, 3L, 8L)) {
      expect_identical_strict(bare(pch_tabulate_chunks(case[[2]], by_range(case[[1]], k))), whole)
      expect_identical_strict(bare(pch_tabulate_chunks(case[[2]], scattered(case[[1]], k))), whole)
    }
  }
})

test_that("a chunk that cannot be read or tabulated is named, and no table is returned", {
  d <- chunk_fixture(300L)
  setup <- chunk_setup(d)
  dir <- chunk_dir()
  chunks <- by_range(d, 3)
  paths <- file.path(dir, sprintf("part-%d.rds", 1:3))
  invisible(Map(saveRDS, chunks, paths))
  bad_level <- chunks
  bad_level[[3]]$stage <- factor(replace(as.character(bad_level[[3]]$stage), 1, "IV"))
  cases <- list(
    list(chunks = replace(paths, 2, file.path(dir, "missing.rds")), chunk = 2L,
         pattern = "Chunk 2 .*missing\\.rds.*No such file"),
    list(chunks = paths, reader = function(p, ...) if (grepl("part-3", p)) stop("connection reset") else readRDS(p),
         chunk = 3L, pattern = "Chunk 3 .*part-3\\.rds.*connection reset"),
    list(chunks = function(i) if (i == 2) list(1) else chunks[[i]], n = 3L, chunk = 2L,
         pattern = "Chunk 2 \\(chunks\\(2\\)\\).*not a data frame"),
    list(chunks = bad_level, chunk = 3L, pattern = "Chunk 3 .*IV", parent = "tarnwick_error_data")
  )
  for (case in cases) {
    # warnings of a failing reader end up in the error, not beside it
    args <- c(list(setup, case$chunks), if (!is.null(case$reader)) list(reader = case$reader),
              if (!is.null(case$n)) list(n = case$n))
    res <- NULL
    expect_no_warning(
      err <- expect_error(res <- do.call(pch_tabulate_chunks, args), class = "tarnwick_error_chunk"))
    expect_match(conditionMessage(err), case$pattern)
    expect_identical(err$chunk, case$chunk)
    expect_null(res)
    if (!is.null(case$parent)) expect_s3_class(err$parent, case$parent)
  }
})

test_that("a subject met in two chunks is reported with both chunks", {
  d <- chunk_fixture(300L)
  setup <- chunk_setup(d)
  chunks <- by_range(d, 3)
  dup <- chunks
  dup[[3]] <- rbind(dup[[3]], dup[[1]][4, ])
  err <- expect_error(pch_tabulate_chunks(setup, dup), class = "tarnwick_error_chunk")
  expect_match(conditionMessage(err),
               sprintf("Subject %d is met in chunk 1 .* and chunk 3", dup[[1]]$id[4]))
  expect_identical(err$chunk, c(1L, 3L))
  expect_identical(err$call, quote(pch_tabulate_chunks(setup, dup)))
  # not checked on request
  expect_s3_class(pch_tabulate_chunks(setup, dup, check_ids = FALSE), "tw_table")

  # character ids; and interleaved whole-number ids are no overlap
  dc <- transform(d, id = sprintf("p%05d", id))
  chunks_c <- by_range(transform(dc, id2 = d$id), 2)
  chunks_c[[2]] <- rbind(chunks_c[[2]], chunks_c[[1]][1, ])
  err <- expect_error(pch_tabulate_chunks(chunk_setup(dc), chunks_c), class = "tarnwick_error_chunk")
  expect_match(conditionMessage(err), sprintf("Subject '%s' is met in chunk 1", chunks_c[[1]]$id[1]))
  odd_even <- split(d, d$id %% 2)
  expect_identical_strict(bare(pch_tabulate_chunks(setup, odd_even)), pch_tabulate(setup, d))
})

test_that("arguments are checked before any chunk is read", {
  d <- chunk_fixture(100L)
  setup <- chunk_setup(d)
  cases <- list(
    list(args = list(d, list(d)), pattern = "'setup' must be a model set-up"),
    list(args = list(setup, d), pattern = "not a single data frame"),
    list(args = list(setup, function(i) d), pattern = "'n' must give the number of chunks"),
    list(args = list(setup, list(d), n = 2), pattern = "'n' is only used"),
    list(args = list(setup, list(d, 3)), pattern = "element 2 is"),
    list(args = list(setup, character()), pattern = "at least one path"),
    list(args = list(setup, "a.rds", reader = "readRDS"), pattern = "'reader' must be a function"),
    list(args = list(setup, list(d), check_ids = NA), pattern = "'check_ids' must be TRUE or FALSE"),
    list(args = list(chunk_setup(d, id = NULL), list(d, d)), pattern = "id")
  )
  for (case in cases)
    expect_error(do.call(pch_tabulate_chunks, case$args), case$pattern,
                 class = "tarnwick_error_argument")
})

test_that("progress is signalled once per chunk through progressr", {
  d <- chunk_fixture(200L)
  setup <- chunk_setup(d)
  old <- options(progressr.enable = TRUE)   # off by default outside interactive sessions
  on.exit(options(old), add = TRUE)
  steps <- 0
  withCallingHandlers(
    pch_tabulate_chunks(setup, by_range(d, 4)),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount
  )
  expect_equal(steps, 4)
})

test_that("chunks of consecutive ids in order are checked as runs: an id at a shared edge is caught", {
  d <- transform(chunk_fixture(300L), id = seq_len(300L))
  setup <- chunk_setup(d)
  edge <- list(d[1:100, ], d[100:200, ], d[201:300, ])     # subject 100 in chunks 1 and 2
  err <- expect_error(pch_tabulate_chunks(setup, edge), class = "tarnwick_error_chunk")
  expect_match(conditionMessage(err), "Subject 100 is met in chunk 1 .* and chunk 2")
  expect_identical(err$chunk, c(1L, 2L))
  # in order, shuffled within a chunk, or with a gap: no overlap, the whole table
  parts <- list(d[1:100, ], d[sample(101:200), ], d[c(201:250, 252:300), ], d[251, ])
  expect_equal(bare(pch_tabulate_chunks(setup, parts)), pch_tabulate(setup, d))
})

test_that("ids that are numbers in some chunks and text in others are refused, naming the chunks", {
  d <- chunk_fixture(300L)
  setup <- chunk_setup(d)
  chunks <- by_range(d, 3)
  text <- chunks
  text[[3]]$id <- as.character(text[[3]]$id)
  frac <- chunks
  frac[[2]]$id <- frac[[2]]$id + 0.5
  cases <- list(
    list(chunks = text, check_ids = TRUE, chunk = c(1L, 3L),
         pattern = "chunk 1 \\(list element 1\\) has whole numbers \\(integer\\), chunk 3 \\(list element 3\\) has character"),
    # the folds depend on it, so it is checked without the id overlap check
    list(chunks = text, check_ids = FALSE, chunk = c(1L, 3L), pattern = "holds numbers in some chunks"),
    list(chunks = frac, check_ids = TRUE, chunk = 1:2,
         pattern = "chunk 2 \\(list element 2\\) has numbers that are not all whole \\(double\\)")
  )
  for (cs in cases) {
    err <- expect_error(pch_tabulate_chunks(setup, cs$chunks, check_ids = cs$check_ids),
                        class = "tarnwick_error_chunk")
    expect_match(conditionMessage(err), cs$pattern)
    expect_identical(err$chunk, cs$chunk)
  }
  # integer and whole double ids fold alike, and an empty chunk has no type:
  # the table of the bound chunks
  dbl <- chunks
  dbl[[2]]$id <- as.double(dbl[[2]]$id)
  dbl[[4]] <- transform(d[0, ], id = character())
  expect_identical_strict(bare(pch_tabulate_chunks(setup, dbl)), pch_tabulate(setup, d))
})

test_that("chunks without rows are refused when all are empty, and add nothing otherwise", {
  d <- chunk_fixture(200L)
  setup <- chunk_setup(d)
  for (chunks in list(list(d[0, ]), list(d[0, ], d[0, ]))) {
    err <- expect_error(pch_tabulate_chunks(setup, chunks), "hold no rows",
                        class = "tarnwick_error_chunk")
    expect_identical(err$chunk, seq_along(chunks))
  }
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  mixed <- c(list(d[0, ]), by_range(d, 2), list(d[0, ]))
  expect_identical_strict(bare(pch_tabulate_chunks(setup, mixed)), pch_tabulate(setup, d))
})

test_that("the difference between two tables is said in words: subjects, cells, folds, events, exposure", {
  d <- chunk_fixture(300L)
  setup <- chunk_setup(d)
  whole <- pch_tabulate(setup, d)
  other_seed <- setup
  other_seed$seed <- setup$seed + 1L
  fewer_events <- transform(d, event = replace(event, which(event == "death")[1], "censored"))
  longer <- transform(d, time = replace(time, which(time < 2)[1], 0.001 + time[which(time < 2)[1]]))
  only_f <- transform(d, sex = factor("f", levels(sex)))
  cases <- list(
    list(tab = pch_tabulate(setup, d[-1, ]), pattern = "^299 subjects against 300$"),
    list(tab = pch_tabulate(setup, only_f), pattern = "covariate cells"),
    list(tab = pch_tabulate(other_seed, d), pattern = "the same subjects in other folds"),
    list(tab = pch_tabulate(setup, fewer_events), pattern = "^[0-9]+ events of cause death against [0-9]+$"),
    list(tab = pch_tabulate(setup, longer), pattern = "of exposure against .* spread over cells")
  )
  for (cs in cases) expect_match(tarnwick:::table_difference(cs$tab, whole), cs$pattern)
})

test_that("a checkpoint keeps finished chunks: a rerun after a failure reads only the missing ones", {
  d <- chunk_fixture(400L)
  setup <- chunk_setup(d)
  whole <- pch_tabulate(setup, d)
  chunks <- by_range(d, 5)
  dir <- chunk_dir()
  reads <- integer()
  fail_once <- TRUE
  reader <- function(i) {
    reads <<- c(reads, i)
    if (i == 4L && fail_once) {
      fail_once <<- FALSE
      stop("connection reset")
    }
    chunks[[i]]
  }
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  err <- expect_error(pch_tabulate_chunks(setup, reader, n = 5L, checkpoint = dir),
                      "Chunk 4 .*connection reset", class = "tarnwick_error_chunk")
  expect_identical(err$chunk, 4L)
  expect_identical(reads, 1:4)                     # no chunk started after the failure
  reads <- integer()
  tab <- pch_tabulate_chunks(setup, reader, n = 5L, checkpoint = dir)
  expect_identical(reads, 4:5)
  expect_identical(attr(tab, "chunks")$resumed, c(TRUE, TRUE, TRUE, FALSE, FALSE))
  expect_identical_strict(bare(tab), whole)
  # all kept: nothing read
  reads <- integer()
  expect_identical_strict(bare(pch_tabulate_chunks(setup, reader, n = 5L, checkpoint = dir)), whole)
  expect_identical(reads, integer())

  # another set-up never takes these tables
  other <- pch_setup(survival::Surv(time, event) ~ 1, data = d, id = "id",
                     learners = list(main = ~ intervals() + sex),
                     breaks = c(0, 2.5, 5, 7.5, 10), nfold = 5)
  tab2 <- pch_tabulate_chunks(other, reader, n = 5L, checkpoint = dir)
  expect_identical(reads, 1:5)
  expect_false(any(attr(tab2, "chunks")$resumed))
  expect_identical_strict(bare(tab2), pch_tabulate(other, d))
  expect_error(pch_tabulate_chunks(setup, chunks, checkpoint = NA), class = "tarnwick_error_argument")
})

test_that("the set-up goes to a worker once; a worker without it asks for it", {
  d <- chunk_fixture(200L)
  setup <- chunk_setup(d)
  key <- tarnwick:::setup_fingerprint(setup)
  part <- list(index = 2L, data = list(d))
  source <- list(type = "list", n = 2L, label = function(i) sprintf("list element %d", i))
  cache <- tarnwick:::worker_cache
  rm(list = ls(cache), envir = cache)
  work <- function(shared, key)
    tarnwick:::chunk_work(tarnwick:::tabulate_chunk, part, source, shared, key, "id")
  expect_identical(work(NULL, key), list(chunk = 2L, need_shared = TRUE))
  first <- work(setup, key)
  again <- work(NULL, key)
  expect_identical_strict(again$table, first$table)
  expect_identical(work(NULL, "another")$need_shared, TRUE)
})

test_that("pch_columns() names the data columns a set-up reads, and they suffice", {
  d <- chunk_fixture(300L)
  d$unused <- 1
  make <- function(d) {
    cp <- c(50, 60)                              # taken from the formula's environment
    pch_setup(survival::Surv(time, event) ~ 1, data = d, id = "id",
              learners = list(main = ~ intervals() + steps(age, cuts = cp) + sex, st = ~ intervals() + stage),
              breaks = c(0, 2.5, 5, 7.5, 10), nfold = 5)
  }
  setup <- make(d)
  cols <- pch_columns(setup)
  expect_setequal(cols, c("time", "event", "age", "sex", "stage", "id"))
  expect_identical_strict(pch_tabulate(setup, d[cols]), pch_tabulate(setup, d))
  for (drop in cols)
    expect_error(pch_tabulate(setup, d[setdiff(cols, drop)]), class = "tarnwick_error")
  expect_error(pch_columns(d), class = "tarnwick_error_argument")
  expect_error(pch_columns(setup, all = TRUE), class = "tarnwick_error_argument")
})

test_that("progress reaches a progressr handler as chunks finish, under a sequential and a multisession plan", {
  d <- chunk_fixture(200L)
  setup <- chunk_setup(d)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  steps <- numeric()
  handler <- progressr::make_progression_handler("tarnwick-test", reporter = list(
    update = function(config, state, progression, ...) steps <<- c(steps, state$step)))
  plans <- list(future::sequential, future::tweak(future::multisession, workers = 2))
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  for (pl in plans) {
    future::plan(pl)
    steps <- numeric()
    progressr::with_progress(tab <- pch_tabulate_chunks(setup, by_range(d, 4)), handlers = handler)
    expect_identical_strict(bare(tab), pch_tabulate(setup, d))
    expect_identical(max(steps), 4)
    expect_false(is.unsorted(steps))
  }
})

test_that("a worker killed while it reads a chunk fails the run naming that chunk; the rerun reads only the chunks not kept", {
  skip_on_cran()
  skip_if_not_installed("future")
  d <- chunk_fixture()
  setup <- chunk_setup(d)
  dir <- chunk_dir()
  chunks <- by_range(d, 6)
  paths <- file.path(dir, sprintf("chunk-%d.rds", seq_along(chunks)))
  invisible(Map(saveRDS, chunks, paths))
  checkpoint <- file.path(dir, "checkpoint")
  # Each read leaves a file in `flags` (the workers' tempdir() is not the
  # session's); the first read of chunk 4 kills its own worker, the later
  # ones find the mark it made and read on.
  flags <- file.path(dir, "flags")
  dir.create(flags)
  reader <- function(path, flags) {
    i <- as.integer(gsub("[^0-9]", "", basename(path)))
    file.create(file.path(flags, sprintf("read-%d-%d-%s", i, Sys.getpid(), basename(tempfile()))))
    if (i == 4L && dir.create(file.path(flags, "killed"), showWarnings = FALSE)) {
      tools::pskill(Sys.getpid(), tools::SIGKILL)
      Sys.sleep(20)                              # not reached by a killed worker
    }
    readRDS(path)
  }
  environment(reader) <- globalenv()
  reads <- function() {
    f <- list.files(flags, "^read-")
    unlink(file.path(flags, f))
    sort(as.integer(sub("^read-([0-9]+)-.*", "\\1", f)))
  }

  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  # a worker that is never seen to die fails the test instead of hanging it
  setTimeLimit(elapsed = 180, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)

  err <- expect_error(pch_tabulate_chunks(setup, paths, reader = reader, flags = flags,
                                          checkpoint = checkpoint),
                      class = "tarnwick_error_chunk")
  expect_identical(err$chunk, 4L)
  expect_match(conditionMessage(err), "A worker failed while tabulating chunk 4 \\('.*chunk-4\\.rds'\\)")
  expect_s3_class(err$parent, "FutureError")
  first <- reads()
  expect_true(all(1:4 %in% first))
  # chunks finished beside the lost one were kept
  expect_length(list.files(checkpoint), length(first) - 1L)
  expect_match(conditionMessage(err), "Set the plan again")

  # new workers, as the error advises (an older future keeps the lost one)
  future::plan(future::multisession, workers = 2)
  tab <- pch_tabulate_chunks(setup, paths, reader = reader, flags = flags, checkpoint = checkpoint)
  again <- reads()
  expect_identical(again, setdiff(1:6, setdiff(first, 4L)))
  expect_identical(attr(tab, "chunks")$resumed, !(1:6 %in% again))
  expect_identical_strict(bare(tab), pch_tabulate(setup, d))
  future::plan(future::sequential)
  expect_identical_strict(bare(tab), bare(pch_tabulate_chunks(setup, paths)))
})
