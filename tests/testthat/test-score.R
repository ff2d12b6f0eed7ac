# Scoring of predicted risks: IPCW Brier score, null model, IPA, AUC and
# calibration, checked against the definitions written out directly, against
# properties that must hold, and against riskRegression::Score.

# A small cohort with tied times (whole units), both causes, censoring and
# tied risks.
score_fixture <- function(n = 150, seed = 3) {
  set.seed(seed)
  x <- rnorm(n)
  t1 <- rexp(n, 0.15 * exp(x)); t2 <- rexp(n, 0.08); cens <- runif(n, 0, 12)
  time <- ceiling(pmin(t1, t2, cens))
  event <- ifelse(cens < pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
  times <- c(3, 6)
  risk <- round(sapply(times, function(t) 1 - exp(-0.1 * exp(x) * t)), 2)
  list(time = time, event = event, x = x, times = times, risk = risk,
       strata = ifelse(x > 0.3, "hi", "lo"))
}

# The definitions, one subject and one pair at a time. Censoring survival G:
# product over censoring times u <= s of 1 - (censored at u) / (time > u, or
# censored at u).
ref_G <- function(s, time, event) {
  u <- sort(unique(time[event == 0 & time <= s]))
  prod(vapply(u, function(v) 1 - sum(time == v & event == 0) /
                sum(time > v | (time == v & event == 0)), 0))
}
ref_G_before <- function(s, time, event) {
  u <- sort(unique(time[event == 0 & time < s]))
  prod(vapply(u, function(v) 1 - sum(time == v & event == 0) /
                sum(time > v | (time == v & event == 0)), 0))
}
ref_scores <- function(risk, time, event, t, cause) {
  n <- length(time)
  w <- vapply(seq_len(n), function(i) {
    if (time[i] > t) 1 / ref_G(t, time, event)
    else if (event[i] != 0) 1 / ref_G_before(time[i], time, event)
    else 0
  }, 0)
  y <- as.numeric(time <= t & event == cause)
  case <- time <= t & event == cause
  ctrl <- time > t | (time <= t & event != 0 & event != cause)
  num <- 0
  for (i in which(case)) for (j in which(ctrl))
    num <- num + w[i] * w[j] * ((risk[i] > risk[j]) + 0.5 * (risk[i] == risk[j]))
  list(brier = sum(w * (y - risk)^2) / n, auc = num / (sum(w[case]) * sum(w[ctrl])))
}

test_that("Brier score and AUC follow their definitions, with tied times and risks", {
  f <- score_fixture()
  for (cause in 1:2) {
    s <- pch_score(f$risk, time = f$time, event = f$event, times = f$times, cause = cause)
    for (j in seq_along(f$times)) {
      ref <- ref_scores(f$risk[, j], f$time, f$event, f$times[j], cause)
      expect_equal(s$brier[j], ref$brier, tolerance = 1e-12)
      expect_equal(s$auc[j], ref$auc, tolerance = 1e-12)
    }
    # the null model: the Aalen-Johansen incidence of survival::survfit
    aj <- survival::survfit(survival::Surv(f$time, factor(f$event)) ~ 1)
    p0 <- summary(aj, times = f$times)$pstate[, cause + 1L]
    for (j in seq_along(f$times))
      expect_equal(s$brier_null[j],
                   ref_scores(rep(p0[j], length(f$time)), f$time, f$event, f$times[j], cause)$brier,
                   tolerance = 1e-10)
    expect_equal(s$ipa, 1 - s$brier / s$brier_null)
  }
})

test_that("without censoring the scores are the plain mean squared error and Mann-Whitney AUC", {
  f <- score_fixture()
  ev <- ifelse(f$event == 0, 2, f$event)
  t <- 5
  r <- f$risk[, 1]
  s <- pch_score(r, time = f$time, event = ev, times = t, cause = 1)
  y <- f$time <= t & ev == 1
  expect_equal(s$brier, mean((y - r)^2))
  expect_equal(s$brier_null, mean((y - mean(y))^2))
  mw <- mean(outer(r[y], r[!y], ">") + 0.5 * outer(r[y], r[!y], "=="))
  expect_equal(s$auc, mw)
  expect_identical(c(s$cases, s$controls, s$censored), c(sum(y), sum(!y), 0L))
})

test_that("the event may be coded by numbers, a factor or a logical, and models come as a list", {
  f <- score_fixture()
  a <- pch_score(f$risk, time = f$time, event = f$event, times = f$times, cause = 2)
  fac <- factor(f$event, 0:2, c("censored", "relapse", "death"))
  b <- pch_score(list(m = f$risk, flat = f$risk * 0 + 0.2), time = f$time, event = fac,
                 times = f$times, cause = "death")
  expect_equal(b$brier[b$model == "m"], a$brier)
  expect_equal(b$auc[b$model == "m"], a$auc)
  expect_identical(b$cause, rep("death", 4))
  expect_identical(b$auc[b$model == "flat"], c(0.5, 0.5))
  # a single cause: TRUE is the event
  l <- pch_score(f$risk, time = f$time, event = f$event == 1, times = f$times)
  o <- pch_score(f$risk, time = f$time, event = as.integer(f$event == 1), times = f$times)
  expect_equal(l$brier, o$brier)
  expect_equal(l$auc, o$auc)
})

test_that("with censoring by strata, each stratum is weighted by its own Kaplan-Meier", {
  f <- score_fixture(n = 300)
  s <- pch_score(f$risk, time = f$time, event = f$event, times = f$times, cause = 1,
                 cens_strata = f$strata)
  parts <- lapply(split(seq_along(f$time), f$strata), function(i)
    pch_score(f$risk[i, ], time = f$time[i], event = f$event[i], times = f$times,
              cause = 1)$brier * length(i))
  expect_equal(s$brier, Reduce(`+`, parts) / length(f$time))
  u <- pch_score(f$risk, time = f$time, event = f$event, times = f$times, cause = 1)
  expect_false(isTRUE(all.equal(s$brier, u$brier)))
})

test_that("calibration groups hold the mean predicted risk and the Aalen-Johansen incidence", {
  f <- score_fixture(n = 400)
  cal <- pch_calibration(f$risk, time = f$time, event = f$event, times = f$times,
                         cause = 1, groups = 4)
  expect_s3_class(cal, "tw_calibration")
  for (j in seq_along(f$times)) {
    d <- cal[cal$time == f$times[j], ]
    expect_identical(sum(d$n), length(f$time))
    cuts <- unique(quantile(f$risk[, j], 0:4 / 4))
    g <- cut(f$risk[, j], cuts, include.lowest = TRUE, right = FALSE)
    expect_equal(d$predicted, as.vector(tapply(f$risk[, j], g, mean)))
    for (k in seq_len(nrow(d))) {
      i <- which(as.integer(g) == k)
      aj <- survival::survfit(survival::Surv(f$time[i], factor(f$event[i], 0:2)) ~ 1)
      expect_equal(d$observed[k], summary(aj, times = f$times[j], extend = TRUE)$pstate[, 2],
                   tolerance = 1e-12)
    }
  }
  user <- pch_calibration(f$risk[, 2], time = f$time, event = f$event, times = 6,
                          breaks = c(0, 0.3, 0.6, 1))
  expect_identical(levels(user$group), c("[0, 0.3)", "[0.3, 0.6)", "[0.6, 1]"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cal), cal)
})

test_that("bad arguments are refused with classed errors naming the argument", {
  f <- score_fixture(n = 20)
  cases <- list(
    list(quote(pch_score(f$risk, time = f$time, event = f$event, times = 3)), "one column per horizon"),
    list(quote(pch_score(f$risk, time = f$time[-1], event = f$event, times = f$times)), "'event'"),
    list(quote(pch_score(f$risk, time = f$time, event = f$event, times = f$times, cause = 3)), "'cause'"),
    list(quote(pch_score(f$risk, time = f$time, event = f$event, times = -1)), "'times'"),
    list(quote(pch_score(f$risk, time = f$time, event = f$event - 1, times = f$times)), "'event'"),
    list(quote(pch_score(f$risk, time = f$time, event = f$event, times = f$times,
                         cens_strata = 1:3)), "'cens_strata'"),
    list(quote(pch_calibration(f$risk, time = f$time, event = f$event, times = f$times,
                               breaks = c(0.5, 0.2))), "'breaks'"),
    list(quote(pch_calibration(f$risk, time = f$time, event = f$event, times = f$times,
                               breaks = c(0.5, 1))), "'breaks'")
  )
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]), class = "tarnwick_error_argument")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE)
  }
  bad <- f$risk
  bad[4, 2] <- 1.5
  expect_error(pch_score(bad, time = f$time, event = f$event, times = f$times),
               "subject 4", class = "tarnwick_error_data")
})

test_that("a fit is scored on the risks its predict() gives, by the fit or held out", {
  fx <- score_pbc_list("data", "setup", "fit")
  d <- fx$data
  times <- c(5, 10)
  p <- predict(fx$fit, d, times = times)
  risk <- matrix(p$cif_death, ncol = 2, byrow = TRUE)
  s <- pch_score(fx$fit, d, times = times, cause = "death")
  m <- pch_score(risk, time = d$years, event = d$cause, times = times, cause = "death")
  expect_equal(s[c("brier", "brier_null", "auc")], m[c("brier", "brier_null", "auc")])
  expect_identical(s$model, rep(fx$fit$chosen[["death"]], 2))
  # held out: fold f is predicted by a model that never saw it, the same as
  # fitting the set-up on the other folds' subjects
  cv <- pch_score(fx$fit, d, times = times, cause = "death", cv = TRUE)
  folds <- attr(cv, "folds")
  fold <- pch_folds(d$id, 4, 1)
  f <- 2
  other <- fit_fold(pch_tabulate(fx$setup, d[fold != f, ]), fold = f,
                    learner = fx$fit$chosen)
  r2 <- matrix(predict(other, d[fold == f, ], times = times)$cif_death, ncol = 2, byrow = TRUE)
  s2 <- pch_score(r2, time = d$years[fold == f], event = d$cause[fold == f],
                  times = times, cause = "death")
  expect_equal(folds$brier[folds$fold == f], s2$brier, tolerance = 1e-8)
  expect_equal(folds$auc[folds$fold == f], s2$auc, tolerance = 1e-8)
  # null model of a held-out fold: Aalen-Johansen on the other folds
  aj <- survival::survfit(survival::Surv(years, cause) ~ 1, data = d[fold != f, ])
  p0 <- summary(aj, times = times)$pstate[, 3]
  s0 <- pch_score(matrix(p0, sum(fold == f), 2, byrow = TRUE), time = d$years[fold == f],
                  event = d$cause[fold == f], times = times, cause = "death")
  expect_equal(folds$brier_null[folds$fold == f], s0$brier, tolerance = 1e-10)
  expect_equal(cv$brier, as.vector(tapply(folds$brier * folds$n, folds$time, sum)) / nrow(d))
  expect_identical(cv$n, c(nrow(d), nrow(d)))
  # held-out folds come from the ids: rows in another order score alike;
  # data other than the fitted data, or a set-up without ids, are refused
  shuffled <- d[rev(seq_len(nrow(d))), ]
  expect_equal(pch_score(fx$fit, shuffled, times = times, cause = "death", cv = TRUE)[, -1],
               cv[, -1], tolerance = 1e-12)
  refused <- list(
    list(quote(pch_score(fx$fit, d[-1, ], times = times, cv = TRUE)), "data",
         "not the data the fit was tabulated from"),
    list(quote(pch_score(fx$fit, transform(d, years = years * 0.99), times = times, cv = TRUE)),
         "data", "not the data"),
    list(quote(pch_score(pch_fit(pch_setup(survival::Surv(years, cause) ~ 1, d, list(~ intervals()),
                                           breaks = fx$setup$breaks), d), d, times = 5, cv = TRUE)),
         "model", "ids"),
    list(quote(pch_score(fx$fit, d, times = times, cv = TRUE, folds = 3)), "argument",
         "Unknown argument: 'folds'")
  )
  for (r in refused) {
    err <- tryCatch(eval(r[[1]]), error = identity)
    expect_s3_class(err, paste0("tarnwick_error_", r[[2]]))
    expect_match(conditionMessage(err), r[[3]])
  }
  # calibration of the held-out risks
  cal <- pch_calibration(fx$fit, d, times = 5, cause = "death", cv = TRUE, groups = 4)
  expect_true(isTRUE(attr(cal, "cv")))
  expect_identical(sum(cal$n), nrow(d))
})

test_that("the null model of every held-out fold is the Aalen-Johansen estimate of the other folds", {
  # read off one table of all subjects; it must equal the other folds' own
  # table to the bit: tied times, a fold holding every subject followed
  # beyond 8, horizons before the first event and at the last time
  set.seed(4)
  n <- 300
  time <- round(rexp(n, 0.2), 1)
  fold <- sample(3, n, TRUE)
  fold[time > 8] <- 3L
  out <- list(time = time, status = sample(0:2, n, TRUE), cause = "a")
  for (times in list(c(0.05, 2, 5, 9, max(time)), 8, 0)) {
    expect_identical(
      tarnwick:::held_out_null(out, times, fold, 1:3),
      lapply(1:3, function(f) tarnwick:::null_risk(tarnwick:::subset_outcome(out, fold != f), times)))
  }
})

test_that("censoring strata of a fit's data come from a formula, column names or a vector", {
  fx <- score_pbc_list("data", "setup", "fit")
  d <- fx$data
  a <- pch_score(fx$fit, d, times = 5, cause = "death", cens_strata = ~ sex)
  b <- pch_score(fx$fit, d, times = 5, cause = "death", cens_strata = "sex")
  v <- pch_score(fx$fit, d, times = 5, cause = "death", cens_strata = d$sex)
  expect_equal(a$brier, b$brier)
  expect_equal(a$brier, v$brier)
  expect_error(pch_score(fx$fit, d, times = 5, cens_strata = "nosuch"), "'cens_strata'",
               class = "tarnwick_error_argument")
  expect_error(pch_score(fx$fit, d, times = 50), "'times'", class = "tarnwick_error_argument")
  expect_error(pch_score(fx$fit, d, times = 5, cause = "relapse"), "'cause'",
               class = "tarnwick_error_argument")
  # delayed entry is not scored; a refit without a fold cannot be cross-validated
  d2 <- d
  d2$entry <- pmin(d2$years / 2, 0.5)
  setup2 <- pch_setup(survival::Surv(entry, years, cause) ~ 1, d2,
                    learners = list(edema = ~ intervals() + edema), breaks = c(0, 5, 13),
                    id = "id")
  fit2 <- fit_fold(pch_tabulate(setup2, d2), fold = 1)
  expect_error(pch_score(fit2, d2, times = 5), "one row per subject",
               class = "tarnwick_error_data")
  expect_error(pch_score(fit_fold(fx$fit, 1), d, times = 5, cv = TRUE), "pch_fit",
               class = "tarnwick_error_model")
})

# The reference: riskRegression::Score with the Kaplan-Meier censoring model,
# on the same predicted risks.
test_that("Brier score and AUC agree with riskRegression::Score on pbc and mgus2", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("prodlim")
  suppressPackageStartupMessages(library(riskRegression))
  # the formula is evaluated where it was written
  Hist <- getExportedValue("prodlim", "Hist")
  Surv <- survival::Surv
  compare <- function(d, risk, times, cause) {
    rr <- riskRegression::Score(list(m = risk), formula = Hist(time, status) ~ 1,
                                data = d, times = times, cause = cause,
                                metrics = c("brier", "auc"), cens.model = "km",
                                null.model = TRUE, se.fit = FALSE)
    s <- pch_score(risk, time = d$time, event = d$status, times = times, cause = cause)
    b <- as.data.frame(rr$Brier$score)
    c(brier = max(abs(b$Brier[b$model == "m"] - s$brier)),
      null = max(abs(b$Brier[b$model == "Null model"] - s$brier_null)),
      auc = max(abs(as.data.frame(rr$AUC$score)$AUC - s$auc)))
  }
  pbc <- survival::pbc[, c("time", "status", "bili", "age")]
  lp <- with(pbc, -9 + 0.8 * log(bili) + 0.03 * age)
  t_pbc <- c(5, 10) * 365.25
  risk_pbc <- sapply(t_pbc, function(t) 1 - exp(-exp(lp) * t))
  m <- survival::mgus2
  mg <- data.frame(time = ifelse(m$pstat == 1, m$ptime, m$futime),
                   status = ifelse(m$pstat == 1, 1, 2 * m$death), age = m$age, hgb = m$hgb)
  mg <- mg[!is.na(mg$hgb), ]
  lp <- with(mg, -7 + 0.05 * age - 0.1 * hgb)
  t_mg <- c(60, 120)
  # rounded: many tied risks
  risk_mg <- round(sapply(t_mg, function(t) 1 - exp(-exp(lp) * t)), 2)
  diffs <- rbind(compare(pbc, risk_pbc, t_pbc, 1), compare(pbc, risk_pbc, t_pbc, 2),
                 compare(mg, risk_mg, t_mg, 1), compare(mg, risk_mg, t_mg, 2))
  expect_lt(max(diffs[, c("brier", "null")]), 1e-6)
  expect_lt(max(diffs[, "auc"]), 1e-4)
  # and on the risks of the package's own fit, scored through the fit
  fx <- score_pbc_list("data", "setup", "fit")
  d <- fx$data
  d$time <- d$years
  d$status <- as.integer(d$cause) - 1L
  for (cause in c("transplant", "death")) {
    risk <- pch_risk(fx$fit, d, c(5, 10), cause = cause)
    s <- pch_score(fx$fit, d, times = c(5, 10), cause = cause)
    rr <- riskRegression::Score(list(m = risk), formula = Hist(time, status) ~ 1, data = d,
                                times = c(5, 10), cause = match(cause, c("transplant", "death")),
                                metrics = c("brier", "auc"), cens.model = "km",
                                null.model = TRUE, se.fit = FALSE)
    b <- as.data.frame(rr$Brier$score)
    expect_lt(max(abs(b$Brier[b$model == "m"] - s$brier)), 1e-6)
    expect_lt(max(abs(as.data.frame(rr$AUC$score)$AUC - s$auc)), 1e-4)
  }
})

test_that("landmark scoring is riskRegression::Score on the landmark data, with the conditional risks", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("prodlim")
  suppressPackageStartupMessages(library(riskRegression))
  Hist <- getExportedValue("prodlim", "Hist")
  Surv <- survival::Surv
  # age as the time scale: delayed entry, a covariate that changes at 70
  set.seed(41)
  n <- 1500
  entry <- runif(n, 50, 75)
  x <- rbinom(n, 1, 0.5)
  h1 <- 0.02 * exp(0.7 * x); h2 <- 0.015
  tt <- entry + rexp(n, h1 + h2)
  cens <- entry + runif(n, 0, 30)
  exit <- pmin(tt, cens, 95)
  status <- ifelse(tt <= pmin(cens, 95), 1 + (runif(n) > h1 / (h1 + h2)), 0)
  d <- data.frame(id = seq_len(n), entry = entry, exit = exit,
                  cause = factor(status, 0:2, c("cens", "cancer", "other")),
                  x = factor(x, 0:1, c("no", "yes")))
  # every subject whose follow-up crosses 70 gets two rows, the older one
  # marked by an age group
  cross <- d$entry < 70 & d$exit > 70
  d1 <- transform(d[cross, ], exit = 70, cause = factor("cens", levels(d$cause)))
  d2 <- transform(d[cross, ], entry = 70)
  rows <- rbind(d[!cross, ], d1, d2)
  rows$old <- factor(ifelse(rows$entry >= 70, "70+", "<70"))
  rows <- rows[order(rows$id, rows$entry), ]
  setup <- pch_setup(Surv(entry, exit, cause) ~ 1, rows, id = "id", nfold = 5,
                     learners = list(m = ~ intervals() + x + old), breaks = seq(50, 95, 5))
  fit <- pch_fit(setup, rows)
  for (s in c(60, 72)) {
    lm <- tarnwick:::landmark_rows(tarnwick:::eval_response(setup$response, rows),
                                   rows$id, s)
    sub <- rows[lm$rows, ]
    expect_true(all(sub$entry <= s & s < sub$exit))
    ld <- data.frame(time = lm$time, status = lm$code)
    for (cause in 1:2) {
      risk <- pch_risk(fit, sub, c(5, 10), cause = cause, start = s)
      ours <- pch_score(fit, rows, times = c(5, 10), cause = cause, start = s)
      rr <- riskRegression::Score(list(m = risk), formula = Hist(time, status) ~ 1, data = ld,
                                  times = c(5, 10), cause = cause, metrics = c("brier", "auc"),
                                  cens.model = "km", null.model = TRUE, se.fit = FALSE)
      b <- as.data.frame(rr$Brier$score)
      expect_lt(max(abs(b$Brier[b$model == "m"] - ours$brier)), 1e-8)
      expect_lt(max(abs(b$Brier[b$model == "Null model"] - ours$brier_null)), 1e-8)
      expect_lt(max(abs(as.data.frame(rr$AUC$score)$AUC - ours$auc)), 1e-8)
    }
  }
  # several landmarks at once, each as on its own; held out too
  both <- pch_score(fit, rows, times = 5, start = c(60, 72))
  expect_identical(both$start, c(60, 72))
  expect_equal(both[2, ], pch_score(fit, rows, times = 5, start = 72)[1, ], ignore_attr = TRUE)
  cvs <- pch_score(fit, rows, times = 5, start = 60, cv = TRUE)
  expect_identical(sort(unique(attr(cvs, "folds")$fold)), 1:5)
  cal <- pch_calibration(fit, rows, times = 10, start = 60, groups = 3)
  expect_identical(sum(cal$n), length(tarnwick:::landmark_rows(
    tarnwick:::eval_response(setup$response, rows), rows$id, 60)$rows))
  expect_error(pch_score(fit, rows, times = 60), "landmark", class = "tarnwick_error_data")
  expect_error(pch_score(fit, rows, times = 30, start = 72), "within the grid",
               class = "tarnwick_error_argument")
})
