# Scoring predicted risks (IPCW Brier score, null model, IPA, AUC for
# competing risks) of 10^6 subjects at 5 horizons, against the vectorised R
# a performance-minded user would write with data.table and with collapse,
# against a bare compiled loop doing the same sorts and passes (the floor),
# and, on 10^5 subjects, against riskRegression::Score on the same risks.
suppressPackageStartupMessages({
  library(data.table)
  library(collapse)
})

simulate_scores <- function(n, seed = 1) {
  set.seed(seed)
  x <- rnorm(n)
  t1 <- rexp(n, 0.1 * exp(x)); t2 <- rexp(n, 0.05); cens <- runif(n, 0, 15)
  time <- round(pmin(t1, t2, cens), 2)        # tied times, as in registers
  event <- ifelse(cens < pmin(t1, t2), 0L, ifelse(t1 < t2, 1L, 2L))
  times <- c(1, 2, 4, 6, 8)
  h1 <- 0.1 * exp(x); h <- h1 + 0.05
  risk <- sapply(times, function(t) h1 / h * (1 - exp(-h * t)))
  list(time = time, event = event, times = times, risk = risk)
}

# data.table: counts by distinct time, reverse Kaplan-Meier of censoring
# (events before censoring at tied times), Aalen-Johansen for the null
# model, weights by lookup, and the AUC from weight sums by distinct risk.
dt_score <- function(time, event, risk, times, cause = 1L) {
  D <- data.table(time = time, event = event)
  tab <- D[, .(d1 = sum(event == cause), d = sum(event != 0L), cz = sum(event == 0L), m = .N),
           keyby = time]
  tab[, nrisk := rev(cumsum(rev(m)))]
  tab[, G := cumprod(1 - fifelse(cz > 0, cz / (nrisk - d), 0))]
  tab[, S := cumprod(1 - d / nrisk)]
  tab[, F1 := cumsum(shift(S, fill = 1) * d1 / nrisk)]
  k <- match(time, tab$time)
  w_ev <- 1 / shift(tab$G, fill = 1)[k]
  n <- length(time)
  out <- matrix(NA_real_, length(times), 3L)
  for (j in seq_along(times)) {
    t <- times[j]
    at <- findInterval(t, tab$time)
    Gt <- if (at) tab$G[at] else 1
    F0 <- if (at) tab$F1[at] else 0
    case <- time <= t & event == cause
    ctrl <- time > t | (time <= t & event != 0L & event != cause)
    w <- fifelse(time > t, 1 / Gt, fifelse(event != 0L, w_ev, 0))
    y <- as.numeric(case)
    r <- risk[, j]
    A <- data.table(r = r, wc = w * case, wd = w * ctrl)[case | ctrl]
    A <- A[, .(wc = sum(wc), wd = sum(wd)), keyby = r]
    A[, below := cumsum(wd) - wd]
    out[j, ] <- c(sum(w * (y - r)^2) / n, sum(w * (y - F0)^2) / n,
                  A[, sum(wc * (below + 0.5 * wd))] / (sum(A$wc) * sum(A$wd)))
  }
  out
}

# collapse: the same with grouped sums over radix-ordered groups.
cl_score <- function(time, event, risk, times, cause = 1L) {
  g <- GRP(time, sort = TRUE)
  ut <- g$groups[[1L]]
  m <- GRPN(g, expand = FALSE)
  d1 <- fsum(event == cause, g, use.g.names = FALSE)
  d <- fsum(event != 0L, g, use.g.names = FALSE)
  cz <- fsum(event == 0L, g, use.g.names = FALSE)
  nrisk <- rev(cumsum(rev(m)))
  G <- cumprod(1 - ifelse(cz > 0, cz / (nrisk - d), 0))
  S <- cumprod(1 - d / nrisk)
  F1 <- cumsum(c(1, S[-length(S)]) * d1 / nrisk)
  w_ev <- 1 / c(1, G[-length(G)])[g$group.id]
  n <- length(time)
  out <- matrix(NA_real_, length(times), 3L)
  for (j in seq_along(times)) {
    t <- times[j]
    at <- findInterval(t, ut)
    Gt <- if (at) G[at] else 1
    F0 <- if (at) F1[at] else 0
    case <- time <= t & event == cause
    ctrl <- time > t | (time <= t & event != 0L & event != cause)
    w <- ifelse(time > t, 1 / Gt, ifelse(event != 0L, w_ev, 0))
    y <- as.numeric(case)
    r <- risk[, j]
    keep <- which(case | ctrl)
    gr <- GRP(r[keep], sort = TRUE)
    wc <- fsum((w * case)[keep], gr, use.g.names = FALSE)
    wd <- fsum((w * ctrl)[keep], gr, use.g.names = FALSE)
    below <- cumsum(wd) - wd
    out[j, ] <- c(sum(w * (y - r)^2) / n, sum(w * (y - F0)^2) / n,
                  sum(wc * (below + 0.5 * wd)) / (sum(wc) * sum(wd)))
  }
  out
}

# The floor: one sort of the times, then per horizon one pass for the Brier
# scores and one sort of the risks of cases and controls for the AUC.
Rcpp::cppFunction(includes = c("#include <algorithm>", "#include <vector>", "#include <utility>"), '
NumericMatrix floor_score(NumericVector time, IntegerVector event, NumericMatrix risk,
                          NumericVector times) {
  const int n = time.size(), nt = times.size();
  // sort (time, subject) pairs: contiguous keys, no indirect comparisons
  std::vector<std::pair<double, int> > ts(n);
  for (int i = 0; i < n; ++i) ts[i] = std::make_pair(time[i], i);
  std::sort(ts.begin(), ts.end());
  std::vector<double> gminus(n), ut, Gv, Fv;
  double G = 1, S = 1, F = 0;
  for (int s = 0; s < n;) {
    int e = s, d = 0, d1 = 0, c = 0;
    while (e < n && ts[e].first == ts[s].first) {
      int ev = event[ts[e].second]; d += ev != 0; d1 += ev == 1; c += ev == 0; ++e;
    }
    double nrisk = n - s;
    for (int i = s; i < e; ++i) gminus[ts[i].second] = G;
    F += S * d1 / nrisk;
    S *= 1 - d / nrisk;
    if (c > 0) G *= 1 - c / (nrisk - d);
    ut.push_back(ts[s].first); Gv.push_back(G); Fv.push_back(F);
    s = e;
  }
  NumericMatrix out(nt, 3);
  // (risk, signed weight): positive for cases, negative for controls
  std::vector<std::pair<double, double> > rw(n);
  for (int j = 0; j < nt; ++j) {
    double t = times[j];
    int at = std::upper_bound(ut.begin(), ut.end(), t) - ut.begin();
    double Gt = at ? Gv[at - 1] : 1, F0 = at ? Fv[at - 1] : 0, bs = 0, bs0 = 0;
    const double *r = &risk(0, j);
    int m = 0;
    for (int i = 0; i < n; ++i) {
      double wi = time[i] > t ? 1 / Gt : (event[i] != 0 ? 1 / gminus[i] : 0);
      bool cs = time[i] <= t && event[i] == 1;
      double y = cs ? 1 : 0;
      bs += wi * (y - r[i]) * (y - r[i]);
      bs0 += wi * (y - F0) * (y - F0);
      if (wi > 0) rw[m++] = std::make_pair(r[i], cs ? wi : -wi);
    }
    std::sort(rw.begin(), rw.begin() + m);
    double below = 0, num = 0, wc_all = 0, wd_all = 0;
    for (int s = 0; s < m;) {
      int e = s; double wc = 0, wd = 0;
      while (e < m && rw[e].first == rw[s].first) {
        if (rw[e].second > 0) wc += rw[e].second; else wd -= rw[e].second;
        ++e;
      }
      num += wc * (below + 0.5 * wd);
      below += wd; wc_all += wc; wd_all += wd;
      s = e;
    }
    out(j, 0) = bs / n; out(j, 1) = bs0 / n; out(j, 2) = num / (wc_all * wd_all);
  }
  return out;
}')

tw_score <- function(s) {
  r <- pch_score(s$risk, time = s$time, event = s$event, times = s$times, cause = 1)
  cbind(r$brier, r$brier_null, r$auc)
}
near <- function(x, y) isTRUE(all.equal(x, y, tolerance = 1e-9, check.attributes = FALSE))

s6 <- simulate_scores(1e6)
ref <- tw_score(s6)
stopifnot(near(ref, dt_score(s6$time, s6$event, s6$risk, s6$times)),
          near(ref, cl_score(s6$time, s6$event, s6$risk, s6$times)),
          near(ref, floor_score(s6$time, s6$event, s6$risk, s6$times)))
compare("10^6 subjects x 5 horizons: Brier, null Brier, AUC",
  tarnwick = tw_score(s6),
  data.table = dt_score(s6$time, s6$event, s6$risk, s6$times),
  collapse = cl_score(s6$time, s6$event, s6$risk, s6$times),
  floor = floor_score(s6$time, s6$event, s6$risk, s6$times),
  check = FALSE, iterations = 3)
compare("10^6 subjects x 5 horizons: Brier and null Brier only",
  tarnwick = pch_score(s6$risk, time = s6$time, event = s6$event, times = s6$times,
                       cause = 1, auc = FALSE),
  check = FALSE, iterations = 3)

if (requireNamespace("riskRegression", quietly = TRUE)) {
  suppressPackageStartupMessages(library(riskRegression))
  Hist <- prodlim::Hist
  Surv <- survival::Surv
  s5 <- simulate_scores(1e5)
  d5 <- data.frame(time = s5$time, status = s5$event)
  rr <- function() {
    sc <- Score(list(m = s5$risk), formula = Hist(time, status) ~ 1, data = d5,
                times = s5$times, cause = 1, metrics = c("brier", "auc"),
                cens.model = "km", null.model = TRUE, se.fit = FALSE)
    b <- as.data.frame(sc$Brier$score)
    cbind(b$Brier[b$model == "m"], b$Brier[b$model == "Null model"],
          as.data.frame(sc$AUC$score)$AUC)
  }
  stopifnot(near(tw_score(s5), rr()))
  compare("10^5 subjects x 5 horizons, against riskRegression::Score (se.fit = FALSE)",
    tarnwick = tw_score(s5),
    riskRegression = rr(),
    data.table = dt_score(s5$time, s5$event, s5$risk, s5$times),
    floor = floor_score(s5$time, s5$event, s5$risk, s5$times),
    check = FALSE, iterations = 3)
}

# Held-out scoring against the fit it scores: 10^5 subjects in 800
# covariate cells (steps(age, 19) x sex x region of 10 levels x stage) over
# 10 yearly intervals, two causes, three learners and 10 folds;
# pch_score(fit, d, times, cv = TRUE, se = FALSE) (the risks each subject
# gets from the refit without its fold, and their scores) against
# pch_fit(tab). Goal: at most half the fit's time. The scoring with
# standard errors (se = TRUE) is timed beside it.
held_out_register <- function(n, seed = 2026) {
  set.seed(seed)
  d <- data.frame(id = seq_len(n), age = round(runif(n, 30, 90), 1),
                  sex = factor(sample(c("f", "m"), n, TRUE)),
                  region = factor(sample(sprintf("r%02d", 1:10), n, TRUE)),
                  stage = factor(sample(c("early", "late"), n, TRUE, prob = c(0.7, 0.3))))
  lp1 <- 0.03 * (d$age - 60) + 0.6 * (d$stage == "late") + 0.05 * as.integer(d$region)
  lp2 <- 0.06 * (d$age - 60) + 0.2 * (d$sex == "m")
  t1 <- rexp(n, 0.03 * exp(lp1)); t2 <- rexp(n, 0.02 * exp(lp2)); cens <- runif(n, 3, 20)
  d$time <- pmin(t1, t2, cens, 10)
  d$event <- factor(ifelse(d$time == t1, 1, ifelse(d$time == t2, 2, 0)), 0:2,
                    c("censored", "cancer", "death"))
  d
}
dh <- held_out_register(1e5)
main <- ~ intervals() + steps(age, 19) + sex + region + stage
setup_h <- pch_setup(survival::Surv(time, event) ~ 1, dh, breaks = 0:10, id = "id",
                     learners = list(base = ~ intervals(), main = main,
                                     inter = update(main, ~ . + steps(age, 19):sex + intervals():stage)))
tab_h <- pch_tabulate(setup_h, dh)
fit_h <- pch_fit(tab_h)
times_h <- c(2, 5, 8)
has_se <- "se" %in% names(formals(tarnwick:::pch_score.tw_fit))
score_h <- function(se) {
  if (has_se) pch_score(fit_h, dh, times = times_h, cv = TRUE, se = se)
  else pch_score(fit_h, dh, times = times_h, cv = TRUE)
}
est <- c("brier", "brier_null", "auc")
stopifnot(identical(unclass(score_h(FALSE))[est], unclass(score_h(TRUE))[est]))
cat(sprintf("\n%d subjects, %d cells x %d intervals, %d table rows; learners chosen: %s\n",
            nrow(dh), nrow(tab_h$cells), length(setup_h$breaks) - 1L, nrow(tab_h$rows),
            paste(sprintf("%s %s", names(fit_h$chosen), fit_h$chosen), collapse = ", ")))
cat(sprintf("load before: %s\n", trimws(system("uptime", intern = TRUE))))
bh <- compare("Held-out scoring of 10^5 subjects (800 cells x 10 intervals) against its fit",
  score_cv = score_h(FALSE), score_cv_se = score_h(TRUE), pch_fit = pch_fit(tab_h),
  check = FALSE, iterations = 5)
cat(sprintf("load after: %s\n", trimws(system("uptime", intern = TRUE))))
hm <- setNames(as.numeric(bh$median), attr(bh, "labels"))
hc <- setNames(bh$cpu_min, attr(bh, "labels"))
cat(sprintf("   held-out scoring (se = FALSE) / fit: %.2f (least CPU), %.2f (medians); goal <= 0.5\n",
            hc[["score_cv"]] / hc[["pch_fit"]], hm[["score_cv"]] / hm[["pch_fit"]]))
cat(sprintf("   held-out scoring (se = TRUE) / fit: %.2f (least CPU), %.2f (medians)\n",
            hc[["score_cv_se"]] / hc[["pch_fit"]], hm[["score_cv_se"]] / hm[["pch_fit"]]))
