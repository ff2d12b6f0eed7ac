library(survival)

# Time at risk of each row inside each interval, summed by (cell, interval):
# the direct definition the expansion must reproduce.
direct_exposure <- function(start, stop, cell, breaks) {
  K <- length(breaks) - 1L
  e <- sapply(seq_len(K), function(q) pmax(0, pmin(stop, breaks[q + 1L]) - pmax(start, breaks[q])))
  rowsum(e, cell)
}

test_that("delayed entry: exposure is the time at risk between entry and exit in each interval", {
  set.seed(11)
  n <- 300
  d <- data.frame(id = seq_len(n), g = sample(c("u", "v", "w"), n, TRUE),
                  entry = round(runif(n, 0, 3), 2))
  d$exit <- d$entry + round(rexp(n, 0.4), 2) + 0.01
  d$exit <- pmin(d$exit, 6)
  d$status <- rbinom(n, 1, 0.6)
  # cell "w": everyone enters after the second interval ends
  d$entry[d$g == "w"] <- 2.5 + runif(sum(d$g == "w"))
  d$exit[d$g == "w"] <- pmax(d$exit[d$g == "w"], d$entry[d$g == "w"] + 0.1)
  d$entry[1:5] <- c(0, 1, 2, 0.5, 3)     # entries exactly at breaks and at 0
  d$exit <- pmax(d$exit, d$entry + 0.05)
  breaks <- c(0, 1, 2, 3, 4.5, 6)
  setup <- pch_setup(Surv(entry, exit, status) ~ 1, d, learners = list(~ intervals() + g),
                   breaks = breaks, nfold = 2)
  tab <- pch_tabulate(setup, d)
  key <- tarnwick:::encode_cells(setup, d)$key
  want <- direct_exposure(d$entry, d$exit, key, breaks)
  got <- matrix(0, nrow(want), ncol(want), dimnames = dimnames(want))
  agg <- aggregate(exposure ~ cell + interval, tab$rows, sum)
  got[cbind(match(agg$cell, as.numeric(rownames(want))), agg$interval)] <- agg$exposure
  expect_equal(got, want, tolerance = 1e-12)
  # nothing at all where the cell's subjects have not entered yet
  w <- tab$rows[tab$rows$cell == key[d$g == "w"][1], ]
  expect_false(any(w$interval <= 2))
  # events counted at exit, in the exit interval
  ev <- aggregate(event_event ~ cell + interval, tab$rows, sum)
  q <- findInterval(d$exit, breaks, left.open = TRUE)
  want_ev <- aggregate(status ~ key + q, data.frame(status = d$status, key = key, q = q), sum)
  m <- merge(ev, want_ev, by.x = c("cell", "interval"), by.y = c("key", "q"))
  expect_equal(sum(m$event_event), sum(d$status))
  expect_equal(m$event_event, m$status)
})

test_that("time-varying covariates: episodes of one subject add up to its follow-up", {
  d <- sim_pch(400, seed = 21)
  setup1 <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + x), id = "id",
                    breaks = c(0, 1, 2, 4), nfold = 3)
  # each subject cut at 0.7 and 1.5 into episodes with the same covariates
  cuts <- c(0.7, 1.5)
  ep <- do.call(rbind, lapply(c(0, cuts), function(a) {
    b <- c(cuts, Inf)[match(a, c(0, cuts))]
    s <- d[d$time > a, ]
    s$start <- a
    s$stop <- pmin(s$time, b)
    s$event[s$stop < s$time] <- "censored"
    s
  }))
  ep <- ep[sample(nrow(ep)), ]            # row order must not matter
  setup2 <- pch_setup(Surv(start, stop, event) ~ 1, ep, learners = list(~ intervals() + x),
                    id = "id", breaks = c(0, 1, 2, 4), nfold = 3)
  t1 <- pch_tabulate(setup1, d)
  t2 <- pch_tabulate(setup2, ep)
  expect_equal(t2$rows, t1$rows, tolerance = 1e-12)
  expect_identical(t2$nsubjects, 400L)
  # a covariate that changes: the subject's exposure moves between cells
  ep$x[ep$start == 1.5] <- "yes"
  t3 <- pch_tabulate(setup2, ep)
  expect_equal(sum(t3$rows$exposure), sum(t1$rows$exposure), tolerance = 1e-12)
  key3 <- tarnwick:::encode_cells(setup2, ep)$key
  want <- direct_exposure(ep$start, ep$stop, key3, setup2$breaks)
  got <- tapply(t3$rows$exposure, list(t3$rows$cell, t3$rows$interval), sum)
  got[is.na(got)] <- 0
  expect_equal(unname(got), unname(want), tolerance = 1e-12)
})

test_that("tables of chunks of subjects combine into the table of all", {
  d <- sim_pch(500, seed = 22)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
                   learners = list(~ intervals() + steps(age, 4) + x))
  whole <- pch_tabulate(setup, d)
  parts <- lapply(split(d, d$x), pch_tabulate, setup = setup)   # chunks with disjoint cells
  parts2 <- lapply(split(d, seq_len(nrow(d)) %% 4), pch_tabulate, setup = setup)
  for (p in list(parts, parts2, rev(parts2))) {
    comb <- tw_table_combine(p)
    expect_equal(comb$rows, whole$rows, tolerance = 1e-12)
    expect_identical(comb$cells, whole$cells)
    expect_identical(comb$nsubjects, whole$nsubjects)
  }
  expect_output(print(whole), "events: a")
  other <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 2, 4),
                    learners = list(~ intervals() + x))
  expect_error(tw_table_combine(list(whole, pch_tabulate(other, d))), class = "tarnwick_error_chunk")
  expect_error(tw_table_combine(list(whole, 1)), class = "tarnwick_error_argument")
})

test_that("pch_tabulate refuses data the set-up cannot encode", {
  d <- sim_pch(200, seed = 23)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + x + steps(age, 3)),
                   breaks = c(0, 1, 2, 4))
  bad <- list(
    list(transform(d, time = time + 10), "beyond the last break"),
    list(transform(d, x = factor(ifelse(x == "yes", "maybe", "no"))), "not in the set-up"),
    list(transform(d, age = replace(age, 3, NA)), "missing value"),
    list(transform(d, event = factor(status)), "causes"),
    list(d[setdiff(names(d), "age")], "cannot be evaluated"),
    list(transform(d, time = -time), "negative")
  )
  for (b in bad)
    expect_error(pch_tabulate(setup, b[[1]]), b[[2]], class = "tarnwick_error_data")
  expect_error(pch_tabulate(d, d), class = "tarnwick_error_argument")
  setup2 <- pch_setup(Surv(age / 100, time + 1, event) ~ 1, d, learners = list(~ intervals()),
                    breaks = c(0, 5))
  expect_error(pch_tabulate(setup2, transform(d, age = 600)), "not valid", class = "tarnwick_error_data")
  e <- tryCatch(pch_tabulate(setup, bad[[3]][[1]]), error = identity)
  expect_identical(deparse(conditionCall(e)[[1]]), "pch_tabulate")
})

test_that("an empty chunk tabulates with any event coding; a subject has one right-censored row", {
  d <- sim_pch(100, seed = 24)
  for (f in list(Surv(time, event) ~ 1, Surv(time, status > 0) ~ 1, Surv(time, as.numeric(status == 1)) ~ 1)) {
    setup <- pch_setup(f, d, learners = list(~ intervals() + x), breaks = c(0, 1, 2, 4), id = "id")
    tab <- pch_tabulate(setup, d[0, ])
    expect_identical(nrow(tab$rows), 0L)
    expect_identical(tab$nsubjects, 0L)
    whole <- pch_tabulate(setup, d)
    expect_identical(tw_table_combine(list(tab, whole))$rows, whole$rows)
  }
  err <- tryCatch(pch_tabulate(setup, rbind(d, d[3, ])), error = identity)
  expect_s3_class(err, "tarnwick_error_data")
  expect_match(conditionMessage(err), "Subject 's00003' has more than one row")
})

# The outcome of each response form read from Surv()'s evaluated arguments
# (the chunk path), against the reading through model.frame() and Surv():
# the same vectors to the bit where the direct reading answers (model.frame()
# also names the times by the data's row names, which nothing reads, and
# gives right-censored rows their start 0, which the direct reading leaves
# out), and Surv()'s own reading (NULL from the direct one) where it does not.
test_that("Surv() read from its arguments gives the outcome model.frame() and Surv() give", {
  d <- sim_pch(300, seed = 41)
  d$entry <- ifelse(seq_len(nrow(d)) %% 3 == 0, d$time / 2, 0)
  d$alive <- d$status == 0
  d$days <- as.integer(ceiling(d$time * 365))
  direct <- list(
    factor = Surv(time, event) ~ 1,
    zero_one = Surv(time, as.numeric(status > 0)) ~ 1,
    logical = Surv(time, !alive) ~ 1,
    one_two = Surv(time, (status > 0) + 1) ~ 1,
    integer_days = Surv(days, status == 2L) ~ 1,
    counting_factor = Surv(entry, time, event) ~ 1,
    counting_zero_one = Surv(entry, time, as.integer(status == 1)) ~ 1,
    prefix = survival::Surv(time, event) ~ 1,
    named = Surv(event = event, time = time * 12) ~ 1
  )
  through_surv <- list(
    one_arg = Surv(time) ~ 1,
    type = Surv(time, status > 0, type = "right") ~ 1,
    origin = Surv(time + 1, event, origin = 1) ~ 1,
    own_surv = local({ Surv <- function(...) survival::Surv(...); Surv(time, event) ~ 1 })
  )
  for (f in c(direct, through_surv)) {
    resp <- list(lhs = f[[2L]], env = environment(f))
    with_start <- function(y) {
      if (!is.null(y) && !y$counting) y$start <- numeric(nrow(d))
      lapply(y, unname)
    }
    read <- tarnwick:::surv_vectors(resp, d)
    slow <- with_start(tarnwick:::eval_response(resp, d))
    if (any(vapply(direct, identical, NA, f))) expect_identical(with_start(read), slow)
    else expect_null(read)
    expect_identical(with_start(tarnwick:::eval_response(resp, d, fast = TRUE)), slow)
  }
})

test_that("data Surv() refuses or recodes get Surv()'s reading and the same classed error", {
  d <- sim_pch(100, seed = 42)
  d$entry <- d$time / 2
  cases <- list(
    list(Surv(time, event) ~ 1, transform(d, time = replace(time, 3, NA))),
    list(Surv(time, event) ~ 1, transform(d, time = replace(time, 4, -1))),
    list(Surv(time, event) ~ 1, transform(d, time = replace(time, 4, NaN))),
    list(Surv(time, event) ~ 1, transform(d, event = replace(event, 5, NA))),
    list(Surv(time, status) ~ 1, d),                          # max 2: 1/2 coding, so 0 is invalid
    list(Surv(time, status > 0) ~ 1, transform(d, status = replace(status, 6, NA))),
    list(Surv(time, status / 2) ~ 1, d),                      # 0.5 is no status
    list(Surv(entry, time, event) ~ 1, transform(d, entry = replace(entry, 8, time[8]))),
    list(Surv(time, event) ~ 1, transform(d, time = as.character(time))),
    list(Surv(time, event) ~ 1, transform(d, event = `levels<-`(event, c("c", "", "b")))),
    list(Surv(time, event) ~ 1, transform(d, event = as.character(event))),
    list(Surv(time, nosuch) ~ 1, d),
    list(Surv(time, event) ~ 1, transform(d, time = as.difftime(time, units = "days")))
  )
  for (b in cases) {
    resp <- list(lhs = b[[1L]][[2L]], env = environment(b[[1L]]))
    expect_null(tarnwick:::surv_vectors(resp, b[[2L]]))
    fast <- tryCatch(tarnwick:::eval_response(resp, b[[2L]], fast = TRUE), error = identity)
    slow <- tryCatch(tarnwick:::eval_response(resp, b[[2L]]), error = identity)
    expect_identical(class(fast), class(slow))
    if (inherits(slow, "error")) {
      expect_s3_class(slow, "tarnwick_error_data")
      expect_identical(conditionMessage(fast), conditionMessage(slow))
    } else {
      expect_identical(fast, slow)     # both through model.frame()
    }
  }
})

# The table by the expansion of the individual rows, sorted by group (cell,
# fold), with the expansion of the entries of late rows taken off: the
# definition the sums by slot reproduce, addition for addition.
expanded_rows <- function(setup, data) {
  y <- tarnwick:::eval_response(setup$response, data)
  if (!is.null(setup$censor_at)) {
    cz <- tarnwick:::censor_follow_up(y, setup$censor_at)
    y <- cz$y
    if (!is.null(cz$keep)) data <- data[cz$keep, , drop = FALSE]
  }
  key <- tarnwick:::encode_cells(setup, data)$key
  ids <- if (is.null(setup$id)) seq_len(nrow(data)) else data[[setup$id]]
  nfold <- setup$nfold
  breaks <- setup$breaks
  widths <- diff(breaks)
  K <- length(widths)
  g <- key * nfold + (pch_folds(ids, nfold, setup$seed) - 1L)
  ord <- order(g, method = "radix")
  gs <- g[ord]
  gid <- cumsum(c(TRUE, gs[-1L] != gs[-length(gs)]))
  gval <- gs[!duplicated(gid)]
  q <- pmax(findInterval(y$stop[ord], breaks, left.open = TRUE), 1L)
  ones <- rep(1, length(gid))
  ev <- y$code[ord]
  res <- lapply(seq_along(setup$response$causes), function(j)
    tarnwick:::expand_grouped(gid, q, y$stop[ord] - breaks[q], as.double(ev == j), ones, widths))
  exposure <- res[[1L]]$tij
  start <- y$start[ord]
  late <- which(start > breaks[1L])
  if (length(late)) {
    q0 <- pmax(findInterval(start[late], breaks, left.open = TRUE), 1L)
    e0 <- tarnwick:::expand_grouped(gid[late], q0, start[late] - breaks[q0], numeric(length(late)),
                                    ones[late], widths)
    at <- match(e0$gid * (K + 1) + e0$node_ix, res[[1L]]$gid * (K + 1) + res[[1L]]$node_ix)
    exposure[at] <- exposure[at] - e0$tij
  }
  out <- data.frame(fold = as.integer(gval[res[[1L]]$gid] %% nfold) + 1L,
                    cell = gval[res[[1L]]$gid] %/% nfold, interval = res[[1L]]$node_ix,
                    exposure = exposure)
  for (j in seq_along(res)) out[[paste0("event_", setup$response$causes[j])]] <- res[[j]]$deltaij
  keep <- out$exposure > 0 | Reduce(`+`, lapply(res, `[[`, "deltaij")) > 0
  out <- out[keep, , drop = FALSE]
  out <- out[order(out$cell, out$fold, out$interval, method = "radix"), , drop = FALSE]
  rownames(out) <- NULL
  out
}

test_that("the table is the expansion of the individual rows, to the bit", {
  set.seed(43)
  d <- sim_pch(400, seed = 43)
  d$num <- as.integer(sub("s", "", d$id)) * 7L
  # episodes of numeric ids: sorted with runs, shuffled, entries inside and at breaks
  ep <- d[rep(seq_len(nrow(d)), 2L), ]
  ep$start <- rep(c(0, 1), each = nrow(d)) * pmin(ep$time / 2, c(1, 0.35, 2)[ep$num %% 3 + 1])
  ep$stop <- ifelse(seq_len(nrow(ep)) <= nrow(d), ep$start + 0, ep$time)
  ep$stop[seq_len(nrow(d))] <- ep$start[nrow(d) + seq_len(nrow(d))]
  ep$event[seq_len(nrow(d))] <- "censored"
  ep <- ep[ep$stop > ep$start, ]
  ep <- ep[order(ep$num, ep$start), ]
  # times at 0 and on the breaks
  z <- transform(d, time = sample(c(0, 1, 2, 2.5, 4), nrow(d), TRUE))
  # many covariate cells, and many variables (slots beyond an integer, then
  # beyond a double's exact range)
  w <- transform(d, a = runif(nrow(d)), b = runif(nrow(d)))
  wide <- cbind(d, as.data.frame(matrix(runif(nrow(d) * 9), nrow(d), dimnames = list(NULL, paste0("v", 1:9)))))
  many <- function(k) as.formula(paste("~ intervals() +", paste(sprintf("steps(v%d, 30)", seq_len(k)), collapse = " + ")))
  # the age scale: a grid from age 40, entries at and after it
  aged <- transform(ep, start = start + age, stop = stop + age)
  aged <- aged[aged$start >= 40, ]
  cases <- list(
    list(Surv(time, event) ~ 1, d, list(~ intervals() + steps(age, 3) + x), c(0, 1, 2, 4), "id"),
    list(Surv(start, stop, event) ~ 1, aged, list(~ intervals() + x), seq(40, 100, 2.5), "num"),
    list(Surv(start, stop, event) ~ 1, aged, list(~ intervals() + x), c(40, 55.3, 71, 100), "num"),
    list(Surv(start, stop, event) ~ 1, ep, list(~ intervals() + x), c(0, 1, 2, 4), "num", 1.7),
    list(Surv(time, status > 0) ~ 1, d, list(~ intervals() + x), c(0, 0.7, 1.9, 4), NULL),
    list(Surv(start, stop, event) ~ 1, ep, list(~ intervals() + x), c(0, 0.5, 1, 2.5, 4), "num"),
    list(Surv(start, stop, event) ~ 1, ep[sample(nrow(ep)), ], list(~ intervals() + steps(age, 2)),
         c(0, 0.7, 1.9, 4), "num"),
    list(Surv(time, event) ~ 1, z, list(~ intervals() + x), 0:4, "id"),
    list(Surv(time, event) ~ 1, w, list(~ intervals() + steps(a, 60) * steps(b, 60) + x), c(0, 1, 2, 4), NULL),
    list(Surv(time, event) ~ 1, wide, list(many(6)), seq(0, 4, 0.2), "id"),
    list(Surv(time, event) ~ 1, wide, list(many(9)), seq(0, 4, 0.1), "id")
  )
  for (k in seq_along(cases)) {
    b <- cases[[k]]
    s <- pch_setup(b[[1]], b[[2]], learners = b[[3]], breaks = b[[4]], id = b[[5]], nfold = 3,
                   censor_at = if (length(b) > 5L) b[[6]])
    expect_identical(pch_tabulate(s, b[[2]])$rows, expanded_rows(s, b[[2]]), label = paste("case", k))
  }
})

test_that("intervals of times on a grid of whole units are found as .bincode() finds them", {
  grids <- list(0:10, c(0, 1, 2, 3, 4.5, 6), seq(0, 5, 0.25), c(0, 0.7, 1.9, 4),
                c(0, 365, 730, 3650), c(0, 2^-20, 1), c(0, 8, 16, 24), 50:100,
                c(40.5, 41, 45, 60), c(30, 30.1, 31), c(0, 2^30 + 1))
  set.seed(45)
  for (b in grids) {
    top <- b[length(b)]
    x <- c(0, b, b * (1 - 2^-50), b * (1 + 2^-50), runif(200, b[1], top), 2^-1074)
    x <- x[x >= b[1] & x <= top]
    expect_identical(tarnwick:::interval_index(x, b), .bincode(x, b, TRUE, TRUE))
  }
})

test_that("factor and steps() codes do not depend on how the data hold the values", {
  d <- sim_pch(200, seed = 46)
  d$g <- factor(sample(c("p", "q", "r"), nrow(d), TRUE))
  d$age[c(2, 9)] <- NA
  setup <- pch_setup(Surv(time, event) ~ 1, d, breaks = c(0, 1, 2, 4),
                     learners = list(~ intervals() + g + steps(age, 3, na = "level") + x))
  ref <- tarnwick:::encode_cells(setup, transform(d, g = as.character(g), x = as.character(x)))
  expect_identical(ref$codes[[2]], findInterval(d$age, setup_cuts(setup, "steps(age, 3, na = \"level\")")) |>
                     replace(c(2, 9), 4L))
  held <- list(
    transform(d, g = factor(g, levels = c("r", "q", "p"))),
    transform(d, g = factor(g, levels = c("z", "p", "q", "r")), x = factor(x, levels = c("yes", "no"))),
    transform(d, g = factor(as.character(g)))
  )
  for (h in held) expect_identical(tarnwick:::encode_cells(setup, h), ref)
  bad <- list(list(transform(d, g = replace(g, 4, NA)), "g has 1 missing value(s), the first in row 4"),
              list(transform(d, g = factor(replace(as.character(g), 5, "s"))), "not in the set-up: s"))
  for (b in bad)
    expect_error(pch_tabulate(setup, b[[1]]), b[[2]], fixed = TRUE, class = "tarnwick_error_data")
})

test_that("numeric ids in order are read as runs: folds and subjects as from ids in any order", {
  rows <- c(2, 1, 3, 1, 2, 1)
  d <- data.frame(id = rep(c(3, 5, 6, 9, 12, 40), rows), start = sequence(rows) - 1,
                  stop = sequence(rows), e = rep(c(0, 1), 5))
  setup <- pch_setup(Surv(start, stop, e) ~ 1, d, learners = list(~ intervals()), breaks = c(0, 3),
                     id = "id", nfold = 4)
  for (ids in list(d$id, rev(d$id), as.integer(d$id), unique(d$id), as.character(d$id))) {
    f <- tarnwick:::data_folds(setup, data.frame(id = ids), counting = TRUE)
    expect_identical(f$fold, pch_folds(ids, 4, 1))
    expect_identical(f$nsubjects, length(unique(ids)))
  }
  err <- tryCatch(tarnwick:::data_folds(setup, d, counting = FALSE), error = identity)
  expect_s3_class(err, "tarnwick_error_data")
  expect_match(conditionMessage(err), "Subject '3' has more than one row (row 2)", fixed = TRUE)
})

test_that("weighted exposure keeps rounding residues of fractional weights inside their group", {
  # the last group ends in interval 3 of 4 with weights 0.1 and 0.2, whose
  # running sum leaves 2.8e-17 after both exits: no row of interval 4
  K <- 4L
  for (slot in list(c(1 * K + 2, 1 * K + 3), c(1 * K + 1, 2 * K + 2, 2 * K + 3))) {
    n <- length(slot)
    w <- c(rep(1, n - 2L), 0.1, 0.2)
    res <- tarnwick:::expand_slots(slot, rep(0.5, n), K, rep(1, K), weights = list(x = w))
    expect_identical(length(res$weighted$x), length(res$interval))
    last <- res$gid == max(res$gid)
    expect_identical(res$interval[last], 1:3)
    expect_equal(res$weighted$x[last], c(0.1 + 0.2, 0.1 * 0.5 + 0.2, 0.2 * 0.5), tolerance = 1e-15)
  }
})

test_that("cells are named by the terms as written, and set-ups stay told apart", {
  d <- sim_pch(300, seed = 31)
  d$bili <- round(exp(rnorm(nrow(d))), 2)
  learners <- list(a = ~ intervals() + steps(bili, 4) + x, b = ~ intervals() + age + x)
  s <- pch_setup(Surv(time, event) ~ 1, d, learners, id = "id", breaks = c(0, 1, 2, 4), nfold = 3)
  tab <- pch_tabulate(s, d)
  expect_identical(names(tab$cells), c("cell", "steps(bili, 4)", "x", "age"))
  # the state stays in the set-up: prediction reuses the cut points
  expect_length(setup_cuts(s, "steps(bili, 4)"), 4L)
  # chunks combine; a set-up with other cut points under the same label is
  # another set-up
  whole <- tw_table_combine(lapply(split(d, seq_len(nrow(d)) %% 2), pch_tabulate, setup = s))
  expect_identical(whole$cells, tab$cells)
  s2 <- pch_setup(Surv(time, event) ~ 1, d[-(1:50), ], learners, id = "id", breaks = c(0, 1, 2, 4),
                  nfold = 3)
  expect_identical(names(pch_tabulate(s2, d)$cells), names(tab$cells))
  expect_false(identical(setup_cuts(s2, "steps(bili, 4)"), setup_cuts(s, "steps(bili, 4)")))
  expect_error(tw_table_combine(list(tab, pch_tabulate(s2, d))), class = "tarnwick_error_chunk")
  # one label, two states (ncuts read from each formula's environment):
  # two variables, told apart by number
  mk <- function(k) { force(k); ~ intervals() + steps(bili, k) }
  s3 <- pch_setup(Surv(time, event) ~ 1, d, list(two = mk(2), three = mk(3)), id = "id",
                  breaks = c(0, 1, 2, 4), nfold = 3)
  expect_identical(names(s3$vars), c("steps(bili, k)", "steps(bili, k) (2)"))
  expect_identical(lengths(lapply(s3$vars, `[[`, "cuts"), use.names = FALSE), 2:3)
})
