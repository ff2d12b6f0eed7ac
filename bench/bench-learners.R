# Learner choice by 10-fold cross-validated deviance on a prepared table,
# against the cold glm.fit() fits it replaces, and held-out scoring against
# the fit.
#
#   Rscript bench/bench-learners.R [n_subjects] [rounds]   (or make bench ONLY=learners)
#
# A register of n subjects (default 10^5) with a factor of 4 levels, one of
# 5, sex, steps(age, 5) and steps(marker, 4): 1 200 covariate cells x 10
# yearly intervals, 3 causes, 5 learners (main effects, interactions with
# the marker, with time and between the factors). Timed in one process:
#
# * pch_fit(tab): the learner choice, 5 learners x 3 causes, with the fits
#   on all data;
# * cold glm.fit: one stats::glm.fit() of every learner and cause on the
#   table's dense design (the rows with exposure), the unit of the goal
#   pch_fit <= 3 x (learners x causes) cold fits;
# * warm glm.fit: the learner choice as a performance-minded user would
#   write it with glm.fit(): per learner and cause the fit on all data, then
#   every fold's fit started from its coefficients on the dense design, and
#   the held-out count deviance; checked to give pch_fit()'s deviances;
# * pch_score(fit, d, times, cv = TRUE, se = FALSE) against pch_fit(tab);
# * X'WX of the largest design, the step of every iteration: the pair sums,
#   a bare compiled loop over the same pairs (the floor), Matrix's sparse
#   product and the dense product.
#
# The script runs on any version of the package, so that figures before
# and after a change come from the same code.
if (!exists("compare")) source("bench/common.R")
suppressPackageStartupMessages(library(survival))
args <- commandArgs(trailingOnly = TRUE)
# (under bench/run.R the first argument is the script filter)
n <- suppressWarnings(as.integer(args[1]))
if (is.na(n)) n <- 100000L
rounds <- if (length(args) >= 2) as.integer(args[2]) else 3L

set.seed(2026)
K <- 10
d <- data.frame(id = sprintf("S%07d", seq_len(n)), age = round(rnorm(n, 60, 10), 1),
                sex = factor(sample(c("f", "m"), n, TRUE)),
                stage = factor(sample(c("I", "II", "III", "IV"), n, TRUE, prob = c(0.4, 0.3, 0.2, 0.1))),
                region = factor(sample(c("N", "E", "S", "W", "C"), n, TRUE)),
                marker = rlnorm(n, 0, 0.7))
lp1 <- 0.03 * (d$age - 60) + 0.4 * (d$stage == "III") + 0.8 * (d$stage == "IV") + 0.3 * log(d$marker)
lp2 <- 0.05 * (d$age - 60) + 0.2 * (d$sex == "m") + 0.1 * (d$region == "C")
lp3 <- 0.02 * (d$age - 60) + 0.3 * (d$stage == "IV") * log(d$marker)
t1 <- rexp(n, 0.025 * exp(lp1)); t2 <- rexp(n, 0.02 * exp(lp2)); t3 <- rexp(n, 0.01 * exp(lp3))
cens <- runif(n, 4, 25)
d$time <- pmin(t1, t2, t3, cens, K)
d$event <- factor(ifelse(d$time == t1, 1, ifelse(d$time == t2, 2, ifelse(d$time == t3, 3, 0))),
                  0:3, c("censored", "relapse", "death", "other"))
main <- ~ intervals() + steps(age, 5) + sex + stage + region + steps(marker, 4)
learners <- list(
  base = ~ intervals(),
  main = main,
  marker = update(main, ~ . + stage:steps(marker, 4)),
  time = update(main, ~ . + intervals():stage),
  full = update(main, ~ . + stage:steps(marker, 4) + steps(age, 5):sex + region:stage))
setup <- pch_setup(Surv(time, event) ~ 1, d, learners = learners, breaks = 0:K, id = "id")
tab <- pch_tabulate(setup, d)
times <- c(2, 5, 8)

# the table as the fits see it: events and exposure by (cell, interval) and
# fold, and every learner's dense design on the rows with exposure
st <- tarnwick:::cell_stats(tab)
E <- st$exposure
ok <- rowSums(E) > 0
dense <- lapply(names(learners), function(l)
  as.matrix(tarnwick:::learner_design(setup, l, st$codes, st$interval)))
names(dense) <- names(learners)
causes <- names(st$events)
cat(sprintf("%d subjects; %d cells, %d (cell, interval) rows; columns by learner: %s; %d causes\n",
            n, length(unique(st$cell)), sum(ok),
            paste(sprintf("%s %d", names(dense), vapply(dense, ncol, 1L)), collapse = ", "),
            length(causes)))
ctl <- glm.control(epsilon = 1e-10, maxit = 50)

cold_glm <- function() {
  for (l in names(dense)) for (j in causes)
    glm.fit(dense[[l]][ok, ], rowSums(st$events[[j]])[ok], offset = log(rowSums(E)[ok]),
            family = poisson(), control = ctl)
}
largest <- names(dense)[which.max(vapply(dense, ncol, 1L))]
one_glm <- function()
  glm.fit(dense[[largest]][ok, ], rowSums(st$events[[1]])[ok], offset = log(rowSums(E)[ok]),
          family = poisson(), control = ctl)

# The user's learner choice with glm.fit(): fit on all data, folds started
# from it, held-out count deviance by fold (no column of this table lacks
# events, so no boundary handling is needed).
warm_glm <- function() {
  nf <- ncol(E)
  lapply(stats::setNames(causes, causes), function(j) {
    D <- st$events[[j]]
    sapply(names(dense), function(l) {
      X <- dense[[l]]
      full <- glm.fit(X[ok, ], rowSums(D)[ok], offset = log(rowSums(E)[ok]), family = poisson(),
                      control = ctl)
      b0 <- ifelse(is.na(full$coefficients), 0, full$coefficients)
      vapply(seq_len(nf), function(k) {
        Ek <- rowSums(E[, -k]); tr <- Ek > 0
        f <- glm.fit(X[tr, ], rowSums(D[, -k])[tr], offset = log(Ek[tr]), family = poisson(),
                     control = ctl, start = b0)
        b <- ifelse(is.na(f$coefficients), 0, f$coefficients)
        held <- E[, k] > 0 | D[, k] > 0
        mu <- exp(as.vector(X[held, ] %*% b)) * E[held, k]
        y <- D[held, k]
        2 * sum(ifelse(y > 0, y * log(y / mu), 0) - y + mu)
      }, 1)
    })
  })
}

fit <- pch_fit(tab)
print(fit)
user_cv <- warm_glm()
for (j in causes)
  stopifnot(isTRUE(all.equal(unname(fit$cv[[j]][seq_len(ncol(E)), ]), unname(user_cv[[j]]),
                             tolerance = 1e-7)))

njobs <- length(dense) * length(causes)
bm <- compare(sprintf("Learner choice: %d learners x %d causes, 10 folds", length(dense),
                      length(causes)),
              pch_fit = pch_fit(tab), cold_glm_each = cold_glm(), warm_glm_user = warm_glm(),
              one_glm_largest = one_glm(), check = FALSE, iterations = rounds)
cpu <- setNames(bm$cpu_min, attr(bm, "labels"))
cat(sprintf("   pch_fit / cold glm.fit of every learner and cause: %.2f (least CPU; goal <= 3)\n",
            cpu[["pch_fit"]] / cpu[["cold_glm_each"]]))
cat(sprintf("   pch_fit / (%d x one cold glm.fit of the largest learner, '%s'): %.2f\n",
            njobs, largest, cpu[["pch_fit"]] / (njobs * cpu[["one_glm_largest"]])))
cat(sprintf("   warm-started glm.fit (user) / pch_fit: %.2f\n",
            cpu[["warm_glm_user"]] / cpu[["pch_fit"]]))

# The goal is about the held-out risks and their scores, not their
# standard errors: se = FALSE where the package has the argument.
score_cv <- if ("se" %in% names(formals(tarnwick:::pch_score.tw_fit))) {
  function() pch_score(fit, d, times = times, cv = TRUE, se = FALSE)
} else {
  function() pch_score(fit, d, times = times, cv = TRUE)
}
bs <- compare(sprintf("Held-out scoring of %d subjects at %d horizons against the fit", n,
                      length(times)),
              pch_score_cv = score_cv(), pch_fit = pch_fit(tab),
              check = FALSE, iterations = rounds)
cpu <- setNames(bs$cpu_min, attr(bs, "labels"))
cat(sprintf("   held-out scoring / fit: %.2f (least CPU; goal <= 0.5)\n",
            cpu[["pch_score_cv"]] / cpu[["pch_fit"]]))

# X'WX of the largest design, the step every iteration of every fit makes:
# the pair sums the package uses, Matrix's sparse product, the dense
# product (the route of glm.fit()'s QR, which costs more), and the floor, a
# bare compiled loop over the same pairs of non-zeros.
if (exists("design_pairs", asNamespace("tarnwick"), inherits = FALSE)) {
  Rcpp::cppFunction('
NumericVector floor_pairs(IntegerVector i, IntegerVector p, NumericVector w, int m) {
  NumericVector out(m);
  const int n = p.size() - 1;
  for (int c = 0; c < n; ++c) {
    const double wc = w[c];
    for (int k = p[c]; k < p[c + 1]; ++k) out[i[k]] += wc;
  }
  return out;
}')
  Xs <- tarnwick:::learner_design(setup, largest, st$codes, st$interval)
  pairs <- tarnwick:::design_pairs(Xs)
  w <- rowSums(E) * exp(-4 + 0.1 * as.vector(Xs %*% seq_len(ncol(Xs))) / ncol(Xs))
  cols <- seq_len(ncol(Xs))
  sym <- function(v) {
    A <- matrix(v, ncol(Xs))
    A <- A + t(A)
    diag(A) <- diag(A) / 2
    A
  }
  Xd <- dense[[largest]]
  bx <- compare(sprintf("X'WX of learner '%s' (%d x %d, %.1f non-zeros a row)", largest,
                        nrow(Xs), ncol(Xs), length(Xs@x) / nrow(Xs)),
                pair_sums = tarnwick:::pair_sums(pairs, w, cols),
                floor = sym(floor_pairs(pairs$P@i, pairs$P@p, w[pairs$order], ncol(Xs)^2)),
                sparse_crossprod = unname(as.matrix(Matrix::crossprod(Xs, w * Xs))),
                dense_crossprod = unname(crossprod(Xd * sqrt(w))),
                iterations = 20 * rounds)
  cpu <- setNames(bx$cpu_min, attr(bx, "labels"))
  cat(sprintf("   pair sums / floor: %.2f; sparse crossprod / pair sums: %.1f; dense / pair sums: %.1f (least CPU)\n",
              cpu[["pair_sums"]] / cpu[["floor"]], cpu[["sparse_crossprod"]] / cpu[["pair_sums"]],
              cpu[["dense_crossprod"]] / cpu[["pair_sums"]]))
}
