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
