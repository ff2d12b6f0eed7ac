library(survival)

test_that("folds come from the id alone: order, chunks and type of container do not matter", {
  id <- c(sprintf("p%04d", 1:3000), "\u00fcn\u00efcode", "\u4e2d\u6587", "")
  f <- pch_folds(id, 10, seed = 3)
  expect_true(all(f %in% 1:10))
  perm <- sample(length(id))
  expect_identical(pch_folds(id[perm], 10, seed = 3), f[perm])
  expect_identical(pch_folds(id[1:7], 10, seed = 3), f[1:7])
  # a factor folds as its labels, whatever its levels and their order
  expect_identical(pch_folds(factor(id, levels = c("zz", rev(unique(id)))), 10, seed = 3), f)
  # the declared encoding does not matter
  latin <- iconv(c("\u00fcn\u00efcode", "caf\u00e9"), "UTF-8", "latin1")
  expect_identical(Encoding(latin), c("latin1", "latin1"))
  expect_identical(pch_folds(latin, 10, 3), pch_folds(c("\u00fcn\u00efcode", "caf\u00e9"), 10, 3))

  # whole numbers: integers and doubles alike, negative ones and ones up to
  # 2^53 too, whatever else is in the chunk (numbers of 2^31 and more, or
  # negative, take another path through the hash than the rest)
  small <- c(0, 1, 2, 1e5, 123456789, 2^31 - 1)
  large <- c(-1, -(2^31 - 1), 2^31, 2^40, 2^53 - 1, -(2^53 - 1), 2^53 - 2)
  fs <- pch_folds(small, 7)
  fl <- pch_folds(large, 7)
  expect_identical(pch_folds(as.integer(small), 7), fs)
  expect_identical(pch_folds(as.integer(large[1:2]), 7), fl[1:2])
  expect_identical(pch_folds(-0, 7), fs[1])
  mixed <- c(small, large)
  perm <- sample(length(mixed))
  expect_identical(pch_folds(mixed[perm], 7), c(fs, fl)[perm])
  # ids near 2^53 that differ only in their high part (by 2^31) are told apart
  expect_false(all(pch_folds(2^53 - 1:40, 7) == pch_folds(2^53 - 1:40 - 2^31, 7)))
  # more ids than one block of the hash: blocks agree with each other and
  # with the ids hashed alone
  many <- c(as.double(1:70000), 2^40 + 1:10)[sample(70010)]
  fm <- pch_folds(many, 10)
  expect_identical(fm[many == 5], pch_folds(5L, 10))
  expect_identical(fm[many > 2^31], pch_folds(many[many > 2^31], 10))
  expect_identical(pch_folds(as.character(many), 10)[1:5], pch_folds(as.character(many[1:5]), 10))
  # containers: names and dimensions are dropped, classes hash as text
  expect_identical(pch_folds(c(a = 1L, b = 2L), 7), pch_folds(1:2, 7))
  expect_identical(pch_folds(matrix(as.double(1:4), 2), 7), pch_folds(1:4, 7))
  for (case in list(list(c(1.5, 2), c("1.5", "2")),
                    list(c(TRUE, FALSE), c("TRUE", "FALSE")),
                    list(as.Date("2020-01-31"), "2020-01-31"),
                    list(factor(c(10L, 3L)), c("10", "3"))))
    expect_identical(pch_folds(case[[1]], 7), pch_folds(case[[2]], 7))

  expect_identical(pch_folds(character(), 5), integer())
  expect_identical(pch_folds(c(-3, 7, 2^45), 1), rep(1L, 3))
  expect_error(pch_folds(c("a", NA)), class = "tarnwick_error_argument")
  expect_error(pch_folds(c(1, NaN)), class = "tarnwick_error_argument")
  expect_error(pch_folds(1:3, nfold = 2.5), class = "tarnwick_error_argument")
  expect_error(pch_folds(1:3, seed = 0.5), class = "tarnwick_error_argument")
  expect_error(pch_folds(list(1, 2)), class = "tarnwick_error_argument")
})

test_that("the fold hash is balanced, spreads neighbours and is keyed by the seed", {
  chisq <- function(f, k) sum((tabulate(f, k) - length(f) / k)^2 / (length(f) / k))
  # (fold of id i, fold of id i + 1) over the k^2 pairs: a multiplicative or
  # additive hash deals consecutive ids out in a pattern and fails this
  pairs <- function(f, k) chisq((f[-length(f)] - 1L) * k + f[-1L], k * k)
  n <- 1e5
  for (ids in list(seq_len(n), 2^40 + seq_len(n), -as.double(seq_len(n)),
                   sprintf("S%07d", seq_len(n)), as.character(seq_len(n)))) {
    f <- pch_folds(ids, 10, seed = 1)
    # df 9 and 99: bounds at p < 1e-5, for fixed data and seed
    expect_lt(chisq(f, 10), 45)
    expect_lt(pairs(f, 10), 185)
    expect_lt(chisq(pch_folds(ids, 7, seed = 2), 7), 40)
    # another seed gives another assignment: about 1 in 10 agree
    for (s in c(2L, -1L, 1000003L))
      expect_equal(mean(pch_folds(ids, 10, seed = s) == f), 0.1, tolerance = 0.1)
  }
  expect_setequal(pch_folds(seq_len(n), 1000), 1:1000)
})

test_that("whole_ids() tells whole-number ids from the rest", {
  cases <- list(
    list(1:3, TRUE), list(integer(), TRUE), list(c(1, -2, 0), TRUE),
    list(c(2^53 - 1, -(2^53 - 1)), TRUE), list(c(a = 1, b = 2), TRUE),
    list(c(1L, NA), FALSE), list(c(1, NA), FALSE), list(NaN, FALSE),
    list(c(1, Inf), FALSE), list(2^53, FALSE), list(-2^53, FALSE),
    list(c(1, 2.5), FALSE), list(c(rep(1, 70000), 0.5), FALSE),
    list(factor("a"), FALSE), list(as.Date("2020-01-01"), FALSE),
    list("1", FALSE), list(TRUE, FALSE))
  for (case in cases)
    expect_identical(tarnwick:::whole_ids(case[[1]]), case[[2]], info = deparse1(case[[1]]))
})

test_that("pch_breaks covers the follow-up with enough events of every cause per interval", {
  d <- sim_pch(3000, seed = 41)
  for (m in c(1, 10, 40)) {
    b <- pch_breaks(d$time, d$event, min_events = m)
    expect_identical(b[1], 0)
    expect_identical(b[length(b)], max(d$time))
    expect_true(all(diff(b) > 0))
    q <- findInterval(d$time, b, left.open = TRUE)
    counts <- table(factor(q, seq_len(length(b) - 1)), d$event)[, c("a", "b"), drop = FALSE]
    expect_true(all(counts >= m))
  }
  expect_gt(length(pch_breaks(d$time, d$event, min_events = 10)), 10)
  expect_identical(pch_breaks(Surv(d$time, d$event), min_events = 10),
                   pch_breaks(d$time, d$event, min_events = 10))
  # a cause too rare for two intervals: one interval over the whole follow-up
  expect_identical(pch_breaks(c(1, 2, 3), c(1, 0, 2), min_events = 2), c(0, 3))
  expect_identical(pch_breaks(c(1, 2, 3), c(0, 0, 0)), c(0, 3))
  expect_error(pch_breaks(c(1, 2), c(1, 0, 1)), class = "tarnwick_error_argument")
  expect_error(pch_breaks(c(-1, 2), c(1, 0)), class = "tarnwick_error_argument")
  expect_error(pch_breaks(c(1, 2), c(1, 0), min_events = 0), class = "tarnwick_error_argument")
})

test_that("the set-up fixes cut points over subjects, levels, causes and breaks", {
  # subject 1 has many rows (time-varying), the others one: quantiles over
  # subjects give each subject one vote
  d <- data.frame(id = c(rep(1, 50), 2:11), start = c(0:49 / 10, rep(0, 10)),
                  stop = c(1:50 / 10, rep(1, 10)), status = 0, z = c(rep(100, 50), 1:10),
                  g = c(rep("a", 50), rep(c("b", "c"), 5)))
  d$status[60] <- 1
  setup <- pch_setup(Surv(start, stop, status) ~ 1, d, id = "id", breaks = c(0, 5),
                   learners = list(~ intervals() + steps(z, 1) + g))
  expect_identical(setup_cuts(setup, "steps(z, 1)"), median(c(100, 1:10)))
  setup_rows <- pch_setup(Surv(start, stop, status) ~ 1, d, id = "id", breaks = c(0, 5),
                        learners = list(~ intervals() + steps(z, 1)), cut_weights = "rows")
  expect_identical(setup_cuts(setup_rows, "steps(z, 1)"), 100)
  expect_identical(setup$xlevels$g, c("a", "b", "c"))
  expect_identical(setup$response$causes, "event")
  expect_true(setup$response$counting)
  given <- pch_setup(Surv(stop, status) ~ steps(z, 3), d, breaks = c(0, 5),
                    cuts = list(z = c(5, 2, 2)))
  expect_identical(setup_cuts(given, "steps(z, 3)"), c(2, 5))
  expect_identical(names(given$learners), "formula")
  expect_output(print(setup), "steps\\(z, 1\\)")
  # unnamed learners are named after their formula
  s2 <- pch_setup(Surv(stop, status) ~ 1, d, learners = list(~ intervals(), b = ~ g), breaks = c(0, 5))
  expect_identical(names(s2$learners), c("intervals()", "b"))
})

test_that("pch_setup refuses ill-formed set-ups in the user's terms", {
  d <- sim_pch(100, seed = 42)
  f <- Surv(time, event) ~ 1
  cases <- list(
    list(quote(pch_setup(~ x, d, list(~ x))), "argument", "two-sided"),
    list(quote(pch_setup(f, as.list(d), list(~ x))), "argument", "data frame"),
    list(quote(pch_setup(f, d)), "argument", "at least one learner"),
    list(quote(pch_setup(f, d, list(y ~ x))), "argument", "one-sided"),
    list(quote(pch_setup(f, d, list(a = ~ x, a = ~ 1))), "argument", "unique"),
    list(quote(pch_setup(f, d, list(~ steps(age)))), "model", "needs 'ncuts'"),
    list(quote(pch_setup(f, d, list(~ steps(age, 0)))), "argument", "'ncuts' must be at least 1"),
    list(quote(pch_setup(f, d, list(~ steps(age, 2, cuts = 50)))), "model", "not both"),
    list(quote(pch_setup(f, d, list(~ x), nfolds = 5)), "argument", "Unknown argument.*'nfolds'"),
    list(quote(pch_setup(f, d, list(~ x), breaks = c(0, 5), min_events = 5)), "argument",
         "not used when 'breaks' is given"),
    list(quote(pch_setup(f, d, list(~ x), min_events = 0)), "argument", "'min_events'"),
    list(quote(pch_setup(f)), "argument", "'data' is missing"),
    list(quote(pch_setup(f, d, list(~ steps(x, 2)))), "data", "numeric"),
    list(quote(pch_setup(f, d, list(~ age), bins = list(age = -1))), "argument", "bin width, must be above 0"),
    list(quote(pch_setup(f, d, list(~ age), bins = 1)), "argument", "'bins' must be at least 2"),
    list(quote(pch_setup(f, d, list(~ nothere))), "data", "cannot be evaluated"),
    list(quote(pch_setup(f, d, list(~ x), breaks = c(0, 1))), "data", "beyond the last break"),
    list(quote(pch_setup(f, d, list(~ x), breaks = c(1, 5))), "data", "Row 1 enters at 0, before the first break"),
    list(quote(pch_setup(f, d, list(~ x), breaks = c(-1, 5))), "argument", "must not start below 0"),
    list(quote(pch_setup(f, d, list(~ x), nfold = 1)), "argument", "nfold"),
    list(quote(pch_setup(f, d, list(~ x), id = "nope")), "argument", "'id'"),
    list(quote(pch_setup(f, d, list(~ x), cuts = list(1))), "argument", "cuts"),
    list(quote(pch_setup(Surv(time, status > 5) ~ 1, d, list(~ x))), "data", "at least one cause")
  )
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, paste0("tarnwick_error_", cs[[2]]))
    expect_match(conditionMessage(e), cs[[3]])
    expect_identical(deparse(conditionCall(e)[[1]]), "pch_setup")
  }
  expect_error(steps(letters, 2), class = "tarnwick_error_data")
  expect_error(intervals(), class = "tarnwick_error_model")
})

test_that("steps() is a term of R's model machinery: any ncuts expression, cut points kept, NA as a level", {
  d <- sim_pch(300, seed = 8)
  k <- 3
  s1 <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
                  learners = list(a = ~ intervals() + steps(age, k)))
  s2 <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
                  learners = list(a = ~ intervals() + steps(age, 3)))
  cp <- setup_cuts(s1, "steps(age, k)")
  expect_identical(cp, setup_cuts(s2, "steps(age, 3)"))
  # type-1 quantiles over subjects
  expect_identical(cp, unname(quantile(d$age, (1:3) / 4, type = 1)))
  # the terms keep the cut points for later evaluation, as ns() keeps knots
  pv <- attr(s1$parsed$a$terms, "predvars")[[2L]]
  expect_identical(eval(pv$cuts), cp)
  expect_null(pv$ncuts)
  # given cut points, in the term or in 'cuts'
  s3 <- pch_setup(Surv(time, event) ~ 1, d, breaks = c(0, 1, 2, 4),
                  learners = list(~ intervals() + steps(age, cuts = c(70, 50))))
  expect_identical(setup_cuts(s3, "steps(age, cuts = c(70, 50))"), c(50, 70))
  # missing values as their own level
  d$bmi <- ifelse(seq_len(nrow(d)) %% 7 == 0, NA, d$age / 3)
  expect_error(pch_setup(Surv(time, event) ~ 1, d, list(~ steps(bmi, 2)), breaks = c(0, 4)),
               class = "tarnwick_error_data")
  s4 <- pch_setup(Surv(time, event) ~ 1, d, list(m = ~ intervals() + steps(bmi, 2, na = "level")),
                  breaks = c(0, 1, 2, 4), id = "id")
  fit <- pch_fit(s4, d)
  expect_true("bmi=NA" %in% names(coef(fit, "a")))
  expect_true(all(is.finite(coef(fit, "a"))))
  p <- predict(fit, data.frame(bmi = c(NA, 10, 30)), times = 2)
  expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, 3), tolerance = 1e-12)
  # a set-up keeps of its creator's frame only what its formulas use
  make <- function() {
    big <- rnorm(5e6)
    k <- 2
    pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4),
              learners = list(a = ~ intervals() + steps(age, k)))
  }
  s5 <- make()
  expect_lt(length(serialize(s5, NULL)), 2e5)
  expect_identical(get("k", environment(s5$learners$a)), 2)
})

test_that("column labels never collide, and columns are matched by position", {
  skip_if_not_installed("glmnet")
  d <- sim_pch(400, seed = 9)
  d$z <- ifelse(d$x == "yes", 50.0002, ifelse(d$age > 60, 50.0001, 50))
  setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                     learners = list(z = ~ intervals() + steps(z, cuts = c(50.0001, 50.0002))))
  X <- tarnwick:::learner_design(setup, "z", tarnwick:::encode_cells(setup, d)$codes,
                                 rep(1L, nrow(d)))
  expect_false(anyDuplicated(colnames(X)) > 0)
  expect_identical(attr(X, "assign"), c(1L, 1L, 1L, 2L, 2L))
  fit <- pch_fit(setup, d, engine = "glmnet", nlambda = 10)
  p <- predict(fit, data.frame(z = c(50, 50.0001, 50.0002)), times = 4)
  expect_gt(length(unique(round(p$cif_a, 12))), 1L)    # the effect does not vanish
})

test_that("calls that draw nothing leave the random state alone, even when it does not exist", {
  d <- sim_pch(200, seed = 10)
  code <- quote({
    setup <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 3,
                       learners = list(a = ~ intervals() + steps(age, 2) + x))
    tab <- pch_tabulate(setup, d)
    fit <- pch_fit(tab)
    predict(fit, d[1:3, ], times = 1, interval = "simulation", nsim = 20)
    pch_score(fit, d, times = 2, cv = TRUE)
    pch_folds(d$id)
  })
  if (exists(".Random.seed", globalenv())) {
    old <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old, globalenv()))
    rm(".Random.seed", envir = globalenv())
  }
  eval(code)
  expect_false(exists(".Random.seed", globalenv()))
  set.seed(5)
  before <- get(".Random.seed", globalenv())
  eval(code)
  expect_identical(get(".Random.seed", globalenv()), before)
})

test_that("quantile cut points are those the numeric design columns choose", {
  set.seed(3)
  cases <- list(list(1:100, 19L), list(c(4, 4, 1, 2, 2, 2, 9), 3L), list(round(rnorm(5000), 1), 49L),
                list(c(-0, 0, 0, 1, 2), 2L), list(rep(7, 10), 4L), list(runif(1e4), 99L))
  for (cs in cases) {
    ref <- design_numeric(as.double(cs[[1]]), ncuts = cs[[2]])$cutpoints + 0
    expect_identical(tarnwick:::quantile_cuts(cs[[1]], cs[[2]]), ref)
  }
  expect_identical(tarnwick:::quantile_cuts(1:100, 19L)[11], 56)
})

test_that("the set-up checks the data and its own arguments in the user's words", {
  d <- sim_pch(120, seed = 43)
  d$zero <- ifelse(seq_len(nrow(d)) == 7, 0, d$age)
  d$neg <- ifelse(seq_len(nrow(d)) == 9, -4, d$age)
  f <- Surv(time, event) ~ 1
  timed <- d
  timed$.time <- 1
  # pch_setup() call, class, message, row (NULL when the error names none)
  cases <- list(
    list(quote(pch_setup(f, timed, list(~ intervals() + x), breaks = c(0, 5))), "data",
         "column named '.time'.*reserve", NULL),
    list(quote(pch_setup(f, d, list(~ intervals() + steps(age, 2)), breaks = c(0, 5),
                         cuts = list(agee = 50))), "model", "'cuts\\$agee' names no variable", NULL),
    list(quote(pch_setup(f, d, list(~ intervals() + steps(age, 2) + x), breaks = c(0, 5),
                         cuts = list(x = 50))), "model", "'cuts\\$x' names a variable the learners use otherwise", NULL),
    list(quote(pch_setup(f, d, list(~ intervals() + age), breaks = c(0, 5),
                         bins = list(agee = 1))), "model", "'bins\\$agee' names no variable.*\\(age\\)", NULL),
    list(quote(pch_setup(f, d, list(~ intervals() + age + x), breaks = c(0, 5),
                         bins = list(x = 1))), "model", "'bins\\$x' names a variable the learners use otherwise", NULL),
    list(quote(pch_setup(f, d, list(~ intervals() + log(zero)), breaks = c(0, 5))), "data",
         "Term log\\(zero\\) is not finite \\(-Inf\\) at row 7", 7L),
    list(quote(pch_setup(f, d, list(~ intervals() + sqrt(neg)), breaks = c(0, 5))), "data",
         "Term sqrt\\(neg\\) is not finite \\(NaN\\) at row 9", 9L),
    list(quote(pch_setup(f, d, list(~ intervals() + splines::ns(log(zero), 2)), breaks = c(0, 5))),
         "data", "Term splines::ns\\(log\\(zero\\), 2\\) of learner .* cannot be evaluated", NULL),
    list(quote(pch_setup(f, d, list(~ -1), breaks = c(0, 5))), "model", "no terms and no intercept", NULL),
    # what R warned before a term failed comes with the error
    list(quote(pch_setup(f, d, list(~ intervals() + noisy(age)), breaks = c(0, 5))), "data",
         "Term noisy\\(age\\) .* cannot be evaluated in 'data': unreadable \\(R warned: rounded off\\)",
         NULL)
  )
  noisy <- function(x) {
    warning("rounded off")
    stop("unreadable")
  }
  for (cs in cases) {
    w <- NULL
    e <- withCallingHandlers(tryCatch(eval(cs[[1]]), error = identity),
                             warning = function(w) { w <<- w; invokeRestart("muffleWarning") })
    expect_s3_class(e, paste0("tarnwick_error_", cs[[2]]))
    expect_match(conditionMessage(e), cs[[3]])
    expect_identical(deparse(conditionCall(e)[[1]]), "pch_setup")
    expect_identical(e$row, cs[[4]])
    # R's "NaNs produced" does not come along with the error
    expect_null(w)
  }
  # a warning of R in evaluating a term that succeeds reaches the user as
  # the package's own, with the user's call
  loud <- function(x) {
    warning("rounded off")
    x
  }
  w <- expect_warning(pch_setup(f, d, list(~ intervals() + loud(age)), breaks = c(0, 5)),
                      class = "tarnwick_warning_data")
  expect_match(conditionMessage(w), "learner '.*' in 'data': R warned: rounded off")
  expect_identical(deparse(conditionCall(w)[[1]]), "pch_setup")
  s_loud <- suppressWarnings(pch_setup(f, d, list(~ intervals() + loud(age)), breaks = c(0, 5)))
  w <- expect_warning(pch_tabulate(s_loud, d), class = "tarnwick_warning_data")
  expect_match(conditionMessage(w), "^Term loud\\(age\\): R warned: rounded off")
  # .time is refused in data tabulated or predicted with a set-up too
  s <- pch_setup(f, d, list(~ intervals() + x), breaks = c(0, 5), id = "id")
  expect_error(pch_tabulate(s, timed), class = "tarnwick_error_data", regexp = "reserve")
  # new data: a term not finite on a person's own value
  s2 <- pch_setup(f, d, list(~ intervals() + log(age)), breaks = c(0, 5), id = "id")
  bad <- d[1:3, ]
  bad$age[2] <- 0
  e <- tryCatch(pch_tabulate(s2, bad), error = identity)
  expect_s3_class(e, "tarnwick_error_data")
  expect_match(conditionMessage(e), "log\\(age\\) is not finite \\(-Inf\\) at age = 0 in row 2")
  expect_identical(deparse(conditionCall(e)[[1]]), "pch_tabulate")
})

test_that("ncuts is sized by the data, not by itself", {
  d <- sim_pch(600, seed = 44)
  # as many cut points as values pick every distinct value above the minimum
  big <- pch_setup(Surv(time, event) ~ 1, d, list(a = ~ intervals() + steps(age, 2^31 - 1)),
                   breaks = c(0, 1, 2, 4), id = "id")
  u <- sort(unique(d$age))
  expect_identical(setup_cuts(big, "steps(age, 2^31 - 1)"), u[-1L])
  expect_identical(steps(d$age, 2^31 - 1), steps(d$age, nrow(d)))
  # an interaction too large to build is refused before it is allocated
  d$v <- seq_len(nrow(d)) + 0.5
  e <- tryCatch(pch_fit(pch_setup(Surv(time, event) ~ 1, d, breaks = c(0, 1, 2, 4), id = "id",
                                  list(a = ~ intervals() + steps(age, 600):steps(v, 600):x)),
                        d, cv = FALSE), error = identity)
  expect_s3_class(e, "tarnwick_error_model")
  expect_match(conditionMessage(e), "steps\\(age, 600\\):steps\\(v, 600\\):x would have .* design columns")
  expect_identical(deparse(conditionCall(e)[[1]]), "pch_fit")
})

test_that("model.matrix's coding: interactions without their margins, nested terms and -1", {
  d <- sim_pch(500, seed = 45)
  d$age <- round(d$age)
  d$sex <- factor(ifelse(runif(nrow(d)) > 0.5, "m", "f"))
  # a bin for each age: numeric terms exact on the table
  s <- pch_setup(Surv(time, event) ~ 1, d, id = "id", breaks = c(0, 1, 2, 4), nfold = 2,
                 bins = list(age = 1),
                 learners = list(inter = ~ intervals() + sex:age, nested = ~ intervals() + x / age,
                                 none = ~ age - 1, factor = ~ x - 1 + age,
                                 steps = ~ intervals() + steps(age, 2):x, time = ~ intervals() + intervals():age))
  cols <- function(l) {
    enc <- tarnwick:::encode_cells(s, d)
    colnames(tarnwick:::learner_design(s, l, enc$codes, rep(1L, nrow(d)), enc$values))
  }
  iv <- c("interval(0,1]", "interval(1,2]", "interval(2,4]")
  cuts <- tarnwick:::distinct_format(setup_cuts(s, "steps(age, 2)"))
  expected <- list(
    inter = c(iv, "sex=f:age", "sex=m:age"),
    nested = c(iv, "x=yes", "x=no:age", "x=yes:age"),
    none = "age",
    factor = c("x=no", "x=yes", "age"),
    steps = c(iv, paste0("age", c("<", ">=", ">="), cuts[c(1, 1, 2)], ":x=no"),
              paste0("age", c("<", ">=", ">="), cuts[c(1, 1, 2)], ":x=yes")),
    time = c(iv, paste0(iv, ":age")))
  for (l in names(expected)) expect_identical(cols(l), expected[[l]], info = l)
  # the women's slope is estimated, as glm() estimates it
  fit <- pch_fit(s, d, learners = "inter", cv = FALSE)
  pp <- survSplit(Surv(time, ev) ~ ., transform(d, ev = status > 0), cut = c(1, 2), episode = "iv")
  g <- glm(I(ev & status == 1) ~ 0 + factor(iv) + sex:age, poisson, pp, offset = log(time - tstart))
  expect_equal(unname(coef(fit, "a")[c("sex=f:age", "sex=m:age")]), unname(coef(g)[4:5]),
               tolerance = 1e-6)
})

test_that("stored formulas find the package's terms where it is loaded but not attached", {
  d <- sim_pch(200, seed = 46)
  # a formula whose environment sees base R only, as a batch job's would
  # without library(tarnwick)
  bare <- new.env(parent = baseenv())
  learner <- eval(quote(~ intervals() + steps(age, 2) + x), bare)
  s <- pch_setup(Surv(time, event) ~ 1, d, learners = list(m = learner), breaks = c(0, 1, 2, 4),
                 id = "id", nfold = 2)
  tab <- pch_tabulate(s, d)
  fit <- suppressWarnings(pch_fit(s, d, cv = FALSE))
  p <- predict(fit, d[1:3, ], times = 2)
  expect_equal(p$survival + p$cif_a + p$cif_b, rep(1, 3), tolerance = 1e-12)
  # and in an R session that never attaches it
  skip_if_not(nzchar(system.file(package = "tarnwick")), "tarnwick is not installed")
  file <- tempfile(fileext = ".rds")
  saveRDS(list(s = s, fit = fit, d = d), file)
  code <- sprintf(paste("x <- readRDS('%s');",
                        "t <- tarnwick::pch_tabulate(x$s, x$d);",
                        "p <- predict(x$fit, x$d[1:3, ], times = 2);",
                        "cat(nrow(t$rows), format(p$survival, digits = 15))"), file)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE))
  expect_identical(out, paste(nrow(tab$rows), paste(format(p$survival, digits = 15), collapse = " ")))
})
