library(survival)

test_that("engine gam fits smooths on the table, chooses learners, scores held-out folds and draws intervals", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(2500, seed = 21)
  learners <- list(smooth = ~ intervals() + s(age) + x, linear = ~ intervals() + age + x)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, id = "id",
                     breaks = c(0, 2, 4, 6, 10), nfold = 5)
  fit <- pch_fit(setup, d, engine = "gam")
  expect_identical(fit$engine, "gam")
  expect_identical(dim(fit$cv$a), c(6L, 2L))
  # the effect of a log-linear age is nearly a straight line of slope 0.045
  e <- pch_effect(fit, "age", cause = "a", at = c(45, 55, 65, 75), ref = 60)
  expect_lt(max(abs(e$log_rate_ratio - 0.045 * (e$age - 60))), 0.15)
  expect_true(all(e$lower <= e$rate_ratio & e$rate_ratio <= e$upper))
  # every fold's coefficients multiply the fit's columns: they are those of
  # mgcv refitting the fold with the smoothing parameters of the fit on all
  # data, and close to a refit that chooses its own
  fs <- pch_fit(fit$table, engine = "gam", learners = "smooth", cv = TRUE)
  ff <- tarnwick:::fit_fold(fs, 2, vcov = FALSE)
  st <- tarnwick:::cell_stats(fit$table)
  X <- tarnwick:::learner_design(setup, "smooth", st$codes, st$interval, st$values)
  keep <- setdiff(1:5, 2)
  Dk <- rowSums(st$events$a[, keep])
  Ek <- rowSums(st$exposure[, keep])
  fixed <- tarnwick:::fit_gam(X, Dk, Ek, fs$options, sp = fs$models$a$gam$sp)
  expect_equal(unname(ff$models$a$coefficients), unname(fixed$coefficients), tolerance = 1e-6)
  refit <- tarnwick:::fit_gam(X, Dk, Ek, fs$options)
  nd <- d[1:4, ]
  fr <- ff
  fr$models$a$coefficients <- refit$coefficients
  expect_equal(predict(ff, nd, times = 5)$cif_a, predict(fr, nd, times = 5)$cif_a, tolerance = 1e-2)
  # on all data, the fixed smoothing parameters give back mgcv's estimate
  st_all <- tarnwick:::fit_table(tarnwick:::new_engine("gam"),
                                 tarnwick:::engine_prepare(tarnwick:::new_engine("gam"), X, NULL),
                                 rowSums(st$events$a), rowSums(st$exposure), like = fs$models$a)
  expect_equal(st_all$coefficients, fs$models$a$coefficients, tolerance = 1e-8)
  sc <- pch_score(fit, d, times = c(3, 6), cv = TRUE)
  expect_true(all(is.finite(sc$brier)))
  # held-out risks are those of each fold's model
  fold <- pch_folds(d$id, 5, 1)
  held <- pch_risk(fs, d, c(3, 6), cause = 1L, fold = fold)
  own <- predict(ff, d[fold == 2, ], times = c(3, 6))$cif_a
  expect_equal(as.vector(t(held[fold == 2, ])), own, tolerance = 1e-12)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  p <- predict(fit, d[1:3, ], times = c(2, 5), interval = "simulation", nsim = 200)
  expect_true(all(p$cif_a_lower <= p$cif_a & p$cif_a <= p$cif_a_upper))
  expect_lt(max(abs(p$survival + p$cif_a + p$cif_b - 1)), 1e-12)
  if (!is.null(old)) expect_identical(get(".Random.seed", globalenv()), old)
  s <- summary(fit)
  if (fit$chosen[["a"]] == "smooth") expect_identical(rownames(s$smooths$a), "s(age)")
  expect_output(print(s), "penalised smooths|coefficients")
})

test_that("a learner with smooths is fitted by engine gam whatever the engine, and gam options are checked", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(300, seed = 22)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + s(age)),
                     id = "id", breaks = c(0, 5, 10))
  ref <- pch_fit(setup, d, engine = "gam")
  for (engine in c("glm", if (requireNamespace("glmnet", quietly = TRUE)) "glmnet")) {
    fit <- pch_fit(setup, d, engine = engine)
    expect_identical(fit$engine, engine)
    expect_identical(unname(vapply(fit$models, `[[`, "", "engine")), c("gam", "gam"))
    expect_identical(coef(fit), coef(ref))
  }
  expect_error(pch_fit(setup, d, engine = "gam", method = "nope"), "'method'",
               class = "tarnwick_error_argument")
  expect_error(pch_fit(setup, d, engine = "gam", alpha = 1), "Unknown argument",
               class = "tarnwick_error_argument")
  expect_error(pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals() + s(age):x),
                         breaks = c(0, 10)), "inside the smooth", class = "tarnwick_error_model")
})

test_that("thin plate smooths of one covariate get 50 knots on a large table; other bases keep mgcv's", {
  fr <- list(age = seq(40, 80, length.out = 400), bmi = rep(c(20, 30), 200))
  k <- function(...) tarnwick:::gam_knots(list(exprs = list(...), frame = fr))
  kn <- k(quote(s(age)))$age
  expect_length(kn, 50L)
  expect_identical(range(kn), c(40, 80))
  expect_false(is.unsorted(kn, strictly = TRUE))
  expect_length(k(quote(s(age, k = 20)))$age, 80L)
  expect_named(k(quote(s(age, by = bmi)), quote(s(age, bs = "ts"))), "age")
  # mgcv's own knots: another basis, a smooth of two covariates, a
  # covariate also in a tensor product, and few distinct values
  for (ex in list(list(quote(s(age, bs = "cr"))), list(quote(s(age, bmi))),
                  list(quote(s(age)), quote(te(age, bmi))), list(quote(s(bmi)))))
    expect_null(do.call(k, ex, quote = TRUE))
})

test_that("smoothing parameters found on the pair sums are those of mgcv's REML", {
  skip_if_not_installed("mgcv")
  set.seed(1)
  n <- 400
  dat <- data.frame(x = runif(n), z = runif(n), E = runif(n, 1, 3))
  dat$y <- rpois(n, dat$E * exp(sin(3 * dat$x) + dat$z^2))
  dat$lE <- log(dat$E)
  forms <- list(y ~ s(x) + offset(lE), y ~ s(x) + s(z) + offset(lE), y ~ te(x, z) + offset(lE))
  for (fo in forms) {
    G <- mgcv::gam(fo, family = poisson(), data = dat, method = "REML", fit = FALSE)
    g <- mgcv::gam(fo, family = poisson(), data = dat, method = "REML")
    r <- gam_reml(G, gam_columns(as_design(G$X)), seq_len(ncol(G$X)))
    info <- deparse(fo)
    expect_lt(max(abs(log(r$sp) - log(g$sp))), 1e-3)
    expect_lt(max(abs(r$start - g$coefficients)), 1e-4)
    fixed <- mgcv::gam(G = G, method = "REML", sp = r$sp, start = r$start)
    expect_equal(fixed$coefficients, r$start, tolerance = 1e-10, ignore_attr = TRUE)
  }
  # smoothing parameters mgcv fixes or links are left to it
  G <- mgcv::gam(y ~ s(x, sp = 1) + s(z) + offset(lE), family = poisson(), data = dat,
                 method = "REML", fit = FALSE)
  expect_null(gam_reml(G, gam_columns(as_design(G$X)), seq_len(ncol(G$X))))
})

test_that("REML on the pair sums serves the fits it can; a smooth of time beside the intervals goes to mgcv", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(2000, seed = 3)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = 0:10, nfold = 3,
                     learners = list(age = ~ intervals() + s(age) + x,
                                     tv = ~ intervals() + te(age, .time) + x))
  fit <- pch_fit(setup, d, engine = "gam", learners = c("age", "tv"), cv = TRUE)
  for (j in c("a", "b")) {
    for (l in c("age", "tv")) {
      m <- fit_fold(fit, 1, learner = l, vcov = FALSE)$models[[j]]
      expect_true(all(is.finite(m$coefficients[seq_len(m$nsdf)]) |
                        m$coefficients[seq_len(m$nsdf)] == -Inf))
    }
  }
  # te(age, .time): the time margin's null space is spanned by the
  # intervals, so the penalised fit has aliased columns: mgcv's own search
  # (its fits keep their outer iterations); s(age): the pair sums' REML
  tv <- pch_fit(setup, d, engine = "gam", learners = "tv")
  expect_false(is.null(tv$models$a$gam$outer.info))
  age <- pch_fit(setup, d, engine = "gam", learners = "age")
  expect_null(age$models$a$gam$outer.info)
  expect_named(age$models$a$gam$sp, "s(age)")
  # learner choice compares REML's penalised fits; mgcv's fit at the chosen
  # smoothing parameters, made for the chosen learner only, is the fit of
  # that learner alone
  cv <- pch_fit(setup, d, engine = "gam", learners = "age", cv = TRUE)
  for (j in c("a", "b")) {
    m <- cv$models[[j]]
    expect_null(m$finish)
    expect_s3_class(m$gam, "gam")
    expect_identical(m$coefficients, age$models[[j]]$coefficients)
    expect_identical(m$vcov, age$models[[j]]$vcov)
    expect_identical(m$gam$sp, age$models[[j]]$gam$sp)
  }
})
