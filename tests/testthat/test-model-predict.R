library(survival)

pred_setup <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      d <- sim_pch(600, seed = 31)
      setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                       learners = list(m = ~ intervals() + steps(age, 2) + x))
      cache <<- list(d = d, setup = setup, fit = pch_fit(setup, d))
    }
    cache
  }
})

test_that("prediction for subjects equals the closed form along their own person-period rows", {
  s <- pred_setup()
  d <- s$d[c(5, 1, 77, 300, 5), ]
  times <- c(0, 0.5, 1, 1.5, 2, 3.2, 4)
  p <- predict(s$fit, d, times = times)
  expect_identical(nrow(p), nrow(d) * length(times))
  expect_identical(p$id, rep(d$id, each = length(times)))
  # by hand: each subject's rows cut at the breaks and the times, hazards
  # from its own design row and the fitted coefficients
  cuts <- setup_cuts(s$setup, "steps(age, 2)")
  grid <- sort(unique(c(s$setup$breaks, times)))
  q <- findInterval(grid[-1], s$setup$breaks, left.open = TRUE)
  for (i in seq_len(nrow(d))) {
    xrow <- c(as.numeric(d$age[i] >= cuts), as.numeric(d$x[i] == "yes"))
    haz <- sapply(s$fit$models, function(m) {
      b <- m$coefficients
      exp(b[q] + sum(xrow * b[-(1:3)]))
    })
    ref <- pch_predict(haz, dt = diff(grid), id = rep(1, length(q)))
    at <- match(times, grid[-1])
    pi <- p[p$id == d$id[i], ][seq_along(times), ]
    expect_equal(pi$survival[-1], ref$survival[at[-1]], tolerance = 1e-12)
    expect_equal(pi$cif_a[-1], ref$cif_a[at[-1]], tolerance = 1e-12)
    expect_equal(pi$cif_b[-1], ref$cif_b[at[-1]], tolerance = 1e-12)
    expect_identical(c(pi$survival[1], pi$cif_a[1], pi$cif_b[1]), c(1, 0, 0))
  }
  # risks and survival add to one; survival never rises
  expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, nrow(p)), tolerance = 1e-12)
  blocks <- rep(seq_len(nrow(d)), each = length(times))
  expect_true(all(tapply(p$survival, blocks, function(v) all(diff(v) <= 0))))
  # new subjects by cell: a subject made up with a covariate cell of the data
  new <- data.frame(age = d$age[3], x = d$x[3])
  expect_equal(predict(s$fit, new, times)[, -1], p[p$id == d$id[3], -1], ignore_attr = TRUE)
  # the risks scoring reads agree
  cm <- pch_risk(s$fit, d, times, cause = "b")
  expect_equal(cm, matrix(p$cif_b, nrow(d), byrow = TRUE))
})

test_that("simulation intervals bracket the estimate and are reproducible", {
  s <- pred_setup()
  new <- data.frame(age = c(50, 70), x = c("no", "yes"))
  set.seed(99); before <- runif(1); set.seed(99)
  p1 <- predict(s$fit, new, times = c(1, 3), interval = "simulation", nsim = 300, seed = 7)
  expect_identical(runif(1), before)             # the user's random state is untouched
  p2 <- predict(s$fit, new, times = c(1, 3), interval = "simulation", nsim = 300, seed = 7)
  expect_identical(p1, p2)
  for (v in c("survival", "cif_a", "cif_b")) {
    expect_true(all(p1[[paste0(v, "_lower")]] <= p1[[v]] & p1[[v]] <= p1[[paste0(v, "_upper")]]))
    expect_true(all(p1[[paste0(v, "_upper")]] - p1[[paste0(v, "_lower")]] > 0))
  }
  wide <- predict(s$fit, new, times = 3, interval = "simulation", nsim = 300, level = 0.99)
  narrow <- predict(s$fit, new, times = 3, interval = "simulation", nsim = 300, level = 0.5)
  expect_true(all(wide$cif_a_upper - wide$cif_a_lower > narrow$cif_a_upper - narrow$cif_a_lower))
})

test_that("predict refuses what it cannot use", {
  s <- pred_setup()
  new <- data.frame(age = 50, x = "no")
  expect_error(predict(s$fit, new, times = 5), "last break", class = "tarnwick_error_argument")
  expect_error(predict(s$fit, new, times = -1), class = "tarnwick_error_argument")
  expect_error(predict(s$fit, new, times = 1, interval = "boot"), class = "tarnwick_error_argument")
  expect_error(predict(s$fit, data.frame(age = 50, x = "other"), times = 1),
               class = "tarnwick_error_data")
  expect_error(predict(s$fit, data.frame(age = NA, x = "no"), times = 1),
               class = "tarnwick_error_data")
  expect_error(pch_risk(s$fit, new, 1, cause = "c"), class = "tarnwick_error_argument")
})

test_that("plot draws the chosen subjects with intervals and the Aalen-Johansen estimate", {
  s <- pred_setup()
  new <- data.frame(age = c(50, 70), x = c("no", "yes"))
  f <- tempfile(fileext = ".png")
  grDevices::png(f)
  p <- plot(s$fit, new, times = c(0, 1, 2, 3, 4), interval = "simulation", nsim = 100,
            aalen_johansen = s$d, cause = "b", xlab = "years")
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
  expect_identical(p, predict(s$fit, new, times = c(0, 1, 2, 3, 4), interval = "simulation",
                              nsim = 100))
  # the Aalen-Johansen helper is survfit's estimate, also for counting-process data
  aj <- tarnwick:::aalen_johansen_cif(s$setup, s$d)
  sf <- survfit(Surv(time, event) ~ 1, data = s$d)
  expect_equal(aj$cif[-1, "a"], sf$pstate[, match("a", sf$states)])
  ep <- transform(s$d, start = 0)
  setup2 <- pch_setup(Surv(start, time, event) ~ 1, ep, learners = list(~ intervals()),
                    id = "id", breaks = c(0, 1, 2, 4))
  expect_equal(tarnwick:::aalen_johansen_cif(setup2, ep)$cif, aj$cif)
  expect_error(plot(s$fit, new[0, ]), class = "tarnwick_error_argument")
  expect_error(plot(s$fit, new, cause = "c"), class = "tarnwick_error_argument")
})

test_that("predict evaluates the chosen learners only, refuses unknown arguments and gives every type", {
  s <- pred_setup()
  setup2 <- pch_setup(Surv(time, event) ~ 1, s$d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                      learners = list(base = ~ intervals(), m = ~ intervals() + steps(age, 2) + x))
  fb <- pch_fit(setup2, s$d, learners = "base")
  p <- predict(fb, data.frame(row.names = 1:2), times = c(1, 3))   # no covariates needed
  expect_identical(nrow(p), 4L)
  expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, 4), tolerance = 1e-12)
  new <- data.frame(age = c(50, 70), x = c("no", "yes"))
  bad <- list(
    list(quote(predict(s$fit, new, times = 1, intervals = "simulation")), "Unknown argument: 'intervals'"),
    list(quote(predict(s$fit, new, times = 1, from = 2)), "Unknown argument: 'from'"),
    list(quote(predict(s$fit, times = 1)), "'newdata' is missing"),
    list(quote(predict(s$fit, new)), "'times' is missing"),
    list(quote(coef(s$fit, bogus = 1)), "Unknown argument: 'bogus'"),
    list(quote(predict(s$fit, new, times = 1, type = "risk")), "'type' must be one of")
  )
  for (b in bad) {
    err <- tryCatch(eval(b[[1]]), error = identity)
    expect_s3_class(err, "tarnwick_error_argument")
    expect_match(conditionMessage(err), b[[2]])
  }
  times <- c(0, 0.5, 1, 2.5, 4)
  cif <- predict(s$fit, new, times)
  sv <- predict(s$fit, new, times, type = "survival")
  hz <- predict(s$fit, new, times, type = "hazard")
  expect_identical(sv$survival, cif$survival)
  expect_identical(names(hz), c("id", "time", "hazard_a", "hazard_b"))
  # the hazard is the rate of the interval holding each time (time 0: the first)
  haz <- tarnwick:::cell_hazards(s$fit, tarnwick:::encode_cells(s$setup, new)$key)
  q <- c(1, 1, 1, 3, 3)
  expect_equal(hz$hazard_a, c(haz$a[q, 1], haz$a[q, 2]))
  # survival falls at the total hazard: -d log S / dt over a piece within one interval
  ds <- -diff(log(predict(s$fit, new[1, ], c(2.5, 3), type = "survival")$survival)) / 0.5
  expect_equal(ds, sum(hz[hz$id == 1 & hz$time == 2.5, c("hazard_a", "hazard_b")]), tolerance = 1e-12)
  si <- predict(s$fit, new, 2, type = "survival", interval = "simulation", nsim = 100)
  expect_identical(names(si), c("id", "time", "survival", "survival_lower", "survival_upper"))
  # fit methods: vcov, confint, nobs, the call
  expect_identical(dim(vcov(s$fit, cause = "a")), rep(length(coef(s$fit, "a")), 2L))
  ci <- confint(s$fit, cause = "a", level = 0.9)
  se <- sqrt(diag(vcov(s$fit, "a")))
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.95) * se))
  expect_identical(nobs(s$fit), length(unique(s$d$id)))
  expect_identical(s$fit$call[[1]], quote(pch_fit))
  sm <- summary(s$fit)$coefficients$a
  expect_equal(sm$lower, exp(confint(s$fit, cause = "a")[, 1]), ignore_attr = TRUE)
})

test_that("risk from an entry time is the conditional risk, read directly from the start", {
  s <- pred_setup()
  new <- data.frame(id = c("p", "q"), age = c(50, 70), x = c("no", "yes"), now = c(0.7, 2))
  t <- c(0, 0.5, 1.3, 2)
  for (st in list(1.2, "now")) {
    p <- predict(s$fit, new, times = t, start = st)
    expect_identical(names(p), c("id", "start", "time", "survival", "cif_a", "cif_b"))
    s0 <- if (is.character(st)) new$now else rep(st, 2)
    expect_identical(p$start, rep(s0, each = length(t)))
    expect_identical(p$time, rep(t, 2))
    for (i in 1:2) {
      u <- predict(s$fit, new[i, ], times = c(s0[i], s0[i] + t))
      S0 <- u$survival[1]
      pi <- p[p$id == new$id[i], ]
      expect_equal(pi$survival, u$survival[-1] / S0, tolerance = 1e-12)
      expect_equal(pi$cif_a, (u$cif_a[-1] - u$cif_a[1]) / S0, tolerance = 1e-12)
      expect_equal(pi$cif_b, (u$cif_b[-1] - u$cif_b[1]) / S0, tolerance = 1e-12)
    }
    expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, nrow(p)), tolerance = 1e-12)
  }
  # intervals of the conditional risk itself
  pi <- predict(s$fit, new, times = c(1, 2), start = "now", interval = "simulation", nsim = 200)
  expect_true(all(pi$cif_a_lower <= pi$cif_a & pi$cif_a <= pi$cif_a_upper))
  expect_identical(pi, predict(s$fit, new, times = c(1, 2), start = "now",
                               interval = "simulation", nsim = 200))
  bad <- list(
    list(quote(predict(s$fit, new, times = 3, start = 2)), "stay within the grid"),
    list(quote(predict(s$fit, new, times = 1, start = 4)), "'start' must lie within the grid"),
    list(quote(predict(s$fit, new, times = 1, start = "later")), "names no column"),
    list(quote(predict(s$fit, new, times = 1, start = c(1, 2))), "length 1")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], class = "tarnwick_error_argument")
})

test_that("a covariate path is followed: the risk after a change is the other covariate's, from then on", {
  d <- sim_pch(800, seed = 32)
  d$entry <- 0
  s <- pch_setup(Surv(entry, time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                 learners = list(m = ~ intervals() + x))
  fit <- pch_fit(s, d)
  change <- 1.5
  path <- data.frame(id = "P", entry = c(0, change), x = c("no", "yes"))
  t <- c(0.5, 1.5, 2, 3, 4)
  p <- predict(fit, path, times = t)
  expect_identical(nrow(p), length(t))
  one <- predict(fit, path[1, ], times = c(t, change))
  before <- t <= change
  two <- predict(fit, path[2, ], times = t[!before] - change, start = change)
  expect_equal(p$cif_a[before], one$cif_a[seq_along(t)][before], tolerance = 1e-12)
  S1 <- one$survival[length(t) + 1]
  F1 <- one$cif_a[length(t) + 1]
  after <- !before
  expect_equal(p$survival[after], S1 * two$survival, tolerance = 1e-12)
  expect_equal(p$cif_a[after], F1 + S1 * two$cif_a, tolerance = 1e-12)
  # rows in any order; a path without change equals one row
  expect_identical(predict(fit, path[2:1, ], times = t), p)
  flat <- data.frame(id = "F", entry = c(0, change), x = "no")
  expect_equal(predict(fit, flat, times = t)[, -1], predict(fit, flat[1, ], times = t)[, -1],
               tolerance = 1e-12)
  expect_error(predict(fit, transform(path, entry = 0), times = 1), "two rows beginning",
               class = "tarnwick_error_data")
})

test_that("a grid may start at the earliest entry; plots and the Aalen-Johansen reference start there or at 'start'", {
  set.seed(51)
  n <- 600
  d <- data.frame(id = seq_len(n), entry = runif(n, 50, 70))
  d$exit <- pmin(d$entry + rexp(n, 0.05), 95)
  d$cause <- factor(ifelse(d$exit < 95, sample(1:2, n, TRUE), 0), 0:2, c("cens", "a", "b"))
  s <- pch_setup(Surv(entry, exit, cause) ~ 1, d, id = "id", learners = list(~ intervals()),
                 min_events = 5)
  expect_identical(s$breaks[1], min(d$entry))
  s50 <- pch_setup(Surv(entry, exit, cause) ~ 1, d, id = "id", learners = list(~ intervals()),
                   breaks = c(50, 60, 70, 80, 95))
  tab <- pch_tabulate(s50, d)
  # exposure per interval: each row's time at risk within it
  by_q <- tapply(tab$rows$exposure, tab$rows$interval, sum)
  ref <- sapply(1:4, function(q) sum(pmax(0, pmin(d$exit, s50$breaks[q + 1]) -
                                            pmax(d$entry, s50$breaks[q]))))
  expect_equal(unname(as.vector(by_q)), ref, tolerance = 1e-12)
  err <- tryCatch(pch_tabulate(s50, transform(d, entry = replace(entry, 7, 45))), error = identity)
  expect_s3_class(err, "tarnwick_error_data")
  expect_match(conditionMessage(err), "Row 7 enters at 45, before the first break \\(50\\)")
  expect_error(pch_setup(Surv(exit, cause) ~ 1, d, list(~ intervals()), breaks = c(50, 95)),
               "Row 1 enters at 0", class = "tarnwick_error_data")
  fit <- pch_fit(s50, d)
  expect_error(predict(fit, d[1, ], times = 40), "before the first break",
               class = "tarnwick_error_argument")
  expect_identical(predict(fit, d[1, ], times = 50)$survival, 1)
  # the Aalen-Johansen reference from a start: survfit's with start.time
  for (st in c(55, 70)) {
    aj <- tarnwick:::aalen_johansen_cif(s50, d, start = st)
    sf <- survfit(Surv(entry, exit, cause) ~ 1, data = d, id = id, start.time = st)
    expect_equal(aj$cif[-1, "b"], sf$pstate[, match("b", sf$states)], tolerance = 1e-12)
    expect_identical(aj$time[1], st)
  }
  pdf(NULL)
  on.exit(dev.off())
  p <- plot(fit, data.frame(row.names = 1), start = 70, aalen_johansen = d)
  expect_identical(range(p$start + p$time), c(70, 95))
  expect_identical(tarnwick:::person_labels(fit, data.frame(row.names = 1), NULL, 1L), "baseline")
  expect_error(plot(fit, data.frame(now = c(60, 70)), start = "now", aalen_johansen = d),
               "one start", class = "tarnwick_error_argument")
})

test_that("predictions computed a block of profiles, curves and draws at a time are those of one block", {
  skip_if_not_installed("mgcv")
  d <- sim_numeric(800, seed = 12)
  # people of distinct continuous ages, some of them twice (rows 7-9 are
  # rows 1-3 again): duplicated people share a curve and give the same rows
  new <- data.frame(age = c(41.3, 77.9, 60.25, 52.5, 68.125, 45), x = c("no", "yes", "yes", "no", "no", "yes"),
                    now = c(0, 1, 0.5, 2, 1, 0))
  new <- new[c(1:6, 1:3), ]
  new$now[7:9] <- new$now[1:3]
  cases <- list(glm = list(~ intervals() + splines::ns(age, 3) + x, "glm"),
                gam = list(~ intervals() + s(age, k = 5) + x, "gam"))
  for (cs in cases) {
    setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 2, 4, 6, 10), nfold = 3,
                       learners = list(m = cs[[1]]))
    fit <- suppressWarnings(pch_fit(setup, d, engine = cs[[2]]))
    for (start in list(NULL, "now")) for (type in c("cif", "hazard")) {
      run <- function() predict(fit, new, times = c(0, 1.5, 5), start = start, type = type,
                                interval = "simulation", nsim = 40, seed = 5)
      whole <- run()
      vals <- setdiff(names(whole), "id")
      expect_identical(whole[whole$id %in% 7:9, vals], whole[whole$id %in% 1:3, vals],
                       ignore_attr = TRUE)
      # 1 byte: one profile, curve and draw per block; 70 kB: a few
      for (size in c(1, 7e4)) {
        op <- options(tarnwick.prediction_memory = size)
        blocked <- run()
        options(op)
        expect_identical(blocked, whole)
      }
    }
  }
})

test_that("quantiles of the draws are quantile()'s; numeric terms and gam bases built once per profile are those of every row", {
  set.seed(3)
  M <- cbind(matrix(round(runif(60 * 7), 1), 60), rnorm(60), 0)
  M[5, ] <- 2
  for (probs in list(c(0.025, 0.975), c(0, 0.5, 1), 0.3))
    expect_identical(tarnwick:::row_quantiles(M, probs),
                     matrix(apply(M, 1, quantile, probs = probs, names = FALSE), length(probs)))
  d <- sim_numeric(600, seed = 4)
  new <- data.frame(age = c(50, 61.5, 50, 70), x = c("no", "yes", "yes", "no"))
  profile_rows <- function(setup) tarnwick:::profile_rows(setup, tarnwick:::profiles(
    tarnwick:::encode_cells(setup, new), seq_len(4)))
  # a profile's rows in every interval are one run; taken interval by
  # interval, no two neighbouring rows are alike
  s1 <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 2, 4, 10), nfold = 3,
                  learners = list(m = ~ intervals() + splines::ns(age, 3):x + log(age)))
  rows <- profile_rows(s1)
  o <- order(rows$interval)
  apart <- tarnwick:::learner_design(s1, "m", lapply(rows$codes, `[`, o), rows$interval[o],
                                     lapply(rows$values, `[`, o))
  expect_identical(as.matrix(tarnwick:::profile_design(s1, "m", rows))[o, ], as.matrix(apart))
  skip_if_not_installed("mgcv")
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 2, 4, 10), nfold = 3,
                     learners = list(m = ~ intervals() + s(age, by = x, k = 5) + x))
  fit <- suppressWarnings(pch_fit(setup, d, engine = "gam"))
  m <- fit$models$a
  rows <- profile_rows(setup)
  X <- tarnwick:::profile_design(setup, "m", rows)
  sm <- attr(X, "smooths")
  full <- mgcv::predict.gam(m$gam, newdata = c(list(.X = as.matrix(X)[, m$par], .off = numeric(12)),
                                               sm$frame), type = "lpmatrix")
  expect_identical(unname(tarnwick:::model_linear(m, X)),
                   unname(cbind(as.matrix(X), full[, -seq_along(m$par)])))
})

test_that("blocked simulation intervals follow covariate paths: curves over several cells", {
  d <- sim_pch(600, seed = 34)
  d$entry <- 0
  sp <- pch_setup(Surv(entry, time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                  learners = list(m = ~ intervals() + steps(age, 2) + x))
  fp <- pch_fit(sp, d)
  paths <- data.frame(id = c("P", "P", "Q", "R", "R", "R", "S"),
                      entry = c(0, 1.5, 0, 0, 0.5, 2.5, 0), age = c(50, 50, 70, 45, 45, 66, 58),
                      x = c("no", "yes", "yes", "yes", "no", "no", "no"))
  for (start in list(NULL, 0.75)) for (type in c("cif", "hazard")) {
    run <- function() predict(fp, paths, times = c(0.25, 1, 2.5), start = start, type = type,
                              interval = "simulation", nsim = 60, seed = 5)
    whole <- run()
    for (size in c(1, 7e4)) {
      op <- options(tarnwick.prediction_memory = size)
      blocked <- run()
      options(op)
      expect_identical(blocked, whole)
    }
  }
})

test_that("a prediction that needs a column the fit did not estimate warns, naming the rows and the column", {
  d <- sim_pch(600, seed = 31)
  d$x2 <- d$x
  d$g <- factor(ifelse(d$x == "yes", "b", "a"), levels = c("a", "b", "c"))
  d$g[1] <- "c"
  db <- d
  db$event[db$x == "yes" & db$event == "b"] <- "censored"
  mk <- function(learner, data = d, fit_data = data, engine = "glm") {
    s <- pch_setup(Surv(time, event) ~ 1, data, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                   learners = list(m = learner))
    suppressWarnings(pch_fit(s, fit_data, engine = engine))
  }
  cases <- list(
    # steps(na = "level") fitted on data without a missing value
    list(fit = mk(~ intervals() + steps(age, 2, na = "level") + x),
         new = data.frame(age = c(50, NA, 70), x = "no"), rows = 2L, column = "age=NA",
         reason = "absent"),
    # a level of the set-up absent from the data fitted
    list(fit = mk(~ intervals() + g, fit_data = d[-1, ]),
         new = data.frame(g = c("c", "a", "c")), rows = c(1L, 3L), column = "g=c", reason = "absent"),
    # a cut point above all the data, and values beyond it, by every engine
    list(fit = mk(~ intervals() + steps(age, cuts = c(50, 200)) + x),
         new = data.frame(age = c(60, 250), x = "yes"), rows = 2L, column = "age>=200",
         reason = "absent"),
    list(fit = mk(~ intervals() + steps(age, cuts = c(50, 200)) + x, engine = "glmnet"),
         new = data.frame(age = c(60, 250), x = "yes"), rows = 2L, column = "age>=200",
         reason = "absent"),
    list(fit = mk(~ intervals() + steps(age, cuts = c(50, 200)) + x, engine = "gam"),
         new = data.frame(age = c(60, 250), x = "yes"), rows = 2L, column = "age>=200",
         reason = "absent"),
    # an aliased column, x2 being x: needed only as the data have it (x2 =
    # x), the prediction is estimable; x2 without x is not
    list(fit = mk(~ intervals() + x + x2),
         new = data.frame(x = c("yes", "no", "no"), x2 = c("yes", "yes", "no")),
         rows = 2L, column = "x2=yes", reason = "aliased"),
    # a rate fitted at 0: cause b has no events with x = "yes"
    list(fit = mk(~ intervals() + x, data = db), new = data.frame(x = c("no", "yes")), rows = 2L,
         column = "x=yes", reason = "boundary", cause = "b")
  )
  for (cs in cases) {
    w <- tryCatch(predict(cs$fit, cs$new, times = c(1, 3)), warning = identity)
    expect_s3_class(w, "tarnwick_warning_unestimated")
    expect_identical(w$rows, cs$rows)
    expect_identical(unique(w$columns$column), cs$column)
    expect_identical(unique(w$columns$reason), cs$reason)
    expect_identical(unique(w$columns$cause), if (is.null(cs$cause)) c("a", "b") else cs$cause)
    expect_match(conditionMessage(w), cs$column, fixed = TRUE)
    expect_identical(w$call[[1]], quote(predict.tw_fit))
    # the same people through every road: the risk of one cause, and a plot
    expect_warning(pch_risk(cs$fit, cs$new, 1, cause = w$columns$cause[1]),
                   class = "tarnwick_warning_unestimated")
    # people who need only estimated columns are predicted without a word
    expect_no_warning(predict(cs$fit, cs$new[-cs$rows, , drop = FALSE], times = c(1, 3)))
  }
  # only the intervals a curve runs over count: cause b has no events after 2
  dl <- d
  dl$event[dl$event == "b" & dl$time > 2] <- "censored"
  late <- mk(~ intervals() + x, data = dl)
  new <- data.frame(x = c("no", "yes"), now = c(0.5, 2.5))
  expect_no_warning(predict(late, new, times = c(0, 1, 2)))
  expect_no_warning(predict(late, new[1, ], times = c(0.5, 1.5), start = "now"))
  w <- tryCatch(predict(late, new, times = 1, start = "now"), warning = identity)
  expect_identical(w$rows, 2L)
  expect_identical(unique(w$columns$column), "interval(2,4]")
})

test_that("a rate fitted at 0 keeps its estimate, and its simulation interval reaches the exact Poisson limit", {
  d <- sim_pch(600, seed = 31)
  d$event[d$x == "yes" & d$event == "b"] <- "censored"
  s <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                 learners = list(m = ~ intervals() + x))
  fit <- suppressWarnings(pch_fit(s, d))
  expect_identical(coef(fit, "b")[["x=yes"]], -Inf)
  new <- data.frame(x = c("no", "yes"))
  times <- c(1, 2.5, 4)
  p <- suppressWarnings(predict(fit, new, times, interval = "simulation", nsim = 1000, seed = 3))
  yes <- p[p$id == 2, ]
  expect_identical(yes$cif_b, c(0, 0, 0))                      # the estimate stays 0
  expect_true(all(yes$cif_b_lower == 0 & yes$cif_b_upper > 0))  # the band does not collapse
  # the exact limit: x = "yes" at the rate -log(0.025) / E of 0 events in its
  # exposure E (as the column's mean rate over its exposure), the rest at
  # the estimates
  E <- sum(d$time[d$x == "yes"])
  bq <- coef(fit, "b")[1:3]
  Eq <- sapply(1:3, function(q) sum(pmax(0, pmin(d$time[d$x == "yes"], s$breaks[q + 1]) - s$breaks[q])))
  bx <- log(-log(0.025) / E / (sum(Eq * exp(bq)) / E))
  grid <- c(0, 1, 2, 2.5, 4)
  q <- c(1, 2, 3, 3)
  haz <- cbind(a = exp(coef(fit, "a")[q] + coef(fit, "a")[["x=yes"]]), b = exp(bq[q] + bx))
  limit <- pch_predict(haz, dt = diff(grid), id = rep(1, 4))$cif_b[c(1, 3, 4)]
  expect_true(all(yes$cif_b_upper >= limit * (1 - 1e-12)))
  expect_true(all(yes$cif_b_upper <= 1.5 * limit))
  for (v in c("survival", "cif_a", "cif_b"))
    expect_true(all(p[[paste0(v, "_lower")]] <= p[[v]] & p[[v]] <= p[[paste0(v, "_upper")]]))
  # people not touching the column: the intervals of the draws without it
  draws <- tarnwick:::simulate_draws(fit, 1000, 3L, widen = FALSE)
  road <- tarnwick:::prediction_road(fit, new[1, , drop = FALSE], times, NULL)
  plain <- tarnwick:::simulate_bounds(fit, road$people$cells, road$pieces, "cif", 1000, 3L,
                                      c(0.025, 0.975), draws = draws)
  expect_identical(p$cif_a_lower[p$id == 1], plain$cif_a[1, ])
  expect_identical(p$cif_b_upper[p$id == 1], plain$cif_b[2, ])
  widened <- tarnwick:::simulate_draws(fit, 1000, 3L)
  expect_identical(widened$a, draws$a)
  expect_identical(widened$b[, 1:3], draws$b[, 1:3])
})

test_that("0 rows of new data give 0 rows of the right shape, arguments checked all the same", {
  s <- pred_setup()
  new <- data.frame(age = c(50, 70), x = c("no", "yes"), now = c(0.5, 1))
  for (args in list(list(times = c(1, 2)), list(times = 1, start = "now"),
                    list(times = 1, type = "hazard"), list(times = 2, interval = "simulation"))) {
    one <- do.call(predict, c(list(s$fit, new[1, ]), args))
    none <- do.call(predict, c(list(s$fit, new[0, ]), args))
    expect_identical(names(none), names(one))
    expect_identical(nrow(none), 0L)
  }
  expect_identical(dim(pch_risk(s$fit, new[0, ], c(1, 2), cause = "a")), c(0L, 2L))
  expect_error(predict(s$fit, new[0, ], times = 9), "last break", class = "tarnwick_error_argument")
  expect_error(predict(s$fit, new[0, ], times = 1, start = "later"), "names no column",
               class = "tarnwick_error_argument")
})

test_that("each person's own time, counted from their own start, is the prediction of each alone", {
  s <- pred_setup()
  new <- data.frame(id = c("p", "q", "r"), age = c(50, 70, 50), x = c("no", "yes", "no"),
                    now = c(0.5, 1, 0.5), h = c(3, 0.5, 1.25))
  for (start in list(NULL, "now", 0.5)) {
    p <- predict(s$fit, new, times = "h", start = start, interval = "simulation", nsim = 50)
    expect_identical(nrow(p), 3L)
    expect_identical(p$time, new$h)
    for (i in 1:3) {
      st <- if (is.character(start)) new$now[i] else start
      alone <- predict(s$fit, new[i, ], times = new$h[i], start = st, interval = "simulation",
                       nsim = 50)
      expect_equal(p[i, -1], alone[, -1], tolerance = 1e-12, ignore_attr = TRUE)
    }
    expect_equal(pch_risk(s$fit, new, "h", cause = "b", start = start)[, 1], p$cif_b)
  }
  # the grid is checked person by person: start 0.5 + 3 and start 1 + 2.5 fit, 1 + 3.5 not
  ok <- transform(new, h = c(3, 2.5, 1))
  expect_silent(predict(s$fit, ok, times = "h", start = "now"))
  err <- tryCatch(predict(s$fit, transform(new, h = c(1, 3.5, 1)), times = "h", start = "now"),
                  error = identity)
  expect_s3_class(err, "tarnwick_error_argument")
  expect_match(conditionMessage(err), "'newdata\\$h' from the start.*the start 1 plus 3.5")
  expect_error(predict(s$fit, new, times = "horizon"), "names no column",
               class = "tarnwick_error_argument")
  expect_error(plot(s$fit, new, times = "h"), "shared by everyone",
               class = "tarnwick_error_argument")
  expect_error(predict(s$fit, transform(new, h = -1), times = "h"), "'newdata\\$h'",
               class = "tarnwick_error_argument")
  # a covariate path takes one own time per person
  d <- sim_pch(400, seed = 32)
  d$entry <- 0
  sp <- pch_setup(Surv(entry, time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                  learners = list(m = ~ intervals() + x))
  fp <- pch_fit(sp, d)
  path <- data.frame(id = c("P", "P", "Q"), entry = c(0, 1.5, 0), x = c("no", "yes", "yes"),
                     h = c(3, 3, 2))
  pp <- predict(fp, path, times = "h")
  expect_equal(pp$cif_a, c(predict(fp, path[1:2, ], times = 3)$cif_a,
                           predict(fp, path[3, ], times = 2)$cif_a), tolerance = 1e-12)
  expect_error(predict(fp, transform(path, h = c(3, 2, 2)), times = "h"),
               "'times' must be the same on every row", class = "tarnwick_error_data")
})

test_that("pch_risk() is predict()'s risk of one cause, and with folds the held-out risk", {
  s <- pred_setup()
  d <- s$d[1:40, ]
  times <- c(0.5, 2, 3)
  r <- pch_risk(s$fit, d, times, cause = "b")
  p <- predict(s$fit, d, times)
  expect_identical(r, matrix(p$cif_b, nrow(d), byrow = TRUE))
  fold <- tarnwick:::data_folds(s$setup, d)$fold
  held <- pch_risk(s$fit, d, times, cause = 2, fold = fold)
  for (f in unique(fold)) {
    ff <- tarnwick:::fit_fold(s$fit, f, vcov = FALSE)
    expect_equal(held[fold == f, ], pch_risk(ff, d[fold == f, ], times, "b"), tolerance = 1e-12)
  }
  bad <- list(
    list(quote(pch_risk(s$fit, d, times)), "'cause' is missing"),
    list(quote(pch_risk(s$fit, d, times, "b", strat = 1)), "Unknown argument: 'strat'"),
    list(quote(pch_risk(s$fit, d, times, "b", fold = 1)), "'fold' must have the same length"),
    list(quote(pch_risk(s$fit, d, times, "b", fold = rep(9, nrow(d)))), "'fold' must be")
  )
  for (b in bad) {
    err <- tryCatch(eval(b[[1]]), error = identity)
    expect_s3_class(err, "tarnwick_error_argument")
    expect_match(conditionMessage(err), b[[2]])
    expect_identical(err$call[[1]], quote(pch_risk.tw_fit))
  }
})

test_that("a term that cannot be evaluated at a person's value is an error with the user's call", {
  d <- sim_pch(400, seed = 35)
  s <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                 learners = list(m = ~ intervals() + log(age)))
  fit <- pch_fit(s, d)
  new <- data.frame(age = c(50, 0))
  for (cl in list(quote(predict(fit, new, times = 1)),
                  quote(predict(fit, new, times = 1, interval = "simulation", nsim = 20)),
                  quote(pch_risk(fit, new, 1, "a")),
                  quote(pch_effect(fit, "age", at = c(0, 50))))) {
    err <- tryCatch(suppressWarnings(eval(cl)), error = identity)
    expect_s3_class(err, "tarnwick_error_data")
    expect_match(conditionMessage(err), "log(age) is not finite", fixed = TRUE)
    expect_identical(deparse(conditionCall(err)[-1]), deparse(cl[-1]))
  }
})
