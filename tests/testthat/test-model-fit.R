library(survival)

rel_err <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# Individual person-period rows with a design built by hand from the
# set-up's cut points: the reference the tabulated fit must match.
individual_rows <- function(d, setup) {
  pp <- person_period(d$time, d$status, setup$breaks)
  pp <- pp[pp$exposure > 0, ]
  cuts <- setup_cuts(setup, "steps(age, 3)")
  a <- d$age[pp$id]
  yes <- as.numeric(d$x[pp$id] == "yes")
  steps <- sapply(cuts, function(cc) as.numeric(a >= cc))
  X <- cbind(outer(pp$interval, seq_len(length(setup$breaks) - 1L), "==") + 0,
             steps, yes, steps * yes)
  list(pp = pp, X = X)
}

test_that("the tabulated fit equals glm on individual person-period rows", {
  d <- sim_pch(800, seed = 2)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
                   learners = list(full = ~ intervals() + steps(age, 3) + x + steps(age, 3):x))
  fit <- pch_fit(setup, d)
  ind <- individual_rows(d, setup)
  ctl <- glm.control(epsilon = 1e-12, maxit = 50)
  keys <- tarnwick:::encode_cells(setup, d)$key[ind$pp$id]
  for (j in 1:2) {
    g <- glm.fit(ind$X, ind$pp[[paste0("event_", j)]], offset = log(ind$pp$exposure),
                 family = poisson(), control = ctl)
    b <- fit$models[[j]]$coefficients
    expect_lt(rel_err(unname(b), unname(g$coefficients)), 1e-8)
    # fitted rates of every individual row, from the fit's cell hazards
    ucell <- unique(keys)
    haz <- tarnwick:::cell_hazards(fit, ucell)[[j]]
    rate <- haz[cbind(ind$pp$interval, match(keys, ucell))]
    expect_lt(rel_err(rate, g$fitted.values / ind$pp$exposure), 1e-8)
    # standard errors as well
    se_ind <- sqrt(diag(chol2inv(g$qr$qr)))
    expect_lt(rel_err(sqrt(diag(fit$models[[j]]$vcov)), se_ind), 1e-6)
  }
  expect_identical(names(fit$models), c("a", "b"))
})

test_that("learner differences of the count deviance equal those of the individual-row deviance", {
  d <- sim_pch(600, seed = 3)
  learners <- list(base = ~ intervals(), x = ~ intervals() + x,
                   age = ~ intervals() + steps(age, 3) + x)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, id = "id",
                   breaks = c(0, 1, 2, 4), nfold = 5)
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab)
  pp <- person_period(d$time, d$status, setup$breaks)
  pp <- pp[pp$exposure > 0, ]
  fold <- pch_folds(d$id, 5, 1)[pp$id]
  keys <- tarnwick:::encode_cells(setup, d)$key[pp$id]
  ucell <- unique(keys)
  for (j in 1:2) {
    eta <- sapply(names(learners), function(l) {
      e <- numeric(nrow(pp))
      for (k in 1:5) {
        ff <- tarnwick:::fit_fold(tab, k, learner = l)
        h <- tarnwick:::cell_hazards(ff, ucell)[[j]]
        r <- fold == k
        e[r] <- log(h[cbind(pp$interval[r], match(keys[r], ucell))])
      }
      e
    })
    ind <- cv_deviance(eta, pp$exposure, pp[[paste0("event_", j)]], fold, nfold = 5)
    tabd <- fit$cv[[j]]
    # per fold and in total, learner minus the baseline learner
    expect_equal(tabd[, -1] - tabd[, 1], ind[, -1] - ind[, 1], tolerance = 1e-8)
    expect_false(isTRUE(all.equal(tabd, ind)))   # the deviances themselves differ
  }
  expect_identical(unname(fit$chosen[["a"]]), colnames(fit$cv$a)[which.min(fit$cv$a["total", ])])
})

test_that("a fit from a set-up equals the fit from its table, and chunks add up", {
  d <- sim_pch(500, seed = 4)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 4,
                   learners = list(base = ~ intervals(), x = ~ intervals() + x))
  f1 <- pch_fit(setup, d)
  chunks <- split(d, rep(1:3, length.out = nrow(d)))
  f2 <- pch_fit(tw_table_combine(lapply(chunks, pch_tabulate, setup = setup)))
  expect_equal(f1$cv, f2$cv, tolerance = 1e-10)
  expect_equal(coef(f1), coef(f2), tolerance = 1e-10)
  expect_output(print(f1), "learner choice by 4-fold")
  expect_output(print(summary(f1)), "std_error")
  expect_identical(coef(f1, "b"), f1$models$b$coefficients)
})

test_that("pch_fit refuses what it cannot use", {
  d <- sim_pch(100, seed = 5)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = list(~ intervals()), breaks = c(0, 4))
  expect_error(pch_fit(d), class = "tarnwick_error_argument")
  expect_error(pch_fit(setup), class = "tarnwick_error_argument")
  expect_error(pch_fit(setup, d, engine = "lm"), class = "tarnwick_error_argument")
  expect_error(pch_fit(setup, d, learners = "nope"), class = "tarnwick_error_argument")
  expect_error(pch_fit(setup, d, maxit = 0), class = "tarnwick_error_argument")
  expect_error(pch_fit(setup, d, lambda = 1), "Unknown argument")
})

test_that("glmnet does not stall on intervals without events and picks learner and penalty together", {
  skip_if_not_installed("glmnet")
  d <- sim_pch(1500, seed = 6)
  # a fine grid: many intervals without an event of cause b
  br <- seq(0, 4, by = 0.1)
  q <- findInterval(d$time[d$event == "b"], br, left.open = TRUE)
  expect_gt(sum(!seq_len(length(br) - 1) %in% q), 3)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = br, nfold = 5,
                   learners = list(base = ~ intervals(), x = ~ intervals() + x + steps(age, 4)))
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab, engine = "glmnet", nlambda = 20)
  for (j in c("a", "b")) {
    m <- fit$models[[j]]
    expect_length(m$path, 20)
    expect_true(all(is.finite(m$coefficients)))
    expect_true(m$lambda %in% m$path)
    expect_true(all(is.finite(fit$cv[[j]])))
  }
  # the covariate x matters for cause a: kept, with the sign of the truth
  expect_identical(unname(fit$chosen[["a"]]), "x")
  expect_gt(fit$models$a$coefficients[["x=yes"]], 0)
  p <- predict(fit, data.frame(x = c("no", "yes"), age = 60), times = c(1, 4))
  expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, 4), tolerance = 1e-12)
  expect_error(predict(fit, d[1, ], 1, interval = "simulation"), class = "tarnwick_error_model")
  ff <- tarnwick:::fit_fold(fit, 2)
  expect_s3_class(ff, "tw_fit")
  expect_identical(ff$models$a$lambda, fit$models$a$lambda)
  expect_output(print(summary(fit)), "lambda")
  expect_error(pch_fit(tab, engine = "glmnet", alpha = 2), class = "tarnwick_error_argument")
})

test_that("learners without intervals() have an intercept: a flat rate is events over exposure", {
  d <- sim_pch(300, seed = 7)
  setup <- pch_setup(Surv(time, event) ~ 1, d, breaks = c(0, 1, 2, 4), nfold = 3,
                   learners = list(flat = ~ 1, sex = ~ x))
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab, learners = "flat")
  expect_equal(exp(unname(coef(fit, "a"))), sum(d$event == "a") / sum(d$time), tolerance = 1e-10)
  fx <- pch_fit(tab, learners = "sex")
  yes <- d$x == "yes"
  expect_equal(exp(sum(coef(fx, 1))), sum(d$event == "a" & yes) / sum(d$time[yes]), tolerance = 1e-10)
})

test_that("degenerate problems are refused, or fitted at the boundary with a classed warning", {
  d <- sim_pch(300, seed = 11)
  grid <- c(0, 1, 2, 4)
  sf <- pch_setup(Surv(time, event) ~ 1, d, list(m = ~ intervals() + x), breaks = grid, id = "id")
  d_late <- transform(d, entry = 0.5)[d$time > 0.5, ]
  s_late <- pch_setup(Surv(entry, time, event) ~ 1, d_late, list(~ intervals()), id = "id",
                      breaks = c(0, 0.5, 1, 2, 4))
  no_b <- transform(d, event = replace(event, event == "b", "censored"))
  big <- data.frame(time = c(1.5e308, 1.6e308), e = c(1, 0))
  s_big <- pch_setup(Surv(time, e) ~ 1, big, list(~ intervals()), breaks = c(0, 1.7e308))
  errors <- list(
    list(quote(pch_fit(sf, d[0, ])), "no exposure: there is nothing to estimate"),
    list(quote(pch_fit(sf, d[1, ])), "Cause 'a' has no events"),
    list(quote(pch_fit(sf, no_b)), "Cause 'b' has no events.*Drop the cause"),
    list(quote(pch_fit(s_late, d_late)), "Interval \\(0,0.5\\] has no exposure.*Merge it"),
    list(quote(pch_fit(sf, d[1:6, ], cv = TRUE, learners = "m")), "every fold|no events"),
    list(quote(pch_fit(s_big, big)), "overflows")
  )
  for (e in errors) {
    err <- tryCatch(eval(e[[1]]), error = identity)
    expect_s3_class(err, "tarnwick_error_data")
    expect_match(conditionMessage(err), e[[2]])
    expect_identical(deparse(conditionCall(err)[[1]]), "pch_fit")
  }
  # an interval without events of cause b: its rate is estimated as 0
  d2 <- transform(d, event = replace(event, event == "b" & time > 2, "censored"))
  expect_warning(f2 <- pch_fit(sf, d2), "interval\\(2,4\\] has no events",
                 class = "tarnwick_warning_boundary")
  b <- coef(f2, "b")
  expect_identical(b[["interval(2,4]"]], -Inf)
  expect_true(all(is.finite(b[-3])))
  expect_identical(summary(f2)$coefficients$b$note, c("", "", "boundary", ""))
  expect_output(print(f2), "boundary estimates")
  # the other coefficients are those of the fit without the interval's rows
  pp <- person_period(d2$time, d2$status, grid)
  pp <- pp[pp$exposure > 0 & pp$interval < 3, ]
  g <- glm(event_2 ~ 0 + factor(interval) + I(d2$x[pp$id] == "yes"), poisson, pp,
           offset = log(exposure), control = glm.control(epsilon = 1e-12))
  expect_lt(rel_err(unname(b[-3]), unname(coef(g))), 1e-8)
  p <- predict(f2, data.frame(x = "no"), times = c(2, 3, 4), interval = "simulation", nsim = 200)
  expect_identical(length(unique(p$cif_b)), 1L)                # no risk of b after time 2
  expect_true(all(p$cif_b_upper < 0.5 & p$cif_b_lower > 0))    # intervals stay informative
  expect_warning(pch_fit(sf, d, maxit = 1), "did not converge", class = "tarnwick_warning_convergence")
})
