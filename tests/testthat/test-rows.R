# The R interface: raw data to person-period rows, column naming, argument
# errors, and the scaling and labelling around the native routines.

# Person-period rows the slow, obvious way: walk every subject through every
# interval it reaches, then add up by group and interval.
slow_person_period <- function(time, status, breaks, group, weights, J) {
  rows <- list()
  for (s in seq_along(time)) {
    q_end <- max(1L, sum(breaks[-1] < time[s]) + 1L)
    for (q in seq_len(q_end)) {
      ends <- q == q_end
      rows[[length(rows) + 1L]] <- data.frame(
        group = group[s], interval = q,
        exposure = weights[s] * ((if (ends) time[s] else breaks[q + 1]) - breaks[q]),
        t(setNames((status[s] == seq_len(J) & ends) * weights[s], paste0("event_", seq_len(J)))),
        n_end = ends * weights[s])
    }
  }
  rows <- do.call(rbind, rows)
  agg <- aggregate(rows[-(1:2)], rows[c("interval", "group")], sum)
  agg <- agg[order(agg$group, agg$interval), c("group", "interval", names(rows)[-(1:2)])]
  agg <- agg[rowSums(agg[-(1:2)] != 0) > 0, ]
  rownames(agg) <- NULL
  agg
}

test_that("person_period matches a slow computation, grouped and individual", {
  set.seed(3)
  n <- 40
  breaks <- c(0, 0.5, 1.25, 2, 3.5)
  time <- c(0, 0.5, 1.25, 3.5, round(runif(n - 4, 0, 3.5), 2))  # zero and on breaks
  status <- sample(0:2, n, replace = TRUE)
  w <- sample(c(0.5, 1, 2), n, replace = TRUE)
  grp <- sample(c("b", "a", "c"), n, replace = TRUE)
  got <- person_period(time, status, breaks, group = list(group = grp), weights = w)
  want <- slow_person_period(time, status, breaks, grp, w, 2)
  expect_equal(got[c("group", "interval", "exposure", "event_1", "event_2", "n_end")], want)
  expect_identical(got$tstart, breaks[got$interval])
  expect_identical(got$tstop, breaks[got$interval + 1])

  ind <- person_period(time, status, breaks, causes = c("relapse", "death"))
  want <- slow_person_period(time, status, breaks, seq_len(n), rep(1, n), 2)
  expect_identical(names(ind), c("id", "interval", "tstart", "tstop", "exposure",
                                 "event_relapse", "event_death", "n_end"))
  expect_equal(unname(as.matrix(ind[c("id", "interval", "exposure", "event_relapse",
                                      "event_death", "n_end")])),
               unname(as.matrix(want)))
  # totals are kept: exposure is the follow-up, every event is counted once
  expect_equal(sum(ind$exposure), sum(time))
  expect_identical(colSums(ind[c("event_relapse", "event_death")]),
                   c(event_relapse = sum(status == 1), event_death = sum(status == 2)) * 1)
})

test_that("person_period handles follow-up without events and empty input", {
  pp <- person_period(c(1, 0.5), c(0, 0), c(0, 1, 2))
  expect_identical(names(pp), c("id", "interval", "tstart", "tstop", "exposure", "n_end"))
  expect_identical(pp$exposure, c(1, 0.5))
  empty <- person_period(numeric(0), integer(0), c(0, 1), causes = c("a", "b"))
  expect_identical(nrow(empty), 0L)
  expect_identical(names(empty)[6:7], c("event_a", "event_b"))
})

test_that("person_period groups by several variables, in sorted order", {
  pp <- person_period(c(1, 2, 1.5, 0.5), c(1, 0, 1, 1), breaks = c(0, 1, 2),
                      group = data.frame(sex = c("m", "f", "m", "f"), arm = c(2, 1, 2, 2)))
  expect_identical(unique(pp[c("sex", "arm")]),
                   data.frame(sex = c("f", "f", "m"), arm = c(1, 2, 2), row.names = c(1L, 3L, 4L)))
  expect_identical(pp$event_1[pp$sex == "m"], c(1, 1))
})

test_that("design columns are named after variable, cut point and level, and mean what they say", {
  age <- c(40, 52.123, 61, 70, 45, 58, NA, 66)
  sex <- factor(c("f", "m", "f", "m", "m", "f", "m", "x"))
  a <- design_numeric(age, ncuts = 2, na = "column")
  s <- design_factor(sex, drop = "x")
  expect_identical(a$names, c(paste0("age>=", signif(a$cutpoints, 4)), "age=NA"))
  expect_identical(s$names, c("sex=f", "sex=m"))
  ia <- design_interactions(a, s)
  X <- as.matrix(design_matrix(a, s, ia))
  for (nm in colnames(X)) {
    terms <- strsplit(nm, ":", fixed = TRUE)[[1]]
    want <- Reduce(`*`, lapply(terms, function(t) {
      if (t == "age=NA") is.na(age)
      else if (grepl(">=", t)) (age >= a$cutpoints[match(t, a$names)]) %in% TRUE
      else sex == sub("sex=", "", t)
    }))
    expect_identical(unname(X[, nm]), as.numeric(want), label = nm)
  }
  expect_identical(ncol(X), length(a$names) + 2L + length(ia$names))
  # encoding the same data again gives the same columns; new data uses the old cuts
  expect_identical(design_encode(ia, list(age, sex))$idxs, ia$idxs)
  expect_identical(design_encode(a, c(100, 0, NA))$idxs,
                   c(rep(list(1L), length(a$cutpoints)), list(3L)))
  expect_identical(design_encode(s, c("m", "x"))$idxs, list(integer(0), 1L))
  # empty columns are dropped from the matrix unless asked to keep them
  e <- design_factor(factor(c("a", "a"), levels = c("a", "b")), name = "e")
  expect_identical(colnames(design_matrix(e)), "e=a")
  expect_identical(dim(design_matrix(e, drop_empty = FALSE)), c(2L, 2L))
  # column sets may be named (the names are not used); only other named arguments are refused
  expect_identical(design_matrix(age = a, sex = s, drop_empty = FALSE),
                   design_matrix(a, s, drop_empty = FALSE))
  expect_identical(design_interactions(age = a, s), ia)
  expect_identical(design_frame(age = a, sex = s), design_frame(a, s))
  expect_identical(index_intersect(c(1L, 3L, 5L), c(3L, 5L), c(5L, 7L)), 5L)
  expect_identical(index_intersect(list(c(1L, 3L), c(3L, 4L))), 3L)
})

test_that("cross-validated deviance is the Poisson deviance by fold, with names and a total", {
  set.seed(5)
  n <- 300
  exposure <- runif(n, 0.1, 2)
  event <- rbinom(n, 1, 0.3)
  fold <- sample(rep_len(1:4, n))
  eta <- data.frame(a = rnorm(n, -1, 0.3), b = rnorm(n, -0.5, 0.3))
  dev <- cv_deviance(eta, exposure, event, fold)
  expect_identical(dimnames(dev), list(c(paste0("fold", 1:4), "total"), c("a", "b")))
  mu <- exp(eta$b) * exposure
  want <- tapply(poisson()$dev.resids(event, mu, 1), fold, sum)
  expect_equal(unname(dev[1:4, "b"]), as.vector(want), tolerance = 1e-12)
  expect_equal(dev["total", ], colSums(dev[1:4, ]))
  expect_identical(cv_deviance(as.matrix(eta), exposure, event, fold), dev)
  hz <- data.frame(b = exp(eta$b), a = exp(eta$a))
  dh <- cv_deviance_hazard(hz, c("a", "b"), exposure, event, fold)
  expect_equal(dh, dev, tolerance = 1e-12)
})

test_that("predictions line up with the rows and add up to one", {
  haz <- cbind(relapse = c(0.1, 0.2, 0.3, 0.1), death = c(0.05, 0.1, 0.2, 0.4))
  id <- c("x", "x", "y", "y")
  p <- pch_predict(haz, dt = c(1, 2, 1, 1), id = id)
  expect_identical(names(p), c("id", "survival", "cif_relapse", "cif_death"))
  expect_identical(p$id, id)
  expect_equal(p$survival + p$cif_relapse + p$cif_death, rep(1, 4), tolerance = 1e-14)
  expect_identical(p$survival[3], exp(-0.5))  # "y" starts afresh
  expect_identical(pch_cif(haz, c(1, 2, 1, 1), id, cause = "death"), p$cif_death)
  # ids that differ only after the decimal point are different subjects
  expect_identical(pch_survival(haz, rep(1, 4), c(1.1, 1.2, 1.2, 1.2))[2], exp(-0.30000000000000004))
  na_haz <- haz; na_haz[2, 1] <- NA
  expect_identical(is.na(pch_survival(na_haz, rep(1, 4), id)), c(FALSE, TRUE, FALSE, FALSE))
  expect_false(anyNA(pch_survival(na_haz, rep(1, 4), id, nonfinite = "zero")))
})

# ---- the frictions met by a new user, one test each ------------------------

test_that("the library's words become the user's: argument names, rows and columns kept", {
  ex <- c(1, 1, 1)
  # the same mistake is worded the same way by the three prediction functions
  haz <- cbind(a = c(0.1, 0.2), b = c(0.1, 0.3))
  msgs <- vapply(list(quote(pch_predict(haz, 1, c(1, 1, 1))), quote(pch_survival(haz, 1, c(1, 1, 1))),
                      quote(pch_cif(haz, 1, c(1, 1, 1)))),
                 function(cl) conditionMessage(tryCatch(eval(cl), error = identity)), "")
  expect_identical(unique(msgs), "'id' must have the same length as the rows of 'hazard' (2), not 3.")
  expect_error(cv_deviance(matrix(0, 3, 1), ex, c(0, 1), c(1, 1, 2)), "'event' must have the same length as 'exposure'",
               fixed = TRUE, class = "tarnwick_error_argument")
  expect_error(cv_deviance(matrix(0, 3, 1), ex, c(0, 1, 1), c(1, 1, 3), nfold = 2), "'nfold' must be at least 3",
               fixed = TRUE, class = "tarnwick_error_argument")
  expect_error(cv_deviance_hazard(data.frame(h = ex), "h", ex, c(0, 2, 1), c(1, 1, 2)),
               "'event' must be between 0 and 1", fixed = TRUE)
  expect_error(pch_cif(haz, 1, 1:2, cause = 3), "a number from 1 to 2); found \"3\"", fixed = TRUE)
  # an error found inside the native pass: classed, in the user's words, row and column kept
  err <- tryCatch(pch_cif(cbind(a = c(0.1, 0.1, 0.1), b = c(0.1, 0.2, -1)), 1, c(1, 1, 2)),
                  error = identity)
  expect_s3_class(err, c("tarnwick_error_data", "tarnwick_error"))
  expect_identical(conditionMessage(err), "'hazard' must be >= 0 at row 3, col 2.")
  expect_identical(c(err$row, err$col), c(3, 2))
  expect_identical(err$native, "hazards must be >= 0 at row 3, col 2.")
  expect_identical(conditionCall(err)[[1]], quote(pch_cif))
  # tw_native() rewrites only whole names and leaves other errors alone
  expect_identical(native_message("tij must be finite; delta must be 0/1; tij2", c(tij = "exposure", delta = "event")),
                   "'exposure' must be finite; 'event' must be 0/1; tij2")
  expect_error(tw_native(stop("plain")), "plain", class = "simpleError")
})

test_that("values are checked, not truncated or reinterpreted", {
  haz <- cbind(a = c(0.1, 0.2), b = c(0.1, 0.3))
  cases <- list(
    quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 1), c(1, 1.9))),
    quote(pch_cif(haz, 1, c(1, 1), cause = 1.7)),
    quote(person_period(1, 0, c(0, 2), censor_at_last_break = NA)),
    quote(design_matrix(design_numeric(1:3, 1), drop_empty = NA)),
    quote(design_numeric(1:3, ncuts = NA)),
    quote(person_period(1, 1.5, c(0, 2))),
    quote(index_intersect(c(3L, 1L, 2L), 1:3)),
    quote(index_intersect(c(1, 1, 2), 1:3))
  )
  for (cs in cases) expect_error(eval(cs), class = "tarnwick_error_argument", label = deparse(cs))
  # a factor fold is read by its levels, not refused with "'max' not meaningful"
  set.seed(8)
  ex <- runif(30); ev <- rbinom(30, 1, 0.4); fo <- rep(1:3, 10)
  eta <- cbind(m = rnorm(30))
  f <- factor(c("a", "b", "c"))[fo]
  d <- cv_deviance(eta, ex, ev, f)
  expect_identical(rownames(d), c("a", "b", "c", "total"))
  expect_identical(unname(d), unname(cv_deviance(eta, ex, ev, fo)))
  # index columns: the intersection is right once they are sorted
  expect_identical(index_intersect(c(1, 4, 9), c(4L, 9L)), c(4L, 9L))
  # dt of length 1 serves every row
  expect_identical(pch_survival(haz, 0.5, 1:2), pch_survival(haz, c(0.5, 0.5), 1:2))
})

test_that("person_period takes survival's conventions: Surv objects, factor and logical status", {
  library(survival)
  time <- c(0.5, 2.5, 3, 1.2, 0, 2)
  code <- c(0, 1, 2, 1, 2, 0)
  b <- c(0, 1, 2, 3)
  want <- person_period(time, code, b, causes = c("relapse", "death"))
  ev <- factor(c("censored", "relapse", "death")[code + 1], levels = c("censored", "relapse", "death"))
  expect_identical(person_period(time, ev, b), want)
  expect_identical(person_period(Surv(time, ev), breaks = b), want)
  one <- person_period(time, as.numeric(code > 0), b)
  expect_identical(person_period(time, code > 0, b), one)
  expect_identical(person_period(Surv(time, code > 0), breaks = b), one)
  expect_identical(person_period(Surv(time, (code > 0) + 1), breaks = b), one)  # 1/2 coding
  expect_error(person_period(Surv(c(0, 1), c(1, 2), c(1, 0)), breaks = b),
               "not of type \"counting\"", class = "tarnwick_error_argument")
  # row names are the plain 1..n, kept compact
  expect_lt(.row_names_info(want), 0L)
})

test_that("follow-up beyond the last break is an error, or censored there when asked", {
  b <- c(0, 1, 2)
  expect_error(person_period(c(1, 3), c(1, 1), b), "censor_at_last_break = TRUE",
               class = "tarnwick_error_data")
  got <- person_period(c(1, 3, 2, Inf), c(1, 1, 1, 2), b, causes = 2, censor_at_last_break = TRUE)
  expect_identical(got, person_period(c(1, 2, 2, 2), c(1, 0, 1, 0), b, causes = 2))
})

test_that("missing covariates are an error or a column of their own, never the reference", {
  x <- c(1, NA, 3, 4, NaN, 6)
  expect_error(design_numeric(x), "2 missing value(s), the first at position 2", fixed = TRUE,
               class = "tarnwick_error_argument")
  a <- design_numeric(x, ncuts = 1, na = "column")
  expect_identical(a$names, c("x>=3", "x=NA"))
  expect_identical(a$idxs, list(c(3L, 4L, 6L), c(2L, 5L)))
  f <- design_factor(c("u", NA, "v"), name = "f", drop = "u", na = "column")
  expect_identical(f$names, c("f=v", "f=NA"))
  expect_identical(f$idxs, list(3L, 2L))
  # the column exists without missing values too, so new data encode the same way
  g <- design_factor(c("u", "v"), name = "g", na = "column")
  expect_identical(g$names, c("g=u", "g=v", "g=NA"))
  expect_identical(design_encode(g, c(NA, "v"))$idxs, list(integer(0), 2L, 1L))
  expect_identical(colnames(design_matrix(g)), c("g=u", "g=v"))
  expect_error(design_encode(design_factor(c("u", "v")), c("u", NA)), class = "tarnwick_error_data")
})

test_that("ids that come back after another id are refused unless asked for", {
  haz <- matrix(c(0.1, 0.2, 0.3, 0.4), ncol = 1)
  ids <- list(c(1, 2, 1, 2), c("a", "b", "b", "a"), factor(c("x", "y", "x", "x")), c(5L, 6L, 5L, 5L))
  for (k in seq_along(ids)) {
    id <- ids[[k]]
    err <- tryCatch(pch_predict(haz, 1, id), error = identity)
    expect_s3_class(err, "tarnwick_error_data")
    expect_identical(err$row, c(3L, 4L, 3L, 3L)[k])
    runs <- cumsum(c(TRUE, id[-1] != id[-4]))
    expect_identical(pch_survival(haz, 1, id, reused_ids = "new_subject"), pch_survival(haz, 1, runs))
  }
  # sorted or merely grouped ids are fine
  expect_silent(pch_survival(haz, 1, c(3L, 3L, 1L, 1L)))
  expect_silent(pch_survival(haz, 1, c("b", "b", "a", "c")))
})

test_that("person_period: grouped data with unit weights, factors and missing group values", {
  set.seed(11)
  n <- 60
  breaks <- c(0, 1, 2, 4)
  time <- round(runif(n, 0, 4), 1)
  status <- sample(0:3, n, replace = TRUE)
  grp <- factor(sample(c("p", "q", NA), n, replace = TRUE), levels = c("q", "p"))
  got <- person_period(time, status, breaks, group = grp)
  key <- ifelse(is.na(grp), 3L, as.integer(grp))
  want <- slow_person_period(time, status, breaks, key, rep(1, n), 3)
  expect_equal(got[c("interval", "exposure", "event_1", "event_2", "event_3", "n_end")],
               want[c("interval", "exposure", "event_1", "event_2", "event_3", "n_end")])
  expect_identical(got$group, factor(c("q", "p", NA), levels = c("q", "p"))[want$group])
  # weight 0 leaves no row and no event
  z <- person_period(c(1, 2), c(2, 1), breaks, weights = c(0, 1))
  expect_identical(z$id, c(2L, 2L))
  expect_identical(z$event_2, c(0, 0))
})

test_that("grouping codes: integers with and without NA and logicals group in sort order", {
  time <- c(1, 2, 0.5, 1.5, 2, 0.2)
  status <- c(1, 0, 1, 1, 0, 1)
  g_int <- c(7L, NA, 7L, -3L, NA, 1000000L)
  ref <- person_period(time, status, c(0, 1, 2), group = list(g = factor(g_int, levels = c(-3L, 7L, 1000000L))))
  for (g in list(g_int, c(7L, 2000000L, 7L, -3L, 2000000L, 1000000L), as.numeric(g_int))) {
    got <- person_period(time, status, c(0, 1, 2), group = list(g = g))
    expect_identical(got[-1], ref[-1])
  }
  expect_identical(person_period(time, status, c(0, 1, 2), group = list(l = time > 1))$l,
                   c(FALSE, TRUE, TRUE))
})

test_that("ncuts beyond the count of finite values gives the same columns as that count", {
  set.seed(8)
  xs <- list(c(3, 1, 2, 2, 5, 5, 5, 9), round(rnorm(200), 1), c(rep(1, 50), 2, rep(3, 49)),
             c(NA, 4, 4, 1))
  for (x in xs) {
    K <- sum(!is.na(x))
    at_K <- design_numeric(x, ncuts = K, name = "x", na = "column")
    # every distinct value above the minimum is then a cut point
    expect_identical(at_K$cutpoints, sort(unique(x[!is.na(x)]))[-1L])
    for (nc in c(K + 1L, 10L * K, .Machine$integer.max))
      expect_identical(design_numeric(x, ncuts = nc, name = "x", na = "column"), at_K)
  }
  # no cut point: no columns, and no names
  none <- design_numeric(rep(2, 5), ncuts = 3, name = "x")
  expect_identical(none$names, character())
  expect_length(none$idxs, 0L)
})

test_that("columns and rows that cannot be had are refused before they are made", {
  old <- options(tarnwick.memory_limit = 1e6)
  on.exit(options(old))
  x <- seq_len(2000) + 0.5
  # nested steps at every value: 1999 + 1998 + ... + 1 entries
  err <- expect_error(design_numeric(x, ncuts = 2000), class = "tarnwick_error_argument")
  expect_match(conditionMessage(err),
               "would need 7.76 MB \\(1.999e\\+06 column entries for 1999 cut points\\), more than the 977 kB")
  expect_match(conditionMessage(err), "use fewer cut points \\('ncuts'\\)")
  expect_identical(err$arg, "'ncuts'")
  expect_length(design_numeric(x, ncuts = 10)$idxs, 10L)
  err <- expect_error(person_period(rep(1e4, 100), rep(0, 100), breaks = 0:1e4),
                      class = "tarnwick_error_argument")
  expect_match(conditionMessage(err), "1e\\+06 person-period rows")
})

test_that("cross-validated deviances of no rows are refused", {
  expect_error(cv_deviance(matrix(0, 0, 1), numeric(), numeric(), integer()),
               "'exposure' must hold at least one row", class = "tarnwick_error_argument")
  expect_error(cv_deviance_hazard(data.frame(h = numeric()), "h", numeric(), numeric(), integer()),
               "at least one row", class = "tarnwick_error_argument")
})
