library(survival)

rel_err <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# The individual person-period rows of counting-process data on the set-up's
# grid, each with its table row (cell, interval) and the exposure-weighted
# mean of every numeric covariate over that table row: the data on which
# the tabulated fit must equal glm.
row_mean_rows <- function(d, setup, covs) {
  d$row <- seq_len(nrow(d))
  d$ev <- d$status > 0
  pp <- survSplit(Surv(start, time, ev) ~ row + status, d, cut = setup$breaks[-1L],
                  episode = "interval")
  pp$status <- pp$status * pp$ev
  pp$exposure <- pp$time - pp$start
  pp <- pp[pp$exposure > 0, ]
  key <- paste(tarnwick:::encode_cells(setup, d)$key[pp$row], pp$interval)
  for (v in covs) {
    x <- d[[v]][pp$row]
    pp[[v]] <- ave(x * pp$exposure, key, FUN = sum) / ave(pp$exposure, key, FUN = sum)
  }
  pp$x <- d$x[pp$row]
  pp
}

# A numeric term as the set-up keeps it (spline knots fixed), on values.
term_values <- function(setup, label, frame) {
  v <- Filter(function(v) identical(v$label, label) && inherits(v, "tw_term_numeric"), setup$vars)[[1L]]
  as.matrix(eval(v$expr, frame, v$env))
}

test_that("numeric terms fitted on the table equal glm on individual rows at the row means", {
  d <- sim_numeric(1500, seed = 11, split = TRUE)
  breaks <- c(0, 1, 2.5, 4, 6, 10)
  learners <- list(
    a = ~ intervals() + log(age) + splines::ns(bmi, 3) + x + x:age + intervals():log(age),
    b = ~ splines::ns(.time, 2) + age + age:.time + intervals():x)
  setup <- pch_setup(Surv(start, time, event) ~ 1, d, learners = learners, id = "id",
                     breaks = breaks, bins = list(age = 2.5), nfold = 5)
  fit_a <- pch_fit(setup, d, learners = "a", cv = FALSE)
  fit_b <- pch_fit(setup, d, learners = "b", cv = FALSE)
  pp <- row_mean_rows(d, setup, c("age", "bmi"))
  K <- length(breaks) - 1L
  mid <- ((breaks[-1] + breaks[-(K + 1)]) / 2)[pp$interval]
  iv <- outer(pp$interval, seq_len(K), "==") + 0
  yes <- as.numeric(pp$x == "yes")
  # as model.matrix() codes them: x:age without age is a slope of age for
  # each level of x; intervals():x with neither margin is every interval
  # for each level of x (aliased with the intercept and the time spline)
  Xa <- cbind(iv, log(pp$age), term_values(setup, "splines::ns(bmi, 3)", pp), yes,
              (1 - yes) * pp$age, yes * pp$age, iv[, -1] * log(pp$age))
  Xb <- cbind(1, term_values(setup, "splines::ns(.time, 2)", list(.time = mid)), pp$age,
              pp$age * mid, iv * (1 - yes), iv * yes)
  ctl <- glm.control(epsilon = 1e-13, maxit = 60)
  for (j in 1:2) {
    y <- as.numeric(pp$status == j)
    ga <- glm.fit(Xa, y, offset = log(pp$exposure), family = poisson(), control = ctl)
    # to the convergence of the fits (an estimate near 0 makes the relative
    # difference of the coefficients the larger one)
    expect_lt(rel_err(unname(fit_a$models[[j]]$coefficients), ga$coefficients), 1e-6)
    expect_lt(rel_err(exp(drop(Xa %*% fit_a$models[[j]]$coefficients)), ga$fitted.values / pp$exposure),
              1e-6)
    # glm's covariance is that of the weights of its last iteration
    expect_lt(rel_err(sqrt(diag(fit_a$models[[j]]$vcov)), sqrt(diag(chol2inv(ga$qr$qr)))), 1e-4)
    # aliased columns: the columns estimated span the design, and give
    # glm's fitted rates
    b <- fit_b$models[[j]]$coefficients
    est <- !is.na(b)
    expect_identical(qr(Xb[, est])$rank, qr(Xb)$rank)
    expect_identical(sum(est), qr(Xb)$rank)
    gb <- glm.fit(Xb[, est], y, offset = log(pp$exposure), family = poisson(), control = ctl)
    expect_lt(rel_err(exp(drop(Xb[, est] %*% b[est])), gb$fitted.values / pp$exposure), 1e-8)
  }
  # the spline's knots are quantiles over subjects (their first rows), kept
  # for prediction: a person predicted alone gets what it gets among others
  first <- d[!duplicated(d$id), ]
  ns_bmi <- Filter(function(v) identical(v$label, "splines::ns(bmi, 3)"), setup$vars)[[1]]$expr
  expect_equal(unname(eval(ns_bmi$knots)), unname(quantile(first$bmi, c(1, 2) / 3)), tolerance = 1e-12)
  nd <- data.frame(id = 1:3, age = c(45, 60, 75), bmi = c(20, 27, 35), x = factor(c("no", "yes", "no")))
  expect_identical(predict(fit_a, nd[2, ], times = c(2, 7))$cif_a,
                   predict(fit_a, nd, times = c(2, 7))$cif_a[3:4])
  # tables of chunks of subjects add up, exposure-weighted sums included
  tab <- pch_tabulate(setup, d)
  parts <- split(d, d$id %% 3)
  whole <- tw_table_combine(lapply(parts, pch_tabulate, setup = setup))
  expect_setequal(names(tab$rows), c("fold", "cell", "interval", "exposure", "event_a", "event_b",
                                     "xsum_age", "xsum_bmi"))
  for (v in names(tab$rows)) expect_lt(rel_err(whole$rows[[v]], tab$rows[[v]]), 1e-12)
})

test_that("the binning error of a log-linear effect is small at the default bins of any size", {
  # the default bins grow with the fourth root of the subjects, from 10 to 50
  expect_identical(vapply(c(1e2, 1e3, 1e4, 1e5, 1e6, 1e8), tarnwick:::default_bins, 1L),
                   c(10L, 10L, 16L, 28L, 50L, 50L))
  d <- sim_numeric(6000, seed = 12)
  d$ev <- d$status > 0
  pp <- survSplit(Surv(time, ev) ~ age + bmi + status, d, cut = c(2, 4, 6, 8), episode = "interval")
  g <- glm(I(ev & status == 1) ~ 0 + factor(interval) + age + bmi, poisson, pp,
           offset = log(time - tstart))
  hr <- function(b, v, unit) exp(unit * b[[v]])
  # the default for 6000 subjects (14 bins) and the fewest it ever takes
  for (bins in list(NULL, 10L)) {
    setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + age + bmi),
                       id = "id", breaks = c(0, 2, 4, 6, 8, 10), bins = bins)
    expect_length(setup$vars$age$edges, if (is.null(bins)) 13L else 9L)
    fit <- pch_fit(setup, d)
    # rate ratios per 10 years of age and per standard deviation of bmi
    # within 0.5 % of the fit on raw values
    expect_lt(abs(hr(coef(fit, cause = "a"), "age", 10) / hr(coef(g), "age", 10) - 1), 0.005)
    expect_lt(abs(hr(coef(fit, cause = "a"), "bmi", 4) / hr(coef(g), "bmi", 4) - 1), 0.005)
  }
})

test_that("prediction evaluates numeric terms at each person's own value", {
  d <- sim_numeric(800, seed = 13)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + log(age) + x),
                     id = "id", breaks = c(0, 3, 6, 10))
  fit <- pch_fit(setup, d)
  nd <- data.frame(id = 1:3, age = c(50, 50.01, 71), x = factor(c("no", "no", "yes"), c("no", "yes")))
  p <- predict(fit, nd, times = c(1, 4, 8), type = "hazard")
  for (j in c("a", "b")) {
    b <- coef(fit, cause = j)
    q <- findInterval(p$time, c(0, 3, 6), left.open = TRUE)
    eta <- b[q] + b[["log(age)"]] * log(nd$age[p$id]) + b[["x=yes"]] * (nd$x[p$id] == "yes")
    expect_lt(rel_err(p[[paste0("hazard_", j)]], exp(eta)), 1e-12)
  }
  # two people in one bin differ
  expect_false(p$hazard_a[1] == p$hazard_a[4])
  # risks and survival add to one, and survival never rises
  pc <- predict(fit, nd, times = seq(0.5, 10, by = 0.5))
  expect_lt(max(abs(pc$survival + pc$cif_a + pc$cif_b - 1)), 1e-12)
  expect_true(all(tapply(pc$survival, pc$id, function(s) all(diff(s) <= 0))))
})

test_that("numeric terms refuse what they cannot use, in the user's words", {
  d <- sim_numeric(300, seed = 14)
  f <- Surv(time, event) ~ 1
  s <- pch_setup(f, d, learners = list(~ intervals() + log(age)), id = "id", breaks = c(0, 5, 10))
  fit <- pch_fit(s, d)
  bad <- d[1:2, ]
  bad$age <- c(-1, 50)
  miss <- d[1:2, ]
  miss$age[2] <- NA
  nm <- d$age
  d_na <- d
  d_na$bmi[5] <- NA
  cases <- list(
    list(quote(predict(fit, bad, times = 1)), "data", "log\\(age\\) is not finite \\(NaN\\) at age = -1"),
    list(quote(predict(fit, miss, times = 1)), "data", "missing or infinite value.*row 2"),
    list(quote(predict(fit, d[1:2, c("id", "time")], times = 1)), "data", "no column 'age'"),
    list(quote(pch_setup(f, d_na, list(~ intervals() + bmi), breaks = c(0, 10))), "data",
         "bmi has 1 missing or infinite value"),
    list(quote(summary(fit, per = c(bmi = 10))), "argument", "'per' must give positive units"),
    list(quote(pch_effect(fit, "bmi")), "argument", "'term' must name a covariate")
  )
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, paste0("tarnwick_error_", cs[[2]]))
    expect_match(conditionMessage(e), cs[[3]])
    # the user's call, not one of the package's helpers
    expect_identical(sub("\\..*", "", deparse(conditionCall(e)[[1]])), deparse(cs[[1]][[1]]))
  }
})

test_that("a covariate path follows a numeric covariate that changes", {
  d <- sim_numeric(1500, seed = 15, split = TRUE)
  setup <- pch_setup(Surv(start, time, event) ~ 1, d, learners = list(~ intervals() + bmi + age),
                     id = "id", breaks = c(0, 2, 4, 6, 10))
  fit <- pch_fit(setup, d)
  path <- data.frame(id = c(1, 1, 2), start = c(0, 3, 0), bmi = c(25, 25, 25), age = 60)
  p <- predict(fit, path, times = c(2, 5, 8))
  # a path without change is the person of one row
  expect_equal(p$cif_a[p$id == 1], p$cif_a[p$id == 2], tolerance = 1e-14)
  path$bmi[2] <- 35
  q <- predict(fit, path, times = c(2, 5, 8))
  expect_identical(q$cif_a[1], p$cif_a[1])
  expect_true(all(q$cif_a[2:3] > p$cif_a[2:3]))
})

test_that("exposure-weighted sums of the table equal those of the individual rows", {
  # proposed (fractional) breaks, many groups, a covariate of both signs
  for (seed in 1:2) {
    d <- sim_numeric(10000, seed = 40 + seed)
    d$bmi <- d$bmi - 27
    setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + age + bmi + x),
                       id = "id")
    tab <- pch_tabulate(setup, d)
    pp <- person_period(d$time, d$status, setup$breaks)
    enc <- tarnwick:::encode_cells(setup, d)
    key <- paste(pch_folds(d$id, 10, 1)[pp$id], enc$key[pp$id], pp$interval)
    at <- match(paste(tab$rows$fold, tab$rows$cell, tab$rows$interval), key)
    expect_false(anyNA(at))
    for (v in c("age", "bmi")) {
      direct <- tapply(pp$exposure * d[[v]][pp$id], key, sum)
      expect_lt(max(abs(tab$rows[[paste0("xsum_", v)]] - direct[key[at]])), 1e-9)
    }
    expect_identical(nrow(tab$rows), length(unique(key[pp$exposure > 0 | pp$event_1 + pp$event_2 > 0])))
  }
})

test_that("covariates of other types keep their type inside numeric terms", {
  d <- sim_numeric(600, seed = 16)
  d$flag <- d$x == "yes"
  d$grp <- ifelse(d$age > 60, "old", "young")
  s <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 5, 10),
                 learners = list(l = ~ intervals() + I(as.numeric(flag) * bmi) + I(age * (grp == "old")),
                                 f = ~ intervals() + flag + grp))
  fit <- pch_fit(s, d, learners = "l")
  expect_true(is.finite(coef(fit, cause = "b")[[3]]))
  nd <- d[1:4, ]
  b <- coef(fit, cause = "a")
  h <- predict(fit, nd, times = 1, type = "hazard")$hazard_a
  expect_equal(h, exp(b[[1]] + b[[3]] * nd$flag * nd$bmi + b[[4]] * nd$age * (nd$grp == "old")),
               tolerance = 1e-12)
})
