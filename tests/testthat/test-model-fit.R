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
  expect_warning(f2 <- pch_fit(sf, d2), "interval\\(2,4\\] has exposure but no events",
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
  # the curve runs through the interval whose rate of b was fitted at 0
  expect_warning(p <- predict(f2, data.frame(x = "no"), times = c(2, 3, 4), interval = "simulation",
                             nsim = 200), class = "tarnwick_warning_unestimated")
  expect_identical(length(unique(p$cif_b)), 1L)                # no risk of b after time 2
  expect_true(all(p$cif_b_upper < 0.5 & p$cif_b_lower > 0))    # intervals stay informative
  warned <- list()
  withCallingHandlers(pch_fit(sf, d, maxit = 1), warning = function(w) {
    warned[[length(warned) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(warned, 2L)                           # one per cause
  for (w in warned) {
    expect_s3_class(w, "tarnwick_warning_convergence")
    expect_match(conditionMessage(w), "did not converge")
  }
})

# A random table of counts by (cell, interval) with a 0/1 design: one column
# per interval, two binary covariates and their product.
random_table <- function(seed, n = 80, K = 3) {
  set.seed(seed)
  q <- rep_len(seq_len(K), n)
  a <- rbinom(n, 1, 0.5)
  b <- rbinom(n, 1, 0.3)
  X <- cbind(outer(q, seq_len(K), "==") + 0, a = a, b = b, ab = a * b)
  colnames(X)[seq_len(K)] <- paste0("q", seq_len(K))
  E <- rexp(n) * 20
  D <- rpois(n, E * exp(as.vector(X %*% c(rep(-2.5, K), 0.5, -0.3, 0.4))))
  list(X = X, D = D, E = E)
}

# glm.fit() on the rows `rows` and the columns it is given, with its
# covariance laid out over all columns.
glm_reference <- function(X, D, E, rows, cols, opts) {
  g <- suppressWarnings(glm.fit(X[rows, cols, drop = FALSE], D[rows], offset = log(E[rows]),
                                family = poisson(), control = do.call(glm.control, opts)))
  b <- rep(NA_real_, ncol(X))
  b[cols] <- g$coefficients
  V <- matrix(NA_real_, ncol(X), ncol(X))
  piv <- which(cols)[g$qr$pivot[seq_len(g$rank)]]
  V[piv, piv] <- chol2inv(g$qr$qr[seq_len(g$rank), seq_len(g$rank), drop = FALSE])
  list(b = b, V = V, deviance = g$deviance, iter = g$iter, rank = g$rank, converged = g$converged)
}

test_that("the Poisson fit gives glm.fit()'s estimates, aliased columns, boundary and iterations", {
  opts <- list(epsilon = 1e-10, maxit = 50L)
  t1 <- random_table(1)
  # aliased: a copy of a column, the sum of two interval columns, a column
  # without rows; glm.fit() aliases the later of dependent columns. Rounding
  # leaves a dependent column a tiny positive pivot of X'WX in some tables
  # (the first two), and makes the factor fail in others.
  aliased <- function(seed, cols) {
    t <- random_table(seed)
    extra <- cbind(a2 = t$X[, "a"], ab2 = t$X[, "ab"], q12 = t$X[, "q1"] + t$X[, "q2"], none = 0)
    t$X <- cbind(t$X, extra[, cols, drop = FALSE])
    t
  }
  t2 <- list(aliased(7, "a2"), aliased(5, "ab2"), aliased(2, c("q12", "none")))
  # boundary: a column with exposure and no events, and rows without exposure
  t3 <- random_table(3, n = 120)
  z <- rep_len(c(0, 0, 0, 1), 120)
  t3$X <- cbind(t3$X, z = z)
  t3$D[z == 1 | seq_len(120) %in% 5:7] <- 0
  t3$E[5:7] <- 0
  # large counts, overdispersed: a large deviance
  t4 <- random_table(4, n = 400)
  t4$E <- t4$E * 1e3
  t4$D <- rpois(400, t4$E * exp(as.vector(t4$X %*% c(rep(-2.5, 3), 0.5, -0.3, 0.4)) +
                                  rnorm(400, 0, 0.3)))
  cases <- list(
    list(name = "plain", t = t1),
    list(name = "aliased 1", t = t2[[1]]),
    list(name = "aliased 2", t = t2[[2]]),
    list(name = "aliased 3", t = t2[[3]]),
    list(name = "boundary", t = t3, rows = z == 0 & t3$E > 0, cols = c(rep(TRUE, 6), FALSE)),
    # the same iterates: stopped after two, not converged; stopped early by
    # the relative change of a large deviance
    list(name = "maxit", t = t1, opts = list(epsilon = 1e-10, maxit = 2L)),
    list(name = "epsilon", t = t4, opts = list(epsilon = 1e-5, maxit = 50L))
  )
  for (cs in cases) {
    t <- cs$t
    if (is.null(cs$opts)) cs$opts <- opts
    if (is.null(cs$rows)) cs$rows <- rep(TRUE, nrow(t$X))
    if (is.null(cs$cols)) cs$cols <- rep(TRUE, ncol(t$X))
    m <- fit_glm(Matrix::Matrix(t$X, sparse = TRUE), t$D, t$E, cs$opts)
    ref <- glm_reference(t$X, t$D, t$E, cs$rows, cs$cols, cs$opts)
    bnd <- !cs$cols
    info <- cs$name
    expect_identical(unname(is.na(m$coefficients)), is.na(ref$b) & !bnd, info = info)
    expect_identical(unname(m$coefficients[bnd]), rep(-Inf, sum(bnd)), info = info)
    expect_identical(unname(m$zero_rate), bnd, info = info)
    ok <- !is.na(ref$b)
    expect_lt(rel_err(unname(m$coefficients[ok]), ref$b[ok]), 1e-8)
    expect_lt(rel_err(unname(m$vcov[!is.na(ref$V)]), ref$V[!is.na(ref$V)]), 1e-6)
    expect_identical(is.na(unname(m$vcov)), is.na(ref$V), info = info)
    expect_equal(m$deviance, ref$deviance, tolerance = 1e-10, info = info)
    expect_identical(c(m$df, m$iter, m$converged), c(ref$rank, ref$iter, ref$converged),
                     info = info)
    # started near the estimate: the same estimate, in fewer iterations
    if (ref$converged && cs$opts$epsilon <= 1e-10) {
      start <- ifelse(is.finite(ref$b), ref$b + 0.05, 0)
      w <- fit_glm(Matrix::Matrix(t$X, sparse = TRUE), t$D, t$E, cs$opts, start = start)
      expect_lt(rel_err(unname(w$coefficients[ok]), ref$b[ok]), 1e-8)
      expect_identical(is.na(w$coefficients), is.na(m$coefficients), info = info)
      expect_lt(w$iter, m$iter)
    }
  }
  # the pair sums give X'WX for any values of the design, not only 0/1
  set.seed(4)
  Xv <- Matrix::rsparsematrix(50, 7, density = 0.3)
  w <- runif(50)
  expect_equal(pair_sums(design_pairs(Xv), w, 1:7), as.matrix(Matrix::crossprod(Xv, w * Xv)),
               tolerance = 1e-14)
})

test_that("fits of one design side by side are, bit for bit, the fits made one at a time", {
  opts <- list(epsilon = 1e-10, maxit = 50L)
  # columns of counts that differ in their boundary (z without events, rows
  # without exposure), their number of iterations (large counts) and their
  # aliased columns (a level without rows left in one of them)
  t <- random_table(3, n = 120)
  z <- rep_len(c(0, 0, 0, 1), 120)
  X <- cbind(t$X, z = z, none = as.numeric(seq_len(120) %in% 5:7))
  D <- cbind(t$D, replace(t$D, z == 1 | seq_len(120) %in% 5:7, 0), t$D)
  E <- cbind(t$E, replace(t$E, 5:7, 0), t$E * 1e3)
  set.seed(9)
  D[, 3] <- rpois(120, E[, 3] * exp(as.vector(t$X %*% c(rep(-2.5, 3), 0.5, -0.3, 0.4))))
  Xs <- Matrix::Matrix(X, sparse = TRUE)
  for (o in list(opts, list(epsilon = 1e-10, maxit = 2L))) {
    for (start in list(NULL, c(rep(-2, 3), 0.4, -0.2, 0.3, 0, 0))) {
      side <- fit_glm(Xs, D, E, o, start = start)
      one <- lapply(1:3, function(k) fit_glm(Xs, D[, k], E[, k], o, start = start))
      expect_identical(side, one)
    }
  }
  expect_true(any(side[[2]]$boundary) && !any(side[[1]]$boundary))
  # penalised (engine gam's folds), with an aliased column
  pen <- diag(c(0, 0, 0, 2, 2, 2, 0, 0))
  use <- E > 0
  act <- list(1:7, c(1:6, 8), 1:7)
  side <- poisson_irls(Xs, design_pairs(Xs), D, log(E), use, act, NULL, opts, penalty = pen)
  one <- lapply(1:3, function(k) poisson_irls(Xs, design_pairs(Xs), D[, k, drop = FALSE],
                                              log(E[, k, drop = FALSE]), use[, k, drop = FALSE],
                                              act[k], NULL, opts, penalty = pen)[[1L]])
  expect_identical(side, one)
  expect_true(anyNA(side[[2]]$coefficients))
})

# Count deviance of held-out rows at rates exp(X b), aliased columns as 0.
held_deviance <- function(X, D, E, b) {
  mu <- E * exp(as.vector(X %*% ifelse(is.na(b), 0, b)))
  2 * sum(ifelse(D > 0, D * log(D / mu), 0) - D + mu)
}

test_that("fold fits started from the fit on all data give the deviances and coefficients of cold fits", {
  d <- sim_pch(900, seed = 21)
  learners <- list(base = ~ intervals(), x = ~ intervals() + x,
                   age = ~ intervals() + steps(age, 3) * x)
  setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, id = "id",
                     breaks = c(0, 1, 2, 4), nfold = 5)
  tab <- pch_tabulate(setup, d)
  fit <- pch_fit(tab)
  st <- cell_stats(tab)
  for (j in c("a", "b")) {
    D <- st$events[[j]]
    for (l in names(learners)) {
      X <- as.matrix(learner_design(setup, l, st$codes, st$interval))
      for (k in 1:5) {
        E <- rowSums(st$exposure[, -k])
        tr <- E > 0
        g <- glm.fit(X[tr, ], rowSums(D[, -k])[tr], offset = log(E[tr]), family = poisson(),
                     control = glm.control(1e-10, 50))
        held <- st$exposure[, k] > 0 | D[, k] > 0
        expect_equal(fit$cv[[j]][k, l],
                     held_deviance(X[held, ], D[held, k], st$exposure[held, k], g$coefficients),
                     tolerance = 1e-8)
        if (l == fit$chosen[[j]])
          expect_lt(rel_err(unname(fit$models[[j]]$folds[, k]), unname(g$coefficients)), 1e-8)
      }
    }
  }
  expect_identical(dim(fit$models$a$folds), c(length(coef(fit, "a")), 5L))
})

test_that("held-out scoring from the fold coefficients kept in the fit equals scoring by refits", {
  d <- sim_pch(700, seed = 22)
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 4,
                     learners = list(base = ~ intervals(), x = ~ intervals() + x + steps(age, 3)))
  tab <- pch_tabulate(setup, d)
  refit_only <- function(fit) {
    fit$models <- lapply(fit$models, function(m) { m$folds <- NULL; m })
    fit
  }
  engines <- "glm"
  if (requireNamespace("glmnet", quietly = TRUE)) engines <- c(engines, "glmnet")
  for (engine in engines) {
    fit <- pch_fit(tab, engine = engine)
    old <- refit_only(fit)
    for (cause in c("a", "b")) {
      kept <- pch_score(fit, d, times = c(1, 3), cause = cause, cv = TRUE)
      refit <- pch_score(old, d, times = c(1, 3), cause = cause, cv = TRUE)
      expect_equal(attr(kept, "folds"), attr(refit, "folds"), tolerance = 1e-8, info = engine)
    }
    # a fold's model: the refit's coefficients, and for glm its covariance
    for (f in c(1, 4)) {
      a <- fit_fold(fit, f)
      b <- fit_fold(old, f)
      for (j in c("a", "b")) {
        expect_lt(rel_err(coef(a, j), coef(b, j)), 1e-8)
        # the refit's covariance has the weights of its last step, the kept
        # coefficients' the weights at them: they differ by that last step
        if (engine == "glm") expect_lt(rel_err(vcov(a, j), vcov(b, j)), 1e-3)
      }
      expect_null(fit_fold(fit, f, vcov = FALSE)$models$a$vcov)
    }
  }
})
