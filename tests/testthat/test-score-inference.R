# Standard errors, intervals and differences of the accuracy measures:
# against riskRegression::Score (same risks, Kaplan-Meier censoring), against
# the derivative of the estimators with respect to each subject's weight,
# and on fits scored side by side.

# Competing risks with censoring; `tied = TRUE` rounds the times up to
# whole units (ties among events and censorings) and the risks to 2 digits.
inference_fixture <- function(n = 200, seed = 3, tied = TRUE) {
  set.seed(seed)
  x <- rnorm(n)
  z <- rnorm(n)
  t1 <- rexp(n, 0.15 * exp(x)); t2 <- rexp(n, 0.08 * exp(0.5 * z)); cens <- runif(n, 0, 12)
  time <- pmin(t1, t2, cens)
  if (tied) time <- ceiling(time)
  status <- ifelse(cens < pmin(t1, t2), 0, ifelse(t1 < t2, 1, 2))
  times <- c(3, 6)
  r <- function(lp) sapply(times, function(t) 1 - exp(-0.1 * exp(lp) * t))
  a <- r(x)
  b <- r(0.5 * x + 0.5 * z + rnorm(n, 0, 0.5))
  if (tied) { a <- round(a, 2); b <- round(b, 2) }
  list(data = data.frame(time = time, status = status), times = times,
       risks = list(a = a, b = b), strata = ifelse(x > 0.3, "hi", "lo"))
}

# riskRegression's tables next to ours: differences of every number.
rr_gaps <- function(d, risks, times, cause, auc = TRUE) {
  # the formula is evaluated where it was written
  Hist <- getExportedValue("prodlim", "Hist")
  Surv <- survival::Surv
  rr <- riskRegression::Score(risks, formula = Hist(time, status) ~ 1, data = d,
                              times = times, cause = cause, metrics = c("brier", "auc"),
                              cens.model = "km", se.fit = TRUE, null.model = TRUE)
  s <- pch_score(risks, time = d$time, event = d$status, times = times, cause = cause)
  dif <- attr(s, "differences")
  b <- as.data.frame(rr$Brier$score)
  b <- b[b$model != "Null model", ]
  bc <- as.data.frame(rr$Brier$contrasts)
  bc <- bc[bc$reference != "Null model", ]
  db <- dif[dif$measure == "brier", ]
  gaps <- c(brier = b$Brier - s$brier, brier_se = b$se - s$brier_se,
            brier_lower = b$lower - s$brier_lower, brier_upper = b$upper - s$brier_upper,
            diff = bc$delta.Brier - db$difference, diff_se = bc$se - db$se,
            diff_lower = bc$lower - db$lower, diff_p = bc$p - db$p_value)
  if (auc) {
    a <- as.data.frame(rr$AUC$score)
    ac <- as.data.frame(rr$AUC$contrasts)
    da <- dif[dif$measure == "auc", ]
    gaps <- c(gaps, auc = a$AUC - s$auc, auc_se = a$se - s$auc_se,
              auc_lower = a$lower - s$auc_lower, auc_upper = a$upper - s$auc_upper,
              auc_diff = ac$delta.AUC - da$difference, auc_diff_se = ac$se - da$se,
              auc_diff_p = ac$p - da$p_value)
  }
  gaps
}

test_that("standard errors, intervals and differences agree with riskRegression::Score", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("prodlim")
  # tied times and risks; untied; and on pbc and mgus2 with their own ties
  f <- inference_fixture()
  u <- inference_fixture(tied = FALSE, seed = 8)
  pbc <- survival::pbc[, c("time", "status", "bili", "age")]
  t_pbc <- c(5, 10) * 365.25
  lp <- with(pbc, -9 + 0.8 * log(bili) + 0.03 * age)
  pbc_risks <- list(bili = sapply(t_pbc, function(t) 1 - exp(-exp(lp) * t)),
                    age = round(sapply(t_pbc, function(t) 1 - exp(-exp(-8 + 0.03 * pbc$age) * t)), 2))
  m <- survival::mgus2
  mg <- data.frame(time = ifelse(m$pstat == 1, m$ptime, m$futime),
                   status = ifelse(m$pstat == 1, 1, 2 * m$death), age = m$age, hgb = m$hgb)
  mg <- mg[!is.na(mg$hgb), ]
  t_mg <- c(60, 120)
  mg_risks <- list(age = round(sapply(t_mg, function(t) 1 - exp(-exp(-9 + 0.05 * mg$age) * t)), 2),
                   both = round(sapply(t_mg, function(t)
                     1 - exp(-exp(-7 + 0.05 * mg$age - 0.1 * mg$hgb) * t)), 2))
  gaps <- c(rr_gaps(f$data, f$risks, f$times, 1), rr_gaps(f$data, f$risks, f$times, 2, auc = FALSE),
            rr_gaps(u$data, u$risks, u$times, 1),
            rr_gaps(pbc, pbc_risks, t_pbc, 1), rr_gaps(pbc, pbc_risks, t_pbc, 2, auc = FALSE),
            rr_gaps(mg, mg_risks, t_mg, 1), rr_gaps(mg, mg_risks, t_mg, 2, auc = FALSE))
  expect_lt(max(abs(gaps)), 1e-6)
  # the AUC of the cause coded 2: riskRegression's standard error changes
  # when the codes of the causes are swapped, ours does not; it is
  # riskRegression's when the cause scored is coded 1
  swap <- function(d) transform(d, status = c(0, 2, 1)[status + 1])
  expect_lt(max(abs(c(rr_gaps(swap(f$data), f$risks, f$times, 1),
                      rr_gaps(swap(pbc), pbc_risks, t_pbc, 1)))), 1e-6)
  ours <- pch_score(f$risks, time = f$data$time, event = f$data$status, times = f$times, cause = 2)
  swapped <- pch_score(f$risks, time = f$data$time, event = swap(f$data)$status, times = f$times,
                       cause = 1)
  expect_equal(ours[-2], swapped[-2], tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(attr(ours, "differences")[-3], attr(swapped, "differences")[-3], tolerance = 1e-12)
})

# The reference by differentiation: each estimator written out with case
# weights v (Kaplan-Meier of censoring in the Nelson-Aalen form
# exp(-Lambda), at risk T >= u, so that its derivative is the influence
# function used), IF_i = n d theta / d v_i at v = 1 by central differences,
# the standard error sd(IF) / sqrt(n). The measures' weights differ from
# those of the product-limit G by O(1/n^2) a step, hence the tolerance.
weighted_measures <- function(v, risk, time, status, t, cause, strata) {
  # 1 / G(s) of each subject within its stratum, s before or at the time
  inv_G <- function(s, before) {
    out <- numeric(length(s))
    for (g in unique(strata)) {
      k <- strata == g
      u <- sort(unique(time[k & status == 0]))
      dL <- vapply(u, function(x) sum(v[k & time == x & status == 0]) / sum(v[k & time >= x]), 0)
      L <- c(0, cumsum(dL))[findInterval(s[k], u, left.open = before) + 1L]
      out[k] <- exp(L)
    }
    out
  }
  ev <- time <= t & status != 0
  w <- numeric(length(time))
  w[ev] <- inv_G(time, TRUE)[ev]
  w[time > t] <- inv_G(rep(t, length(time)), FALSE)[time > t]
  y <- as.numeric(time <= t & status == cause)
  ctrl <- w > 0 & y == 0
  brier <- sum(v * w * (y - risk)^2) / sum(v)
  brier0 <- sum(v * w * (y - 0.3)^2) / sum(v)
  cw <- v * w * y
  dw <- v * w * ctrl
  num <- sum(outer(cw, dw) * (outer(risk, risk, ">") + 0.5 * outer(risk, risk, "==")))
  c(brier = brier, ipa = 1 - brier / brier0, auc = num / (sum(cw) * sum(dw)))
}

test_that("standard errors are those of the derivative of the estimators, within censoring strata too", {
  f <- inference_fixture(n = 120, seed = 5, tied = FALSE)
  d <- f$data
  r <- f$risks$a[, 2]
  t <- f$times[2]
  n <- nrow(d)
  for (strata in list(rep("all", n), f$strata)) {
    h <- 1e-5
    IF <- t(vapply(seq_len(n), function(i) {
      up <- dn <- rep(1, n)
      up[i] <- 1 + h
      dn[i] <- 1 - h
      n * (weighted_measures(up, r, d$time, d$status, t, 1, strata) -
             weighted_measures(dn, r, d$time, d$status, t, 1, strata)) / (2 * h)
    }, numeric(3)))
    ref <- apply(IF, 2, sd) / sqrt(n)
    # the null model's risk fixed at 0.3, as the reference's
    s <- pch_score(r, time = d$time, event = d$status, times = t, cause = 1,
                   cens_strata = if (length(unique(strata)) > 1L) strata)
    s0 <- tarnwick:::score_risks(list(m = matrix(r)), tarnwick:::outcome_from_codes(d$time, d$status, 1L, "1"),
                                 t, match(strata, unique(strata)), null = 0.3)
    expect_equal(s0$brier_se, unname(ref["brier"]), tolerance = 0.01)
    expect_equal(s0$ipa_se, unname(ref["ipa"]), tolerance = 0.01)
    expect_equal(s0$auc_se, unname(ref["auc"]), tolerance = 0.01)
    expect_equal(s$brier_se, s0$brier_se)
  }
})

test_that("fits scored side by side are their risks scored side by side, held out too", {
  fx <- score_pbc_list("data", "base", "main")
  d <- fx$data
  times <- c(4, 8)
  fits <- list(base = fx$base, main = fx$main)
  s <- pch_score(fits, d, times = times, cause = "death")
  risks <- lapply(fits, function(f) {
    p <- predict(f, d, times = times)
    matrix(p$cif_death, ncol = 2, byrow = TRUE)
  })
  m <- pch_score(risks, time = d$years, event = d$cause, times = times, cause = "death")
  expect_equal(as.data.frame(s), as.data.frame(m), ignore_attr = TRUE)
  expect_equal(attr(s, "differences"), attr(m, "differences"))
  # unnamed: named by the learners; one fit alone is its own method
  expect_identical(unique(pch_score(unname(fits), d, times = 4)$model), c("base", "main"))
  one <- pch_score(fx$main, d, times = times, cause = "death")
  expect_equal(as.data.frame(one), as.data.frame(s[s$model == "main", ]), ignore_attr = TRUE)
  expect_null(attr(one, "differences"))
  # held out: the stacked influence functions of the folds; each fold's
  # own scores and standard errors are kept
  cv <- pch_score(fits, d, times = times, cause = "death", cv = TRUE)
  folds <- attr(cv, "folds")
  expect_true(all(is.finite(c(cv$brier_se, cv$ipa_se, cv$auc_se))))
  expect_identical(sort(unique(folds$fold)), 1:4)
  expect_true(all(folds$brier_se > cv$brier_se[match(folds$time, cv$time)]))
  dc <- attr(cv, "differences")
  expect_identical(unique(dc$measure), c("brier", "ipa", "auc"))
  expect_lt(max(dc$p_value[dc$measure == "auc"]), 0.05)
  # landmarks: the start column in the table and in the differences
  lm <- pch_score(fits, d, times = 3, cause = "death", start = c(1, 2))
  expect_identical(attr(lm, "differences")$start, rep(c(1, 2), each = 3))
  expect_equal(lm$brier_se[lm$start == 2],
               pch_score(fits, d, times = 3, cause = "death", start = 2)$brier_se)
  # what cannot be compared is refused
  other <- pch_fit(pch_setup(survival::Surv(years, cause) ~ 1, d,
                             learners = list(b = ~ intervals()), id = "id", nfold = 5), d)
  days <- pch_fit(pch_setup(survival::Surv(time, cause) ~ 1, d,
                            learners = list(b = ~ intervals())), d)
  refused <- list(
    list(quote(pch_score(list(a = fx$main, b = "x"), d, times = 4)), "argument", "'x'"),
    list(quote(pch_score(list(a = fx$main, b = days), d, times = 4)), "data", "same subjects"),
    list(quote(pch_score(list(fx$main, fx$main), d, times = 4)), "argument", "distinct"),
    list(quote(pch_score(fits, d, times = 4, se = NA)), "argument", "'se'"),
    list(quote(pch_score(list(a = fx$main, b = other), d, times = 4, cv = TRUE)), "data",
         "same folds")
  )
  for (r in refused) {
    err <- tryCatch(eval(r[[1]]), error = identity)
    expect_s3_class(err, paste0("tarnwick_error_", r[[2]]))
    expect_match(conditionMessage(err), r[[3]], fixed = TRUE)
  }
})

test_that("riskRegression::Score scores a fit through predictRisk(), as pch_score() does", {
  skip_if_not_installed("riskRegression")
  skip_if_not_installed("prodlim")
  Hist <- getExportedValue("prodlim", "Hist")
  Surv <- survival::Surv
  fx <- score_pbc_list("data", "base", "main")
  d <- fx$data
  d$time <- d$years
  times <- c(4, 8)
  p <- riskRegression::predictRisk(fx$main, d, times = times, cause = "death")
  expect_identical(dim(p), c(nrow(d), 2L))
  expect_equal(p, riskRegression::predictRisk(fx$main, d, times = times, cause = 2))
  # any event: one minus all-cause survival
  surv <- predict(fx$main, d, times = times, type = "survival")$survival
  expect_equal(riskRegression::predictRisk(fx$main, d, times = times),
               1 - matrix(surv, ncol = 2, byrow = TRUE))
  for (cause in c("transplant", "death")) {
    rr <- riskRegression::Score(list(tarnwick = fx$main, base = fx$base),
                                formula = Hist(time, cause, cens.code = "censored") ~ 1,
                                data = d, times = times,
                                cause = cause, metrics = c("brier", "auc"), cens.model = "km",
                                se.fit = TRUE)
    s <- pch_score(list(tarnwick = fx$main, base = fx$base), d, times = times, cause = cause)
    b <- as.data.frame(rr$Brier$score)
    b <- b[b$model != "Null model", ]
    a <- as.data.frame(rr$AUC$score)
    expect_lt(max(abs(c(b$Brier - s$brier, b$se - s$brier_se, a$AUC - s$auc))), 1e-6)
    if (cause == "transplant") expect_lt(max(abs(a$se - s$auc_se)), 1e-6)
  }
  expect_error(riskRegression::predictRisk(fx$main, d, times = 4, cause = "relapse"),
               "'cause'", class = "tarnwick_error_argument")
  expect_error(riskRegression::predictRisk(fx$main, d, times = 4, cause = 2, extra = 1),
               "extra", class = "tarnwick_error_argument")
})
