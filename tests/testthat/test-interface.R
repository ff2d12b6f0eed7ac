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

test_that("argument mistakes are reported naming the argument", {
  b <- c(0, 1, 2)
  cases <- list(
    list(quote(person_period(1, 0, c(0, 2, 1))), "'breaks' must be strictly increasing"),
    list(quote(person_period(1, 0, c(1, 2))), "'breaks' must start at 0"),
    list(quote(person_period(1, 0, 2)), "'breaks' must be at least two"),
    list(quote(person_period(3, 0, b)), "'time' must not exceed the last break"),
    list(quote(person_period(-1, 0, b)), "'time' must not be negative"),
    list(quote(person_period(NA, 0, b)), "'time' must be a numeric vector"),
    list(quote(person_period(1, 3, b, causes = 2)), "'status' holds a cause number above"),
    list(quote(person_period(1, 1.5, b)), "'status' must hold 0"),
    list(quote(person_period(1:2, 1, b)), "'status' must have the same length"),
    list(quote(person_period(1, 1, b, weights = -1)), "'weights' must be non-negative"),
    list(quote(person_period(1:2, c(1, 1), b, group = list(g = 1))), "'group' must have one row"),
    list(quote(cv_deviance(matrix(0, 2, 1), c(1, 1), c(0, 2), c(1, 1))), "'event' must be 0 or 1"),
    list(quote(pch_cif(matrix(0.1, 1, 1, dimnames = list(NULL, "a")), 1, 1, cause = "b")),
         "'cause' must name one column"),
    list(quote(design_interactions(design_numeric(1:3, 1))), "needs at least 2"),
    list(quote(design_matrix(design_numeric(1:3, 1), design_numeric(1:4, 1))), "same number of rows")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  # messages of the native routines come through unchanged
  expect_error(pch_survival(matrix(-1), 1, 1), "hazards must be >= 0 at row 1, col 1.", fixed = TRUE)
})

test_that("design columns are named after variable, cut point and level, and mean what they say", {
  age <- c(40, 52.123, 61, 70, 45, 58, NA, 66)
  sex <- factor(c("f", "m", "f", "m", "m", "f", "m", "x"))
  a <- design_numeric(age, ncuts = 2)
  s <- design_factor(sex, drop = "x")
  expect_identical(a$names, paste0("age>=", signif(a$cutpoints, 4)))
  expect_identical(s$names, c("sex=f", "sex=m"))
  ia <- design_interactions(a, s)
  X <- as.matrix(design_matrix(a, s, ia))
  for (nm in colnames(X)) {
    terms <- strsplit(nm, ":", fixed = TRUE)[[1]]
    want <- Reduce(`*`, lapply(terms, function(t) {
      if (grepl(">=", t)) (age >= a$cutpoints[match(t, a$names)]) %in% TRUE
      else sex == sub("sex=", "", t)
    }))
    expect_identical(unname(X[, nm]), as.numeric(want), label = nm)
  }
  expect_identical(ncol(X), length(a$names) + 2L + length(ia$names))
  # encoding the same data again gives the same columns; new data uses the old cuts
  expect_identical(design_encode(ia, list(age, sex))$idxs, ia$idxs)
  expect_identical(design_encode(a, c(100, 0))$idxs, rep(list(1L), length(a$cutpoints)))
  expect_identical(design_encode(s, c("m", "q"))$idxs, list(integer(0), 1L))
  # empty columns are dropped from the matrix unless asked to keep them
  e <- design_factor(factor(c("a", "a"), levels = c("a", "b")), name = "e")
  expect_identical(colnames(design_matrix(e)), "e=a")
  expect_identical(dim(design_matrix(e, drop_empty = FALSE)), c(2L, 2L))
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
