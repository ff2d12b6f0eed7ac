# The set-up of a register held in chunks. Its reference is pch_setup() on
# the chunks bound with rbind(): everything the tables are indexed by must
# be identical() to it.

# A register in the counting-process form: subjects followed beyond 1.5 get
# a second row a year older, with a new stage; ages tie; a rare stage and a
# rare region sit in few subjects.
register_fixture <- function(n = 500L, seed = 7L, continuous = FALSE) {
  set.seed(seed)
  d <- data.frame(
    id = sample(1e6L, n),
    age = round(runif(n, 40, 80)),
    region = sample(c("north", "south", "west", "east"), n, TRUE, prob = c(.45, .45, .09, .01)),
    stage = factor(sample(c("I", "II", "III"), n, TRUE, prob = c(.6, .38, .02))),
    time = if (continuous) rexp(n, 0.15) + 1e-3 else pmin(ceiling(rexp(n, 0.15) * 8) / 8, 12),
    event = factor(sample(0:2, n, TRUE, prob = c(.5, .35, .15)), 0:2,
                   c("censored", "relapse", "death"))
  )
  late <- d$time > 1.5
  cp <- rbind(transform(d, start = 0, stop = pmin(time, 1.5),
                        event = replace(event, late, "censored")),
              transform(d[late, ], start = 1.5, stop = time, age = age + 1,
                        stage = factor(ifelse(stage == "I", "II", "III"), levels(stage))))
  cp[order(cp$id, cp$start), setdiff(names(cp), "time")]
}

fixture_learners <- list(
  base = ~ intervals(),
  main = ~ intervals() + steps(age, 4) + stage + region,
  rich = ~ intervals() + steps(age, 9):stage + factor(region == "north") +
    tarnwick::steps(age, 60)
)

# Chunks of whole subjects, by id range or scattered.
split_subjects <- function(d, k, scatter = FALSE) {
  u <- unique(d$id)
  g <- if (scatter) sample(k, length(u), TRUE) else ((seq_along(u) - 1L) * k) %/% length(u)
  unname(split(d, factor(g, unique(sort(g)))[match(d$id, u)]))
}

# What a set-up fixes, without its environments and call.
setup_core <- function(s) {
  s$call <- NULL
  s$response$env <- NULL
  s$learners <- lapply(s$learners, function(f) { environment(f) <- NULL; f })
  s$vars <- lapply(s$vars, function(v) { v$env <- NULL; v })
  s$parsed <- lapply(s$parsed, function(sp) { attr(sp$terms, ".Environment") <- NULL; sp })
  s
}

expect_same_setup <- function(chunked, whole) {
  expect_identical_strict(setup_core(chunked), setup_core(whole))
}

cp_formula <- survival::Surv(start, stop, event) ~ 1

test_that("chunks as a list, as files and as a function on two workers give the one-piece set-up", {
  skip_if_not_installed("future")
  d <- register_fixture(continuous = TRUE)
  chunks <- split_subjects(d, 5)
  whole <- pch_setup(cp_formula, do.call(rbind, chunks), fixture_learners, id = "id", nfold = 5)
  dir <- tempfile("setup-chunks")
  dir.create(dir)
  paths <- file.path(dir, sprintf("chunk-%d.rds", seq_along(chunks)))
  invisible(Map(saveRDS, chunks, paths))

  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  got <- list(
    list = pch_setup_chunks(cp_formula, chunks, fixture_learners, id = "id", nfold = 5),
    paths = pch_setup_chunks(cp_formula, paths, fixture_learners, id = "id", nfold = 5),
    "function" = pch_setup_chunks(cp_formula, function(i, dir) readRDS(file.path(dir, basename(paths[i]))),
                                  fixture_learners, dir = dir, n = length(paths), id = "id", nfold = 5)
  )
  for (s in got) expect_same_setup(s, whole)
  # the set-up tabulates the chunks as the one-piece set-up does (up to the
  # order of additions of exposure)
  expect_equal(pch_tabulate_chunks(got$paths, paths)$rows,
               pch_tabulate(whole, do.call(rbind, chunks))$rows, tolerance = 1e-14)
  # a chunk that cannot be read is named
  err <- expect_error(pch_setup_chunks(cp_formula, replace(paths, 3, "gone.rds"), fixture_learners,
                                       id = "id"),
                      class = "tarnwick_error_chunk")
  expect_identical(err$chunk, 3L)
})

test_that("cut points, levels and breaks are exact whatever the data's shape and the chunking", {
  d <- register_fixture(800L, seed = 3L)
  dc <- register_fixture(800L, seed = 4L, continuous = TRUE)
  # values over many binades, of both signs, with ties, missing and infinite
  # values (as their own level)
  set.seed(9)
  dc$z <- sample(c(-1, 1), nrow(dc), TRUE) * 10^runif(nrow(dc), -300, 300)
  dc$z[sample(nrow(dc), 40)] <- c(0, -0, Inf, NA)
  dc$z[dc$id %% 7 == 0] <- 2.5
  wide <- list(~ intervals() + steps(z, 13, na = "level") + steps(z, 1000, na = "level"))
  # event times on consecutive doubles around 2, where a binade starts
  edge <- data.frame(id = 1:400, start = 0, stop = 2 + sample(-80:80, 400, TRUE) * 2^-52,
                     event = factor(sample(0:2, 400, TRUE), 0:2, c("censored", "a", "b")))
  cases <- list(
    list(d, fixture_learners, list()),
    list(d, fixture_learners, list(cut_weights = "rows")),
    list(d, fixture_learners, list(censor_at = 4.25, min_events = 3)),
    list(d, fixture_learners, list(cuts = list(age = c(70, 50)), breaks = c(0, 3, 6, 12))),
    list(dc, wide, list(n_breaks = 200, min_events = 1)),
    list(dc, wide, list(n_breaks = 1)),
    list(dc, wide, list(cut_weights = "rows", censor_at = 2)),
    list(edge, list(~ intervals()), list(n_breaks = 97, min_events = 1))
  )
  for (cs in cases) {
    args <- cs[[3]]
    # pch_setup() takes pch_breaks()'s `n` in `...` (nfold given, so that `n`
    # does not match it partially)
    whole_args <- c(args, nfold = 10L)
    names(whole_args)[names(whole_args) == "n_breaks"] <- "n"
    for (k in c(1L, 4L, 11L)) {
      set.seed(k)
      chunks <- split_subjects(cs[[1]], k, scatter = k > 1L)
      whole <- do.call(pch_setup, c(list(cp_formula, do.call(rbind, chunks), cs[[2]], id = "id"),
                                    whole_args))
      chunked <- do.call(pch_setup_chunks, c(list(cp_formula, chunks, cs[[2]], id = "id"), args))
      expect_same_setup(chunked, whole)
    }
  }
  # the fixture tells subjects from rows, and the events give many breaks
  s_subj <- pch_setup_chunks(cp_formula, split_subjects(d, 3), fixture_learners, id = "id")
  s_rows <- pch_setup_chunks(cp_formula, split_subjects(d, 3), fixture_learners, id = "id",
                             cut_weights = "rows")
  expect_false(identical(lapply(s_subj$vars, `[[`, "cuts"), lapply(s_rows$vars, `[[`, "cuts")))
  expect_gt(length(pch_setup_chunks(cp_formula, split_subjects(dc, 3), wide, id = "id",
                                    min_events = 1, n_breaks = 200)$breaks), 50)
})

test_that("factor levels follow the whole register: level sets merged as rbind() merges them, values sorted", {
  d <- register_fixture(300L, seed = 5L)
  d$grade <- factor(sample(c("low", "mid", "high"), nrow(d), TRUE), c("mid", "low", "high"))
  d$smoker <- d$age > 60
  chunks <- split_subjects(d, 3)
  # each chunk sees some of the levels, in an order of its own
  chunks[[1]]$grade <- factor(as.character(chunks[[1]]$grade), c("mid", "low"))
  chunks[[1]]$grade[is.na(chunks[[1]]$grade)] <- "mid"
  chunks[[2]]$grade <- factor(as.character(chunks[[2]]$grade), c("high", "low", "mid", "none"))
  chunks[[1]]$region[chunks[[1]]$region == "east"] <- "west"
  chunks[[3]]$region[1] <- "central"
  chunks[[2]]$ward <- 3
  chunks[[1]]$ward <- chunks[[3]]$ward <- 10
  learners <- list(a = ~ intervals() + grade + region + smoker + factor(ward) + factor(stage))
  whole <- pch_setup(cp_formula, do.call(rbind, chunks), learners, id = "id",
                     breaks = c(0, 6, 12))
  got <- pch_setup_chunks(cp_formula, chunks, learners, id = "id", breaks = c(0, 6, 12))
  expect_same_setup(got, whole)
  expect_identical(got$xlevels$grade, c("mid", "low", "high"))
  expect_identical(got$xlevels$region, sort(unique(unlist(lapply(chunks, `[[`, "region")))))
  expect_identical(got$xlevels$`factor(ward)`, c("3", "10"))
})

test_that("causes, forms and types that differ between chunks, and register-wide data errors, are named", {
  d <- register_fixture(300L, seed = 2L)
  chunks <- split_subjects(d, 3)
  other_causes <- chunks
  other_causes[[2]]$event <- factor(as.character(other_causes[[2]]$event),
                                    c("censored", "death", "relapse"))
  other_type <- chunks
  other_type[[3]]$region <- factor(other_type[[3]]$region)
  missing_age <- chunks
  missing_age[[2]]$age[4] <- NA
  many <- chunks
  many[[3]]$stage <- seq_len(nrow(many[[3]]))
  l <- list(~ intervals() + steps(age, 3) + region + stage)
  cases <- list(
    list(other_causes, l, list(), "chunk", 2L, "Chunk 2 .*causes \"death\", \"relapse\""),
    list(other_type, l, list(), "chunk", 3L, "region is factor in chunk 3"),
    list(missing_age, l, list(), "chunk", 2L, "Chunk 2 .*missing value.*row 4"),
    list(many, l, list(), "chunk", 3L, "Chunk 3 .*stage .*is numeric: the set-up of a register in chunks"),
    list(chunks, l, list(breaks = c(0, 6)), "data", NULL, "beyond the last break .*chunk"),
    list(chunks, l, list(breaks = c(0.5, 12)), "data", NULL, "enters at 0, before the first break"),
    list(lapply(chunks, transform, event = factor("censored", levels(event))), l, list(), "data",
         NULL, "at least one event"),
    list(chunks, list(~ steps(nothere, 2)), list(), "chunk", 1L, "cannot be evaluated"),
    list(lapply(chunks, transform, .time = 1), l, list(), "data", NULL, "'.time'.*reserve"),
    list(chunks, l, list(cuts = list(agee = 50)), "model", NULL, "'cuts\\$agee' names no variable")
  )
  for (cs in cases) {
    e <- tryCatch(do.call(pch_setup_chunks, c(list(cp_formula, cs[[1]], cs[[2]], id = "id"), cs[[3]])),
                  error = identity)
    expect_s3_class(e, paste0("tarnwick_error_", cs[[4]]))
    expect_match(conditionMessage(e), cs[[6]])
    if (!is.null(cs[[5]])) expect_identical(e$chunk, cs[[5]])
  }
  # a chunk that reads otherwise the second time
  reads <- 0L
  changing <- function(i) {
    reads <<- reads + 1L
    if (reads > 3L) chunks[[i]]$age <- chunks[[i]]$age + 1
    chunks[[i]]
  }
  expect_error(pch_setup_chunks(cp_formula, changing, l, n = 3, id = "id"),
               "other values on the second read", class = "tarnwick_error_chunk")
})

test_that("pch_setup_chunks refuses ill-formed arguments before reading a chunk", {
  d <- register_fixture(100L)
  chunks <- split_subjects(d, 2)
  paths <- file.path(tempdir(), c("never-a.rds", "never-b.rds"))
  l <- list(~ intervals())
  cases <- list(
    list(quote(pch_setup_chunks(cp_formula, chunks, l)), "'id' is missing"),
    list(quote(pch_setup_chunks(cp_formula, d, l, id = "id")), "single data frame; use pch_setup"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", nfolds = 5)), "Unknown argument: 'nfolds'"),
    list(quote(pch_setup_chunks(cp_formula, paths, l, id = "id", refhok = NULL)), "'refhok'.*'reader'"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", breaks = c(0, 5), min_events = 2)),
         "not used when 'breaks' is given"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", censor_at = 0)), "'censor_at' must be above"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", breaks = c(1, 5), censor_at = 1)),
         "above the start of the grid \\(1\\)"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", censor_at = c(1, 2))), "'censor_at'"),
    list(quote(pch_setup_chunks(cp_formula, chunks, list(~ steps(age)), id = "id")), "needs 'ncuts'"),
    list(quote(pch_setup_chunks(cp_formula, chunks, l, id = "id", n_breaks = 0)), "'n_breaks'")
  )
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "tarnwick_error")
    expect_false(inherits(e, "tarnwick_error_chunk"))
    expect_match(conditionMessage(e), cs[[2]])
    expect_identical(deparse(conditionCall(e)[[1]]), "pch_setup_chunks")
  }
})

test_that("chunks are read twice when cut points or breaks are to be found, once otherwise", {
  d <- register_fixture(200L)
  chunks <- split_subjects(d, 4)
  reads <- integer(4)
  counted <- function(i) {
    reads[i] <<- reads[i] + 1L
    chunks[[i]]
  }
  pch_setup_chunks(cp_formula, counted, list(~ intervals() + steps(age, 3)), n = 4, id = "id",
                   breaks = c(0, 12))
  expect_identical(reads, rep(2L, 4))
  reads[] <- 0L
  pch_setup_chunks(cp_formula, counted, list(~ intervals() + steps(age, cuts = 60) + stage),
                   n = 4, id = "id", breaks = c(0, 12))
  expect_identical(reads, rep(1L, 4))
})

test_that("censor_at censors the set-up and its tables as censoring the data by hand does", {
  d <- register_fixture(400L, seed = 8L)
  h <- 3.3
  by_hand <- d[d$start < h, ]
  over <- by_hand$stop > h
  by_hand$stop[over] <- h
  by_hand$event[over] <- "censored"
  l <- list(a = ~ intervals() + steps(age, 4) + region + stage)
  for (breaks in list(NULL, c(0, 1, 2.5, 5, 12))) {
    censored <- pch_setup(cp_formula, d, l, id = "id", breaks = breaks, censor_at = h)
    plain <- pch_setup(cp_formula, by_hand, l, id = "id", breaks = breaks)
    expect_identical(censored$censor_at, h)
    plain$censor_at <- h
    expect_same_setup(censored, plain)
    expect_same_setup(pch_setup_chunks(cp_formula, split_subjects(d, 3, TRUE), l, id = "id",
                                       breaks = breaks, censor_at = h), plain)
    tab <- pch_tabulate(censored, d)
    ref <- pch_tabulate(plain, by_hand)
    expect_identical_strict(tab[c("rows", "cells", "nsubjects", "nrows")],
                            ref[c("rows", "cells", "nsubjects", "nrows")])
    chunked <- pch_tabulate_chunks(censored, split_subjects(d, 3))
    expect_equal(chunked$rows, ref$rows)
  }
  # the proposed grid ends at the largest censored stop
  expect_identical(max(pch_setup(cp_formula, d, l, id = "id", censor_at = h)$breaks), h)
})

test_that("value bins increase with the value and give equal values one bin", {
  x <- c(-Inf, -1e308, -3, -2.5, -5e-324, -0, 0, 5e-324, 2.2e-308, 1, 1 + 2^-52, 1.5, 2, 3, 1e308, Inf)
  set.seed(1)
  x <- sort(c(x, runif(500, -1e3, 1e3), 10^runif(500, -300, 300)))
  b <- tarnwick:::value_bins(x)
  expect_false(is.unsorted(b))
  expect_identical(tarnwick:::value_bins(c(0, -0)), rep(tarnwick:::value_bins(0), 2))
  # 4096 bins per binade: neighbours a binade apart never share one
  expect_true(all(diff(tarnwick:::value_bins(2^(-10:10))) == 4096L))
})

# The fixture register of 300 subjects in k chunk files (.rds) in a new
# temporary folder.
fixture_chunk_files <- function(k, tag) {
  chunks <- split_subjects(register_fixture(300L, seed = 6L), k)
  dir <- tempfile(tag)
  dir.create(dir)
  paths <- file.path(dir, sprintf("chunk-%d.rds", seq_along(chunks)))
  invisible(Map(saveRDS, chunks, paths))
  paths
}

test_that("a chunk that fails is named alone, under the sequential plan and on two workers", {
  skip_if_not_installed("future")
  paths <- fixture_chunk_files(5L, "setup-fail")
  reader <- function(p) if (grepl("chunk-3", p)) stop("connection reset") else readRDS(p)
  environment(reader) <- globalenv()
  oplan <- future::plan()
  on.exit(future::plan(oplan), add = TRUE)
  for (pl in list(future::sequential, future::tweak(future::multisession, workers = 2))) {
    future::plan(pl)
    err <- expect_error(pch_setup_chunks(cp_formula, paths, fixture_learners, reader = reader,
                                         id = "id"),
                        class = "tarnwick_error_chunk")
    expect_identical(err$chunk, 3L)
    expect_match(conditionMessage(err), "^Chunk 3 \\('.*chunk-3\\.rds'\\) failed: connection reset")
    expect_identical(conditionMessage(err$parent), "connection reset")
  }
})

test_that("a worker killed while it reads a chunk for the set-up fails the call naming that chunk", {
  skip_on_cran()
  skip_if_not_installed("future")
  paths <- fixture_chunk_files(5L, "setup-kill")
  # the first read of chunk 4 kills its own worker (the mark it leaves lets
  # a later read through)
  reader <- function(path, flags) {
    if (grepl("chunk-4", path) && dir.create(file.path(flags, "killed"), showWarnings = FALSE)) {
      tools::pskill(Sys.getpid(), tools::SIGKILL)
      Sys.sleep(20)                              # not reached by a killed worker
    }
    readRDS(path)
  }
  environment(reader) <- globalenv()
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  # a worker that is never seen to die fails the test instead of hanging it
  setTimeLimit(elapsed = 60, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  err <- expect_error(pch_setup_chunks(cp_formula, paths, fixture_learners, reader = reader,
                                       flags = dirname(paths[1L]), id = "id"),
                      class = "tarnwick_error_chunk")
  expect_identical(err$chunk, 4L)
  expect_match(conditionMessage(err),
               "A worker failed while reading for the set-up chunk 4 \\('.*chunk-4\\.rds'\\)")
  expect_s3_class(err$parent, "FutureError")
  expect_match(conditionMessage(err), "Set the plan again")
  # on new workers, as the error advises, the next call gives the one-piece
  # set-up (an older future keeps the lost worker in the plan)
  future::plan(future::multisession, workers = 2)
  expect_same_setup(pch_setup_chunks(cp_formula, paths, fixture_learners, reader = reader,
                                     flags = dirname(paths[1L]), id = "id"),
                    pch_setup(cp_formula, register_fixture(300L, seed = 6L), fixture_learners, id = "id"))
})
