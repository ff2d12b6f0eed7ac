library(survival)

# Property test: for random data with delayed entry, several rows per subject
# and competing causes, random grids and random learners, the fit on the
# table of events and exposure by (cell, interval) equals a Poisson fit on
# individual person-period rows whose design is built here from the
# documented meaning of the learner terms.

# One random draw of data, grid and learner. Times sit on a 0.1 grid and
# breaks on a 0.5 grid, so that entries, stage changes and exits fall on
# breaks now and then. Ages are whole years and in some draws take a few
# values only, the smallest the most common, so that quantiles repeat and
# fall on the minimum.
prop_draw <- function(seed) {
  set.seed(seed)
  n <- sample(150:260, 1L)
  K <- sample(2:6, 1L)
  breaks <- c(0, sort(sample(seq(0.5, 8, by = 0.5), K)))
  ncause <- sample(1:2, 1L)
  causes <- c("relapse", "death")[seq_len(ncause)]
  age <- if (runif(1L) < 0.25) sample(c(45, 55, 65, 70), n, replace = TRUE, prob = c(0.35, 0.35, 0.2, 0.1))
         else round(runif(n, 30, 80))
  bmi <- round(rnorm(n, 26, 4), 1)
  sex <- sample(c("f", "m"), n, replace = TRUE)
  stage_lev <- c("I", "II", "III", "IV")
  nst <- sample(3:4, 1L)
  stage0 <- sample(stage_lev[seq_len(nst)], n, replace = TRUE)
  # entries early enough that every interval has exposure
  entry <- round(runif(n, 0, breaks[2L] / 2), 1)
  # follow-up ends at the last break or, in some draws, inside the last interval
  end <- if (runif(1L) < 0.5) breaks[K + 1L]
         else round(breaks[K] + 0.1 + (breaks[K + 1L] - breaks[K] - 0.1) * runif(1L) * 0.8, 1)
  rate <- 1.2 / end * exp(0.02 * (age - 55) + 0.3 * (sex == "m") +
                          0.25 * (match(stage0, stage_lev) - 1))
  t_event <- entry + rexp(n, rate)
  t_cens <- entry + runif(n, 0, 1.3 * end)
  exit <- pmin(t_event, t_cens, end)
  exit <- pmin(end, pmax(entry + 0.1, round(exit, 1)))
  has_event <- t_event <= pmin(t_cens, end)
  p2 <- if (ncause == 2L) plogis(-0.3 + 0.8 * (sex == "m")) else 0
  cause <- ifelse(has_event, 1L + (runif(n) < p2), 0L)
  # older subjects change stage more often, so that cut points over rows
  # would differ from cut points over subjects
  change <- exit - entry >= 0.3 & runif(n) < plogis((age - 55) / 6)
  t1 <- round(entry + 0.1 + (exit - entry - 0.2) * runif(n), 1)
  stage1 <- stage_lev[pmin(match(stage0, stage_lev) + 1L, nst)]
  first <- data.frame(id = sprintf("p%03d", seq_len(n)), entry = entry,
                      exit = ifelse(change, t1, exit), code = ifelse(change, 0L, cause),
                      age = age, bmi = bmi, sex = sex, stage = stage0)
  second <- data.frame(id = first$id, entry = t1, exit = exit, code = cause, age = age, bmi = bmi,
                       sex = sex, stage = stage1)[change, ]
  d <- rbind(first, second)
  d <- d[sample(nrow(d)), ]
  d$event <- factor(d$code, 0:ncause, c("censored", causes))
  # sex sometimes a character vector, sometimes a factor whose first level is
  # not the first in sorted order; stage a factor that may declare an unused level
  if (runif(1L) < 0.5) d$sex <- factor(d$sex, levels = c("m", "f"))
  d$stage <- factor(d$stage, levels = stage_lev)

  # the learner: main effects in a fixed order, then interactions of pairs
  # of them (written in either order), so the components of an interaction
  # keep the order of the main effects
  k <- sample(1:4, 1L)
  bmi_cuts <- sample(c(22.5, 25, 27.5, 30, 30), sample(1:3, 1L))
  main <- c(intervals = "intervals()", age = sprintf("steps(age, %d)", k),
            bmi = sprintf("steps(bmi, cuts = %s)", deparse(bmi_cuts)), sex = "sex", stage = "stage")
  use <- c(runif(1L) < 0.85, runif(4L) < 0.55)
  if (!any(use)) use[1L] <- TRUE
  terms <- names(main)[use]
  pairs <- if (length(terms) > 1L) utils::combn(terms, 2L, simplify = FALSE) else list()
  pairs <- pairs[runif(length(pairs)) < 0.35]
  pairs <- utils::head(pairs, 2L)
  inter <- vapply(pairs, function(p) paste(main[if (runif(1L) < 0.3) rev(p) else p], collapse = ":"), "")
  learner <- paste("~", paste(c(main[terms], inter), collapse = " + "))
  list(data = d, breaks = breaks, causes = causes, learner = learner, terms = terms, pairs = pairs,
       k = k, bmi_cuts = bmi_cuts, label_age = main[["age"]])
}

# Person-period rows of counting-process data: one row per (data row,
# interval) with positive exposure; the event in the interval (b[q-1], b[q]]
# holding the exit.
split_rows <- function(d, breaks) {
  K <- length(breaks) - 1L
  lo <- rep(breaks[-(K + 1L)], each = nrow(d))
  hi <- rep(breaks[-1L], each = nrow(d))
  r <- rep(seq_len(nrow(d)), times = K)
  expo <- pmin(d$exit[r], hi) - pmax(d$entry[r], lo)
  at_end <- d$exit[r] > lo & d$exit[r] <= hi
  out <- data.frame(row = r, interval = rep(seq_len(K), each = nrow(d)), exposure = expo,
                    code = ifelse(at_end, d$code[r], 0L))
  out <- out[out$exposure > 0, ]
  out[order(out$row, out$interval), ]
}

# Design columns on person-period rows, from what the terms mean: each
# component gives a 0/1 matrix with labels; an interaction multiplies the
# columns of its components, the first varying fastest.
reference_design <- function(draw, pp, setup) {
  d <- draw$data[pp$row, ]
  K <- length(draw$breaks) - 1L
  lab <- function(x) as.character(signif(x, 4))
  level_cols <- function(x, name) {
    lev <- if (is.factor(x)) levels(droplevels(x)) else levels(factor(x))
    m <- sapply(lev[-1L], function(l) as.numeric(x == l))
    matrix(m, nrow(d), dimnames = list(NULL, paste0(name, "=", lev[-1L])))
  }
  step_cols <- function(x, cuts, name)
    matrix(sapply(cuts, function(cc) as.numeric(x >= cc)), nrow(d),
           dimnames = list(NULL, paste0(name, ">=", lab(cuts))))
  component <- function(term, main) {
    switch(term,
      intervals = {
        m <- outer(pp$interval, seq_len(K), "==") + 0
        colnames(m) <- sprintf("interval(%s,%s]", lab(draw$breaks[-(K + 1L)]), lab(draw$breaks[-1L]))
        if (main) m else m[, -1L, drop = FALSE]
      },
      age = step_cols(d$age, setup_cuts(setup, draw$label_age), "age"),
      bmi = step_cols(d$bmi, sort(unique(draw$bmi_cuts)), "bmi"),
      sex = level_cols(d$sex, "sex"),
      stage = level_cols(d$stage, "stage"))
  }
  X <- if ("intervals" %in% draw$terms) NULL
       else matrix(1, nrow(d), 1L, dimnames = list(NULL, "(Intercept)"))
  for (t in draw$terms) X <- cbind(X, component(t, TRUE))
  for (p in draw$pairs) {
    a <- component(p[1L], FALSE)
    b <- component(p[2L], FALSE)
    g <- expand.grid(i = seq_len(ncol(a)), j = seq_len(ncol(b)))
    ab <- a[, g$i, drop = FALSE] * b[, g$j, drop = FALSE]
    colnames(ab) <- paste(colnames(a)[g$i], colnames(b)[g$j], sep = ":")
    X <- cbind(X, ab)
  }
  X
}

# Poisson fit of the reference with the boundary treated as documented:
# columns with exposure but no events are -Inf and the rows they cover drop
# out. `finite` tells whether the other estimates are finite maximum
# likelihood estimates: one more Newton step from glm's solution moves them
# by rounding only, while estimates running off to infinity (a combination
# of columns without events, such as an interval whose events all fall in
# one level) move by about 1 per step. `rate` is the fitted rate of every
# row, which is defined in either case.
reference_glm <- function(X, y, expo) {
  present <- colSums(X) > 0
  bnd <- present & colSums(X * y) == 0
  dead <- rowSums(X[, bnd, drop = FALSE]) > 0
  Xl <- X[!dead, !bnd, drop = FALSE]
  fit1 <- function(Z, start, maxit)
    glm.fit(Z, y[!dead], offset = log(expo[!dead]), family = poisson(), start = start,
            control = glm.control(epsilon = 1e-12, maxit = maxit))
  g <- fit1(Xl, NULL, 100)
  beta <- rep(NA_real_, ncol(X))
  beta[bnd] <- -Inf
  beta[!bnd] <- g$coefficients
  names(beta) <- colnames(X)
  est <- !is.na(g$coefficients)
  step <- suppressWarnings(fit1(Xl[, est, drop = FALSE], g$coefficients[est], 1))
  rate <- numeric(nrow(X))
  rate[!dead] <- g$fitted.values / expo[!dead]
  list(coefficients = beta, boundary = colnames(X)[bnd], converged = g$converged,
       finite = max(abs(step$coefficients - g$coefficients[est])) < 1e-6, rate = rate)
}

# Rates of design rows from coefficients as the package documents them: NA
# counts as 0, a row covered by a -Inf column has rate 0.
design_rate <- function(X, b) {
  zero <- which(b == -Inf)
  b[is.na(b) | b == -Inf] <- 0
  rate <- exp(as.vector(X %*% b))
  rate[rowSums(X[, zero, drop = FALSE]) > 0] <- 0
  rate
}

# Relative difference, absolute below 1.
rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1))

is_boundary <- function(w) inherits(w, "tarnwick_warning_boundary")
is_weak <- function(w) inherits(w, "tarnwick_warning_weak")

draws <- 1:60

test_that("the tabulated glm fit equals glm on individual person-period rows, for random learners, grids and delayed entry", {
  for (seed in draws) {
    draw <- prop_draw(seed)
    d <- draw$data
    info <- sprintf("seed %d, learner %s, breaks %s, causes %s", seed, draw$learner,
                    paste(draw$breaks, collapse = " "), paste(draw$causes, collapse = " "))
    learner <- stats::as.formula(draw$learner)
    setup <- pch_setup(Surv(entry, exit, event) ~ 1, d, learners = list(m = learner),
                       breaks = draw$breaks, id = "id", nfold = 3)
    # cut points: type-1 quantiles over subjects (their first rows), repeated
    # values once, the minimum never a cut point
    if ("age" %in% draw$terms) {
      a <- d$age[!duplicated(d$id)]
      q <- unique(unname(quantile(a, seq_len(draw$k) / (draw$k + 1), type = 1)))
      expect_equal(setup_cuts(setup, draw$label_age), setdiff(q, min(a)), info = info)
    }
    run <- warnings_of(pch_fit(setup, d, cv = FALSE))
    fit <- run$value
    # the same learner in a set-up whose other learner splits the cells
    # further: the table is finer, the fit the same
    setup2 <- pch_setup(Surv(entry, exit, event) ~ 1, d, breaks = draw$breaks, id = "id", nfold = 3,
                        learners = list(m = learner,
                                        other = ~ intervals() + steps(age, 5) + steps(bmi, 2) + sex + stage))
    fit2 <- warnings_of(pch_fit(setup2, d, learners = "m", cv = FALSE))$value
    pp <- split_rows(d, draw$breaks)
    X <- reference_design(draw, pp, setup)
    for (j in seq_along(draw$causes)) {
      cause <- draw$causes[j]
      what <- sprintf("%s, cause %s", info, cause)
      ref <- withCallingHandlers(reference_glm(X, as.numeric(pp$code == j), pp$exposure),
                                 warning = function(w) if (grepl("numerically 0", conditionMessage(w)))
                                   invokeRestart("muffleWarning"))
      expect_true(ref$converged, info = what)
      for (f in list(fit, fit2)) {
        b <- coef(f, cause)
        expect_identical(names(b), colnames(X), info = what)
        # rates at 0 exactly where a column has exposure but no events
        expect_identical(names(b)[b %in% -Inf], ref$boundary, info = what)
        expect_identical(is.na(b), is.na(ref$coefficients), info = what)
        # fitted rates of every person-period row, identifiable or not, to
        # the convergence of the fits (glm's relative deviance change, 1e-10
        # in the package)
        expect_lt(max(abs(design_rate(X, b) - ref$rate)) / max(ref$rate), 1e-6,
                  label = sprintf("difference of the fitted rates from glm's (%s)", what))
        if (ref$finite) {
          ok <- is.finite(ref$coefficients)
          expect_lt(rel_diff(b[ok], ref$coefficients[ok]), 1e-8,
                    label = sprintf("relative difference of the coefficients from glm's (%s)", what))
        }
      }
      # a boundary warning for the cause when a rate is 0, naming every -Inf
      # column, and a warning of weakly identified estimates when the fit
      # runs off to infinity along a combination of columns
      w <- Filter(function(w) is_boundary(w) && identical(w$cause, cause), run$warnings)
      expect_length(w, as.integer(length(ref$boundary) > 0L))
      if (length(w)) expect_identical(w[[1L]]$columns, ref$boundary, info = what)
      if (!ref$finite)
        expect_length(Filter(function(w) is_weak(w) && identical(w$cause, cause), run$warnings), 1L)
    }
    expect_length(Filter(function(w) !is_boundary(w) && !is_weak(w), run$warnings), 0L)
  }
})

# The penalised Poisson objective of glmnet in log-likelihood units, on
# individual rows: -loglik + lambda_n * sum(pf * ((1 - alpha) / 2 * beta^2 +
# alpha * |beta|)), where lambda_n is glmnet's penalty times the number of
# rows it averages the log-likelihood over, and pf the penalty factors
# rescaled to sum to their number, as glmnet rescales them. The intercept is
# b[1] and is not penalised.
penalised_objective <- function(b, X, y, expo, lambda_n, pf, alpha) {
  eta <- b[1L] + as.vector(X %*% b[-1L]) + log(expo)
  beta <- b[-1L]
  pen <- (1 - alpha) / 2 * beta^2 + alpha * abs(beta)
  -sum(y * eta - exp(eta)) + lambda_n * sum(pf * length(pf) / sum(pf) * pen)
}

test_that("the tabulated glmnet fit solves glmnet's problem on individual person-period rows", {
  skip_if_not_installed("glmnet", "4.1")
  for (seed in draws) {
    draw <- prop_draw(seed)
    d <- draw$data
    # the lasso, ridge or in between, with the path ending at the default
    # 1e-3 of its largest penalty (where the penalty hardly matters) or
    # higher (where it does)
    alpha <- c(1, 0.5, 0)[seed %% 3 + 1]
    ratio <- c(1e-3, 0.05, 0.3)[seed %/% 3 %% 3 + 1]
    info <- sprintf("seed %d, learner %s, breaks %s, alpha %g, lambda_min_ratio %g", seed,
                    draw$learner, paste(draw$breaks, collapse = " "), alpha, ratio)
    setup <- pch_setup(Surv(entry, exit, event) ~ 1, d,
                       learners = list(m = stats::as.formula(draw$learner)),
                       breaks = draw$breaks, id = "id", nfold = 3)
    fit <- pch_fit(setup, d, engine = "glmnet", cv = FALSE, alpha = alpha, lambda_min_ratio = ratio)
    pp <- split_rows(d, draw$breaks)
    X <- reference_design(draw, pp, setup)
    # glmnet's own intercept replaces the (Intercept) column; the baseline
    # interval columns are penalised 0.01 times the others (all alike when
    # nothing else is penalised); glmnet needs two columns, so a single one
    # is padded with a column of zeros
    cols <- colnames(X) != "(Intercept)"
    base <- grepl("^interval\\([^:]*$", colnames(X))[cols]
    Xg <- X[, cols, drop = FALSE]
    p <- ncol(Xg)
    pf <- if (all(base) || !any(base)) rep(1, p) else ifelse(base, 0.01, 1)
    if (p < 2L) {
      Xg <- cbind(Xg, 0)
      pf <- c(pf, 1)
    }
    # glmnet averages the Poisson log-likelihood over the rows it is given:
    # the table's rows (distinct cell and interval with exposure), not the
    # individual rows, so the package's penalty is lambda * n_table in
    # log-likelihood units, and lambda * n_table / n_rows on individual rows
    n_table <- nrow(unique(cbind(pp$interval, X)))
    for (j in seq_along(draw$causes)) {
      what <- sprintf("%s, cause %s", info, draw$causes[j])
      m <- fit$models[[j]]
      b <- coef(fit, j)
      expect_identical(names(b), c("(Intercept)", colnames(X)[cols]), info = what)
      # without cross-validation the refit takes the smallest penalty of its path
      expect_identical(m$lambda, min(m$path), info = what)
      y <- as.numeric(pp$code == j)
      g <- glmnet::glmnet(Xg, y, family = "poisson", offset = log(pp$exposure),
                          lambda = m$path * n_table / nrow(X), penalty.factor = pf, alpha = alpha,
                          standardize = FALSE, intercept = TRUE,
                          control = list(thresh = 1e-14, maxit = 1e6, fdev = 0))
      expect_length(g$lambda, length(m$path))
      last <- length(g$lambda)
      ref <- c(g$a0[last], as.matrix(g$beta)[seq_len(p), last])
      obj <- function(b) penalised_objective(b, Xg[, seq_len(p), drop = FALSE], y, pp$exposure,
                                             m$lambda * n_table, pf, alpha)
      null <- c(log(sum(y) / sum(pp$exposure)), numeric(p))
      # The package's call keeps glmnet's default convergence (thresh 1e-7),
      # which stops well before the optimum where the objective is flat: an
      # interval, level or step without events, whose rate goes to 0 under a
      # small penalty. Over the draws its objective comes within 4.2e-4 of
      # the improvement of the optimum over the null model (a wrong table or
      # penalty factor misses it by 1e-2 and more), hence 2e-3.
      expect_lt((obj(b) - obj(ref)) / (obj(null) - obj(ref)), 2e-3,
                label = sprintf("objective gap relative to the improvement over the null model (%s)", what))
      # Where every column has events and the unpenalised estimates are
      # finite, the problem is well conditioned and the linear predictors
      # agree to within 0.01 over the draws (glmnet's tolerance again; at
      # thresh 1e-14 on both sides, table and individual rows agree to 1e-5),
      # hence 0.05. The coefficients of the baseline columns and the
      # intercept are not identified when the number of intervals is even
      # (the lasso of the interval columns is flat between the two middle
      # ones), so they enter through the linear predictor only.
      glm_ref <- withCallingHandlers(reference_glm(X, y, pp$exposure),
                                     warning = function(w) if (grepl("numerically 0", conditionMessage(w)))
                                       invokeRestart("muffleWarning"))
      if (glm_ref$finite && !length(glm_ref$boundary) && !anyNA(glm_ref$coefficients)) {
        eta <- function(b) b[1L] + as.vector(Xg[, seq_len(p), drop = FALSE] %*% b[-1L])
        expect_lt(max(abs(eta(b) - eta(ref))), 0.05,
                  label = sprintf("difference of the linear predictors from glmnet's (%s)", what))
        nb <- c(FALSE, !base)
        if (any(nb))
          expect_lt(max(abs(b[nb] - ref[nb])), 0.05,
                    label = sprintf("difference of the penalised coefficients from glmnet's (%s)", what))
      }
    }
  }
})

# Known fault, kept failing: steps(x, k) whose quantiles all fall on the
# minimum has no cut points. steps() itself accepts that, but the call the
# set-up keeps, steps(x, cuts = numeric(0)), is refused with an error about
# an argument 'cuts' the user never gave: in pch_setup() with an id, in
# pch_fit() without one.
test_that("a steps() term without cut points is refused by the set-up, in the user's terms", {
  d <- data.frame(id = 1:4, time = c(1, 2, 3, 4), status = c(1, 0, 1, 1), age = c(50, 50, 50, 60))
  for (id in list(NULL, "id")) {
    err <- tryCatch(pch_setup(Surv(time, status) ~ 1, d, learners = list(m = ~ intervals() + steps(age, 1)),
                              breaks = c(0, 2, 4), id = id, nfold = 2),
                    error = identity)
    expect_s3_class(err, "tarnwick_error_model")
    expect_match(conditionMessage(err), "no cut point")
    expect_identical(deparse(conditionCall(err)[[1]]), "pch_setup")
  }
})

# Random formulas over every kind of term, with interactions that have their
# main effects or not and with the intercept removed now and then: the
# table fit has the column space model.matrix() gives the same formula on
# individual person-period rows (intervals() read as factor(interval),
# steps() as the factor of its step counts, .time as the interval's
# midpoint), so its fitted rates are glm's. Ages and bmi take at most 40
# whole values, each its own bin, so that numeric terms are exact on the
# table; the spline is of bmi, which enters no other way, so that columns
# are aliased exactly or not at all.
kind_terms <- list(
  intervals = c("intervals()", "iv"),
  steps = c("steps(age, 3)", "ast"),
  sex = c("sex", "sex"),
  stage = c("stage", "stage"),
  age = c("age", "age"),
  spline = c("splines::ns(bmi, knots = 27, Boundary.knots = c(18, 40))",
             "splines::ns(bmi, knots = 27, Boundary.knots = c(18, 40))"),
  time = c(".time", "tmid"))

kind_draw <- function(seed) {
  set.seed(seed)
  n <- sample(300:500, 1L)
  breaks <- c(0, sort(sample(seq(1, 8, by = 1), sample(2:4, 1L))))
  end <- max(breaks)
  d <- data.frame(id = seq_len(n), age = sample(40:79, n, TRUE), bmi = sample(18:40, n, TRUE),
                  sex = factor(sample(c("f", "m"), n, TRUE)),
                  stage = factor(sample(c("I", "II", "III"), n, TRUE)))
  d$entry <- round(runif(n, 0, breaks[2L] / 2), 1)
  rate <- 0.8 / end * exp(0.03 * (d$age - 60) + 0.4 * (d$sex == "m") - 0.3 * (d$stage == "III"))
  t_ev <- d$entry + rexp(n, rate)
  t_c <- d$entry + runif(n, 0, 1.5 * end)
  d$exit <- pmin(end, pmax(d$entry + 0.1, round(pmin(t_ev, t_c), 1)))
  d$code <- as.integer(t_ev <= pmin(t_c, end))
  d$event <- factor(d$code, 0:1, c("censored", "event"))
  mains <- sample(names(kind_terms), sample(1:3, 1L))
  pairs <- replicate(sample(1:2, 1L), sample(names(kind_terms), 2L), simplify = FALSE)
  # sometimes a nested term: a main effect and its interaction only
  if (runif(1L) < 0.2) pairs <- list(c(mains[1L], setdiff(names(kind_terms), mains[1L])[1L]))
  drop_one <- runif(1L) < 0.3
  rhs <- function(side) {
    tt <- c(vapply(mains, function(m) kind_terms[[m]][side], ""),
            vapply(pairs, function(p) paste(kind_terms[[p[1L]]][side], kind_terms[[p[2L]]][side], sep = ":"), ""))
    paste0(paste(unique(tt), collapse = " + "), if (drop_one) " - 1")
  }
  list(data = d, breaks = breaks, learner = paste("~", rhs(1L)), reference = paste("~", rhs(2L)))
}

test_that("learners of every kind have glm's column space: fitted rates equal glm's on individual rows", {
  for (seed in 1:40) {
    draw <- kind_draw(seed)
    d <- draw$data
    info <- sprintf("seed %d, learner %s", seed, draw$learner)
    # 50 bins: every age its own bin
    setup <- pch_setup(Surv(entry, exit, event) ~ 1, d, id = "id", nfold = 2, breaks = draw$breaks,
                       learners = list(m = stats::as.formula(draw$learner)), bins = 50L)
    b <- coef(suppressWarnings(pch_fit(setup, d, cv = FALSE)), 1)
    pp <- split_rows(d, draw$breaks)
    enc <- tarnwick:::encode_cells(setup, d)
    X <- tarnwick:::learner_design(setup, "m", lapply(enc$codes, function(cd) rep_len(cd, nrow(d))[pp$row]),
                                   pp$interval, lapply(enc$values, `[`, pp$row))
    rate <- design_rate(as.matrix(X), b)
    # the reference: R's model matrix of the same formula on the rows
    rows <- d[pp$row, ]
    rows$iv <- factor(pp$interval)
    if (grepl("steps", draw$learner)) {
      cuts <- setup_cuts(setup, "steps(age, 3)")
      rows$ast <- factor(findInterval(rows$age, cuts), levels = 0:length(cuts))
    }
    mids <- (draw$breaks[-1L] + draw$breaks[-length(draw$breaks)]) / 2
    rows$tmid <- mids[pp$interval]
    R <- stats::model.matrix(stats::terms(stats::as.formula(draw$reference), keep.order = TRUE), rows)
    y <- as.numeric(pp$code == 1L)
    expect_identical(ncol(X), ncol(R), info = info)
    rank <- qr(R)$rank
    expect_identical(qr(as.matrix(X))$rank, rank, info = info)
    expect_identical(qr(cbind(as.matrix(X), R))$rank, rank, info = info)
    # glm on the columns of R that are not aliased
    R <- R[, sort(qr(R)$pivot[seq_len(rank)]), drop = FALSE]
    ref <- withCallingHandlers(reference_glm(R, y, pp$exposure), warning = function(w)
      if (grepl("numerically 0", conditionMessage(w))) invokeRestart("muffleWarning"))
    expect_true(ref$converged, info = info)
    expect_lt(max(abs(rate - ref$rate)) / max(ref$rate), 1e-6,
              label = sprintf("difference of the fitted rates from glm's (%s)", info))
  }
})
