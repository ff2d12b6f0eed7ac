library(survival)

# The known model of sim_pch(): rates 0.10/0.15/0.20 (cause a) and
# 0.05/0.05/0.10 (cause b) on (0,1], (1,2], (2,4]; rate ratios e^0.7 and
# e^-0.5 for x = "yes".
sim_fit <- function(n, seed, nfold = 2L) {
  d <- sim_pch(n, seed = seed)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = nfold,
                   learners = list(x = ~ intervals() + x))
  pch_fit(setup, d)
}

test_that("a simulation from a known piecewise-constant model recovers its rates", {
  fit <- sim_fit(20000, seed = 51)
  truth <- list(a = c(log(c(0.10, 0.15, 0.20)), 0.7), b = c(log(c(0.05, 0.05, 0.10)), -0.5))
  for (j in c("a", "b")) {
    b <- fit$models[[j]]$coefficients
    se <- sqrt(diag(fit$models[[j]]$vcov))
    expect_true(all(abs(b - truth[[j]]) < 4 * se))
  }
})

test_that("95% simulation intervals cover the true cumulative incidence (TARNWICK_SLOW=1)", {
  skip_if(Sys.getenv("TARNWICK_SLOW") != "1", "set TARNWICK_SLOW=1 for the coverage simulation")
  times <- c(0.5, 1.5, 3, 4)
  new <- data.frame(x = c("no", "yes"))
  truth <- rbind(t(true_cif(times, 0)), t(true_cif(times, 1)))   # rows: x then time
  reps <- 100
  hit <- matrix(NA, reps, 2 * nrow(truth))
  for (r in seq_len(reps)) {
    fit <- sim_fit(3000, seed = 1000 + r)
    p <- predict(fit, new, times = times, interval = "simulation", nsim = 400, seed = r)
    hit[r, ] <- c(p$cif_a_lower <= truth[, 1] & truth[, 1] <= p$cif_a_upper,
                  p$cif_b_lower <= truth[, 2] & truth[, 2] <= p$cif_b_upper)
  }
  coverage <- colMeans(hit)
  if (nzchar(Sys.getenv("TARNWICK_VERBOSE"))) print(round(coverage, 2))
  message(sprintf("simulation-interval coverage over %d replicates: mean %.3f, range %.2f-%.2f",
                  reps, mean(coverage), min(coverage), max(coverage)))
  expect_gt(mean(coverage), 0.90)
  expect_lt(mean(coverage), 0.99)
  expect_true(all(coverage >= 0.85))
})

test_that("a log-linear effect is recovered within its 95% interval in at least 90 of 100 replicates (TARNWICK_SLOW=1)", {
  skip_if(Sys.getenv("TARNWICK_SLOW") != "1", "set TARNWICK_SLOW=1 for the coverage simulation")
  hit <- vapply(seq_len(100), function(r) {
    d <- sim_numeric(1500, beta_age = 0.045, seed = 1000 + r)
    setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + age + bmi + x),
                       id = "id", breaks = c(0, 2, 5, 10))
    ci <- confint(pch_fit(setup, d), cause = "a", parm = c("age", "bmi"))
    c(ci["age", 1] <= 0.045 && 0.045 <= ci["age", 2], ci["bmi", 1] <= 0.03 && 0.03 <= ci["bmi", 2])
  }, logical(2))
  message(sprintf("log-linear effects inside their 95%% intervals: age %d, bmi %d of 100",
                  sum(hit[1, ]), sum(hit[2, ])))
  expect_gte(sum(hit[1, ]), 90)
  expect_gte(sum(hit[2, ]), 90)
})
