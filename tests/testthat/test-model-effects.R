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

test_that("the default curve spans the fitted person-time's 1% to 99% quantiles, the reference at its median", {
  d <- sim_numeric(1500, seed = 32)
  set.seed(3)
  d$nodes <- ifelse(runif(nrow(d)) < 0.48, 0, rpois(nrow(d), 4) + 1)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 3, 6, 10), bins = 50L,
                     learners = list(lin = ~ intervals() + nodes + x,
                                     st = ~ intervals() + steps(age, 3) + x))
  lin <- pch_fit(setup, d, learners = "lin", cv = FALSE)
  # by hand: quantiles of nodes weighted by each subject's follow-up (few
  # distinct values, so every bin is one value)
  o <- order(d$nodes)
  cw <- cumsum(d$time[o]) / sum(d$time)
  q <- function(p) d$nodes[o][which(cw >= p)[1]]
  e <- pch_effect(lin, "nodes", cause = "a")
  expect_identical(range(e$nodes), c(q(0.01), q(0.99)))
  expect_identical(attr(e, "ref"), q(0.5))
  expect_equal(e$log_rate_ratio, coef(lin, "a")[["nodes"]] * (e$nodes - q(0.5)), tolerance = 1e-12)
  # steps only: the cut points widened by a tenth of their span, the
  # reference at the lower cut point of the step holding the median person-time
  st <- pch_fit(setup, d, learners = "st", cv = FALSE)
  cuts <- setup_cuts(setup, "steps(age, 3)")
  es <- pch_effect(st, "age", cause = "b")
  expect_equal(range(es$age), range(cuts) + c(-1, 1) * diff(range(cuts)) / 10)
  step <- findInterval(d$age, cuts)
  cs <- cumsum(tapply(d$time, step, sum)) / sum(d$time)
  med <- as.integer(names(cs)[which(cs >= 0.5)[1]])
  expect_identical(attr(es, "ref"), if (med == 0) min(es$age) else cuts[med])
})

test_that("pch_effect() refuses unknown arguments, and its errors carry the user's call", {
  d <- sim_numeric(600, seed = 33)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 3, 6, 10),
                     learners = list(lin = ~ intervals() + age + x))
  fit <- pch_fit(setup, d, cv = FALSE)
  bad <- list(
    list(quote(pch_effect(fit, "age", levle = 0.9)), "Unknown argument: 'levle'"),
    list(quote(pch_effect(fit, "age", cause = c("a", "zz"))), "'cause' must be one of"),
    list(quote(pch_effect(fit, "age", at = "old")), "'at' must be numbers"),
    list(quote(pch_effect(fit, "bmi")), "'term' must name a covariate")
  )
  for (b in bad) {
    err <- tryCatch(eval(b[[1]]), error = identity)
    expect_s3_class(err, "tarnwick_error_argument")
    expect_match(conditionMessage(err), b[[2]])
    expect_identical(conditionCall(err), b[[1]])
  }
  err <- tryCatch(plot(fit, term = "age", cause = "zz"), error = identity)
  # R names a method's call after the method
  expect_identical(conditionCall(err), quote(plot.tw_fit(fit, term = "age", cause = "zz")))
})

test_that("plot(fit, term = ) draws every cause on one page", {
  d <- sim_numeric(600, seed = 34)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 3, 6, 10),
                     learners = list(lin = ~ intervals() + age + x))
  fit <- pch_fit(setup, d, cv = FALSE)
  dir <- tempfile()
  dir.create(dir)
  grDevices::png(file.path(dir, "page%03d.png"))
  e <- plot(fit, term = "age")
  grDevices::dev.off()
  expect_identical(unique(e$cause), c("a", "b"))
  expect_length(list.files(dir), 1L)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
})
