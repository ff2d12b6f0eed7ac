library(survival)

test_that("effects, rate ratios per unit and their intervals agree with the coefficients", {
  d <- sim_numeric(1500, seed = 31)
  learners <- list(lin = ~ intervals() + age + x, st = ~ intervals() + steps(age, 3) + x)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, id = "id",
                     breaks = c(0, 3, 6, 10))
  lin <- pch_fit(setup, d, learners = "lin", cv = FALSE)
  b <- coef(lin, cause = "a")[["age"]]
  se <- sqrt(vcov(lin, cause = "a")["age", "age"])
  e <- pch_effect(lin, "age", cause = "a", at = c(40, 60, 80), ref = 50)
  expect_equal(e$log_rate_ratio, b * (c(40, 60, 80) - 50), tolerance = 1e-12)
  expect_equal(e$std_error, se * abs(c(40, 60, 80) - 50), tolerance = 1e-10)
  s <- summary(lin, per = c(age = 10))$coefficients$a
  expect_equal(s["age (per 10)", "rate_ratio"], exp(10 * b), tolerance = 1e-12)
  ci <- confint(lin, cause = "a", per = c(age = 10), level = 0.9)
  expect_equal(unname(ci["age (per 10)", ]), 10 * (b + c(-1, 1) * qnorm(0.95) * se), tolerance = 1e-12)
  expect_equal(unname(ci["x=yes", ]), unname(confint(lin, cause = "a", level = 0.9)["x=yes", ]))
  # a steps() effect is a step function: flat between cut points, jumping
  # by the step's coefficient at each
  st <- pch_fit(setup, d, learners = "st", cv = FALSE)
  cuts <- setup_cuts(setup, "steps(age, 3)")
  e2 <- pch_effect(st, "age", cause = "b", at = c(cuts[1] - 1, cuts[1], cuts[2] - 1e-9), ref = cuts[1] - 2)
  bs <- coef(st, cause = "b")
  expect_equal(e2$log_rate_ratio, c(0, rep(bs[[grep("^age>=", names(bs))[1]]], 2)),
               tolerance = 1e-12)
  # a factor: each level against the first, the coefficient itself
  ex <- pch_effect(lin, "x", cause = "b")
  expect_identical(as.character(ex$x), c("no", "yes"))
  expect_equal(ex$log_rate_ratio, c(0, coef(lin, cause = "b")[["x=yes"]]), tolerance = 1e-12)
  expect_error(pch_effect(lin, "x", at = "maybe"), "levels of x", class = "tarnwick_error_argument")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_s3_class(plot(pch_effect(lin, "age")), "tw_effect")
  expect_s3_class(plot(lin, term = "x", cause = "b"), "tw_effect")
})
