library(survival)

test_that("the engines are classes whose methods pch_fit() and fit_fold() call", {
  d <- sim_pch(400, seed = 31)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 4,
                     learners = list(x = ~ intervals() + x))
  engines <- "glm"
  if (requireNamespace("glmnet", quietly = TRUE)) engines <- c(engines, "glmnet")
  if (requireNamespace("mgcv", quietly = TRUE)) engines <- c(engines, "gam")
  # engine gam fits a smooth of age; a learner without smooths, which it
  # would fit without penalty, it hands to glm
  smooth <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 4,
                      learners = list(x = ~ intervals() + x + s(age, k = 4)))
  for (engine in engines) {
    s <- if (engine == "gam") smooth else setup
    fit <- pch_fit(s, d, engine = engine, cv = TRUE)
    for (m in fit$models) {
      expect_s3_class(m, paste0("tw_model_", engine))
      expect_identical(m$engine, engine)
      expect_length(m$weak, length(m$coefficients))
    }
    ff <- fit_fold(fit, 3, vcov = FALSE)
    expect_s3_class(ff$models$a, paste0("tw_model_", engine))
    # rates of a kept fold equal those of its wrappers' callers
    st <- cell_stats(fit$table)
    X <- learner_design(s, "x", st$codes, st$interval, st$values)
    expect_equal(design_rater(fit$models$a, X)(ff$models$a),
                 fitted_rates(ff$models$a, X), tolerance = 1e-12)
  }
  if ("gam" %in% engines) {
    fit <- pch_fit(setup, d, engine = "gam", cv = TRUE, method = "ML")
    glm <- pch_fit(setup, d, engine = "glm", cv = TRUE)
    expect_identical(fit$learner_engines, c(x = "glm"))
    expect_identical(fit$cv, glm$cv)
    expect_identical(coef(fit), coef(glm))
    expect_output(print(fit), "engine gam; \"glm\" for learners without smooths \\(x\\)")
  }
  # options belong to the engines in use; an option of another engine says whose it is
  expect_error(pch_fit(setup, d, alpha = 1), "'alpha' is an option of engine \"glmnet\"",
               class = "tarnwick_error_argument")
})

test_that("each learner is fitted by the engine it needs, all compared on the same folds", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(1200, seed = 32)
  learners <- list(smooth = ~ intervals() + s(age) + x, linear = ~ intervals() + age + x)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, id = "id",
                     breaks = c(0, 3, 6, 10), nfold = 4)
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab)
  expect_identical(fit$engine, "glm")
  expect_identical(fit$learner_engines, c(smooth = "gam", linear = "glm"))
  # every learner's deviances are those of its own engine's fit alone
  lin <- pch_fit(tab, learners = "linear", cv = TRUE)
  sm <- pch_fit(tab, engine = "gam", learners = "smooth", cv = TRUE)
  for (j in c("a", "b")) {
    expect_equal(fit$cv[[j]][, "linear"], lin$cv[[j]][, "linear"], tolerance = 1e-10)
    expect_equal(fit$cv[[j]][, "smooth"], sm$cv[[j]][, "smooth"], tolerance = 1e-8)
    expect_identical(fit$models[[j]]$engine, fit$learner_engines[[fit$chosen[[j]]]])
  }
  expect_output(print(fit), "\"gam\" for learners with smooths \\(smooth\\)")
  # the gam option is taken beside glm's when a learner needs it
  f2 <- pch_fit(tab, method = "ML", maxit = 30)
  expect_identical(f2$options$method, "ML")
  expect_error(pch_fit(tab, learners = "linear", method = "ML"), "Unknown argument",
               class = "tarnwick_error_argument")
  # scoring by held-out folds runs through the kept folds of either engine
  sc <- pch_score(fit, d, times = c(3, 6), cv = TRUE)
  expect_true(all(is.finite(sc$brier)))
  ff <- fit_fold(fit, 2, learner = c("smooth", "linear"), vcov = FALSE)
  expect_identical(vapply(ff$models, `[[`, "", "engine"), c(a = "gam", b = "glm"))
})

test_that("glmnet standardises numeric columns: risks do not depend on the unit of a covariate", {
  skip_if_not_installed("glmnet")
  d <- sim_numeric(1500, seed = 33)
  learners <- list(m = ~ intervals() + age + splines::ns(bmi, 3) + x + age:x)
  fit_in <- function(data) {
    setup <- pch_setup(Surv(time, event) ~ 1, data, learners = learners, id = "id",
                       breaks = c(0, 5, 10), nfold = 4)
    pch_fit(setup, data, engine = "glmnet", cv = TRUE)
  }
  units <- list(years = 1, centuries = 100, days = 1 / 365.25)
  fits <- lapply(units, function(u) fit_in(transform(d, age = age / u)))
  nd <- d[1:30, ]
  ref <- predict(fits$years, nd, times = c(3, 8))
  for (u in names(units)[-1]) {
    p <- predict(fits[[u]], transform(nd, age = age / units[[u]]), times = c(3, 8))
    for (v in c("cif_a", "cif_b", "survival"))
      expect_lt(max(abs(p[[v]] - ref[[v]])), 1e-6, label = paste(u, v))
    # the coefficient of age is per unit of the data, on the original scale
    expect_equal(coef(fits[[u]], "a")[["age"]], coef(fits$years, "a")[["age"]] * units[[u]],
                 tolerance = 1e-6)
  }
  # summary() scales by 'per' for glmnet too
  s <- summary(fits$centuries, per = c(age = 0.1))$coefficients$a
  expect_equal(s["age (per 0.1)", "estimate"], coef(fits$centuries, "a")[["age"]] / 10)
  expect_equal(s["age:x=yes (per 0.1)", "estimate"], coef(fits$centuries, "a")[["age:x=yes"]] / 10)
  # glmnet's own constant cannot be dropped: a learner without an intercept
  # is refused, not fitted with one
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(m = ~ age - 1), id = "id",
                     breaks = c(0, 5, 10), nfold = 4)
  err <- tryCatch(pch_fit(setup, d, engine = "glmnet"), error = identity)
  expect_s3_class(err, "tarnwick_error_model")
  expect_match(conditionMessage(err), "always fits an intercept")
  expect_identical(deparse(conditionCall(err)[[1L]]), "pch_fit")
})

test_that("a glmnet fold, fitted on every row with the held-out rows at weight 0, is glmnet on the other folds' rows", {
  skip_if_not_installed("glmnet")
  d <- sim_numeric(1200, seed = 34)
  # fine bins: some rows are held by one fold alone
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(m = ~ intervals() + age + x),
                     id = "id", breaks = c(0, 1, 3, 10), nfold = 3, bins = 50L)
  fit <- pch_fit(setup, d, engine = "glmnet", cv = TRUE)
  st <- tarnwick:::cell_stats(fit$table)
  X <- tarnwick:::learner_design(setup, "m", st$codes, st$interval, st$values)
  e <- tarnwick:::new_engine("glmnet", fit$options)
  prep <- tarnwick:::engine_prepare(e, X, tarnwick:::baseline_columns(setup, "m", X))
  D <- rowSums(st$events$a[, -2])
  E <- rowSums(st$exposure[, -2])
  ok <- E > 0
  expect_true(any(!ok))                 # rows held by fold 2 alone
  m <- tarnwick:::fit_table(e, prep, D, E, like = fit$models$a)
  g <- glmnet::glmnet(prep$Xg[ok, ], D[ok], family = "poisson", offset = log(E[ok]),
                      penalty.factor = prep$pf, lambda = fit$models$a$path, standardize = FALSE)
  expect_equal(as.matrix(m$glmnet$beta), as.matrix(g$beta), tolerance = 1e-8)
  expect_equal(m$glmnet$a0, g$a0, tolerance = 1e-8)
  # the kept fold's coefficients are those of this fit at the chosen penalty
  expect_equal(unname(fit$models$a$folds[, 2]),
               unname(tarnwick:::model_like(m, fit$models$a)$coefficients), tolerance = 1e-10)
  # a fold whose path stopped before a penalty it was given has not
  # converged there: it is counted, not passed off as that penalty's fit
  expect_true(tarnwick:::model_converged(m))
  short <- m
  short$glmnet$lambda <- utils::head(m$glmnet$lambda, -3L)
  expect_false(tarnwick:::model_converged(tarnwick:::glmnet_at(short, min(m$path))))
  expect_true(tarnwick:::model_converged(tarnwick:::glmnet_at(short, max(m$path))))
})

test_that("boundary is said only of a rate of 0; a finite estimate without information is weakly identified", {
  d <- sim_pch(900, seed = 34)
  # nobody below 50 has an event of cause a: the reference group of
  # steps(age) has no events, which no single column shows, and its rate
  # runs off along the interval and step columns together
  d$event[d$age < 50 & d$event == "a"] <- "censored"
  d$status <- as.integer(d$event) - 1L
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
                     learners = list(m = ~ intervals() + steps(age, cuts = 50)))
  run <- warnings_of(pch_fit(setup, d))
  classes <- vapply(run$warnings, function(w) class(w)[1L], "")
  expect_identical(classes, "tarnwick_warning_weak")
  w <- run$warnings[[1L]]
  expect_identical(w$cause, "a")
  expect_match(conditionMessage(w), "weakly identified.*quasi-separation")
  expect_false(grepl("no events of the cause, so", conditionMessage(w)))
  expect_identical(deparse(conditionCall(w)[[1L]]), "pch_fit")
  s <- summary(run$value)$coefficients
  expect_true(all(s$a$note[grepl("^interval|age>=", rownames(s$a))] == "weak"))
  expect_true(all(s$b$note == ""))
  expect_output(print(run$value), "weakly identified estimates")
})

test_that("engine gam sets rates of 0 at the boundary, as glm does", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(1000, seed = 35)
  set.seed(35)
  d$grp <- factor(sample(c("g1", "g2", "g3"), nrow(d), TRUE))
  d$event[d$grp == "g3" & d$event == "b"] <- "censored"
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 5, 10), nfold = 4,
                     learners = list(sm = ~ intervals() + s(age) + grp))
  run <- warnings_of(pch_fit(setup, d, engine = "gam"))
  fit <- run$value
  expect_length(run$warnings, 1L)
  w <- run$warnings[[1L]]
  expect_s3_class(w, "tarnwick_warning_boundary")
  expect_identical(w$columns, "grp=g3")
  expect_identical(deparse(conditionCall(w)[[1L]]), "pch_fit")
  b <- coef(fit, "b")
  expect_identical(b[["grp=g3"]], -Inf)
  expect_true(all(is.finite(b[names(b) != "grp=g3"])))
  s <- summary(fit)$coefficients$b
  expect_identical(s["grp=g3", "note"], "boundary")
  expect_true(all(s$std_error[s$note == ""] < 5))
  # no risk of cause b in group g3, a risk elsewhere; intervals hold the estimate
  nd <- data.frame(age = 60, grp = c("g1", "g3"), x = "no")
  # g3's rate of b is fitted at 0: its point risk is 0, its band is not
  expect_warning(p <- predict(fit, nd, times = 8, interval = "simulation", nsim = 100),
                 class = "tarnwick_warning_unestimated")
  expect_identical(p$cif_b[2], 0)
  expect_gt(p$cif_b_upper[2], 0)
  expect_gt(p$cif_b[1], 0)
  expect_true(all(p$cif_a_lower <= p$cif_a & p$cif_a <= p$cif_a_upper))
  # kept folds and their rates: the fold's own boundary is set too
  # (the subjects of g3 are scored on that rate of 0, and told so)
  expect_warning(sc <- pch_score(fit, d, times = c(3, 8), cv = TRUE, cause = "b"),
                 class = "tarnwick_warning_unestimated")
  expect_true(all(is.finite(sc$brier)))
})

test_that("failures of mgcv are classed errors with the user's call and what to change", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(400, seed = 36)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(m = ~ intervals() + s(x)),
                     id = "id", breaks = c(0, 5, 10))
  run <- warnings_of(tryCatch(pch_fit(setup, d), error = identity))
  e <- run$value
  expect_s3_class(e, "tarnwick_error_model")
  expect_match(conditionMessage(e), "s\\(x\\) is of x, which is not numeric.*by = x")
  expect_identical(deparse(conditionCall(e)[[1L]]), "pch_fit")
  expect_length(run$warnings, 0L)         # mgcv's warnings before the failure are not passed on
})

test_that("a table handed to pch_fit() is checked, wherever it was made", {
  d <- sim_pch(300, seed = 37)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                     learners = list(m = ~ intervals() + x + splines::ns(age, 2)))
  tab <- pch_tabulate(setup, d)
  edit <- function(col, i, v) { t <- tab; t$rows[[col]][i] <- v; t }
  cases <- list(
    list(edit("exposure", 3, -1), "'exposure' must be finite and not negative.*row 3 holds -1"),
    list(edit("exposure", 2, Inf), "'exposure'.*row 2 holds Inf"),
    list(edit("exposure", 4, NA), "'exposure'.*row 4 holds NA"),
    list(edit("event_a", 2, 0.5), "'event_a' must be a count of events.*row 2 holds 0.5"),
    list(edit("event_b", 5, -2), "'event_b'.*row 5 holds -2"),
    list(edit("fold", 1, 4), "'fold' must be a fold number between 1 and 3"),
    list(edit("interval", 6, 0), "'interval' must be an interval number between 1 and 3"),
    list(edit("cell", 1, -1), "'cell' must be a cell code"),
    list(edit(grep("^xsum_", names(tab$rows), value = TRUE)[1], 2, NaN), "'xsum_.*must be finite"),
    list({t <- tab; t$rows$event_b <- NULL; t}, "no column 'event_b'")
  )
  for (cs in cases) {
    e <- tryCatch(pch_fit(cs[[1]]), error = identity)
    expect_s3_class(e, "tarnwick_error_data")
    expect_match(conditionMessage(e), cs[[2]])
    expect_identical(deparse(conditionCall(e)[[1L]]), "pch_fit")
  }
})

test_that("summary() units follow the terms of the design, and printing takes digits", {
  d <- sim_numeric(800, seed = 38)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 5, 10),
                     learners = list(m = ~ intervals() + splines::ns(age, 4) + bmi + x:bmi))
  fit <- pch_fit(setup, d)
  e <- tryCatch(summary(fit, per = c(age = 10)), error = identity)
  expect_s3_class(e, "tarnwick_error_argument")
  expect_match(conditionMessage(e), "such terms are bmi\\.")
  expect_false(grepl("splines, ", conditionMessage(e)))
  s <- summary(fit, per = c(bmi = 5))$coefficients$a
  b <- coef(fit, "a")
  expect_equal(s[["estimate"]], unname(b * ifelse(grepl("bmi", names(b)), 5, 1)))
  expect_identical(rownames(s), ifelse(grepl("bmi", names(b)), paste(names(b), "(per 5)"), names(b)))
  ci <- confint(fit, cause = "a", per = c(bmi = 5))
  expect_equal(unname(ci[, 1]), s$estimate - qnorm(0.975) * s$std_error, tolerance = 1e-12)
  expect_output(print(fit, digits = 3), "learner")
  expect_output(print(summary(fit), digits = 3), "std_error")
  for (cl in list(quote(print(fit, digits = 3, foo = 1)), quote(print(summary(fit), foo = 1)),
                  quote(print(fit, digits = 0))))
    expect_error(eval(cl), class = "tarnwick_error_argument")
})

test_that("glm and glmnet fit the distinct design rows of a learner, with the events and exposure of the rows that share one", {
  d <- sim_numeric(3000, seed = 5)
  # the learner without age has 10 distinct rows among the table's 500
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(m = ~ intervals() + x, a = ~ intervals() + age),
                     id = "id", breaks = c(0, 1, 2, 4, 7, 10), nfold = 3, bins = 50L)
  st <- cell_stats(pch_tabulate(setup, d))
  X <- learner_design(setup, "m", st$codes, st$interval, st$values)
  g <- design_groups(X)
  expect_identical(length(g$first), 10L)
  expect_true(all(as.matrix(X) == as.matrix(X[g$first[g$group], ])))
  expect_null(design_groups(learner_design(setup, "a", st$codes, st$interval, st$values)))
  D <- rowSums(st$events$a[, -1])
  E <- rowSums(st$exposure[, -1])
  engines <- c("glm", if (requireNamespace("glmnet", quietly = TRUE)) "glmnet")
  for (engine in engines) {
    e <- new_engine(engine, engine_options(engine, list()))
    prep <- engine_prepare(e, X, baseline_columns(setup, "m", X))
    m <- fit_table(e, prep, D, E)
    # the same fit on every row of the table
    all_rows <- prep
    all_rows$group <- NULL
    all_rows$fit_rows <- X
    all_rows$pairs <- design_pairs(X)
    if (engine == "glmnet")
      all_rows$Xg <- as_design(X[, prep$cols] %*% Matrix::Diagonal(x = 1 / prep$scale))
    m_all <- fit_table(e, all_rows, D, E, like = m)
    # glm: to its convergence rule; glmnet: within the tolerance of its
    # coordinate descent (the grouped fit is the closer one to the optimum)
    expect_lt(max(abs(fitted_rates(m, X) / fitted_rates(m_all, X) - 1)),
              if (engine == "glm") 1e-8 else 1e-3, label = engine)
  }
})
