# Tabulation of 10^6 subjects by (fold, cell, interval): pch_tabulate()
# against the R a performance-minded user would write for the same table
# (base R, data.table, collapse) and against two compiled loops: the floor,
# which reads every input once and writes a table of the same size, and a
# whole tabulation in one compiled pass (interval of every time and step of
# every age, sums by slot, at-risk sweep), which no R-level code can beat.
#
# Data like one chunk of the register in inst/examples/register-scale.R:
# ids in order, age in steps at three cut points, sex, region, two causes,
# yearly intervals over ten years, 10 folds: 32 cells x 10 folds x 10
# intervals.
#
# Folds: every version gets the same folds. The R versions take them as a
# given vector; pch_tabulate() computes them with pch_folds() from the ids,
# which is timed apart and, for the comparison, replaced by the precomputed
# vector (the hash has its own benchmark and is the same call for any
# implementation).
suppressPackageStartupMessages({
  library(data.table)
  library(collapse)
})

set.seed(1)
n <- 1e6
d <- data.frame(id = seq_len(n), age = round(runif(n, 40, 80), 2),
                sex = factor(sample(c("f", "m"), n, TRUE)),
                region = factor(sample(1:4, n, TRUE), 1:4, c("north", "east", "south", "west")),
                time = pmin(ceiling(rexp(n, 0.12) * 365) / 365, 10),
                event = factor(sample(0:2, n, TRUE, prob = c(0.8, 0.08, 0.12)), 0:2,
                               c("censored", "cancer", "death")))
setup <- pch_setup(survival::Surv(time, event) ~ 1, d[1:2e5, ], id = "id", breaks = 0:10,
                   learners = list(main = ~ intervals() + steps(age, 3) + sex,
                                   rich = ~ intervals() + steps(age, 3) + sex + region +
                                     steps(age, 3):sex))
stopifnot(identical(unname(vapply(setup$vars, `[[`, "", "label")), c("steps(age, 3)", "sex", "region")))
cuts <- setup$vars[[1]]$cuts
breaks <- setup$breaks
K <- length(breaks) - 1L
w <- diff(breaks)
nfold <- setup$nfold
fold <- pch_folds(d$id, nfold, setup$seed)
t_hash <- cpu_min(list(quote(pch_folds(d$id, nfold, setup$seed))), environment(), 3)

# The table's rows from sums on the full slot grid (slot = group * K + q,
# group = cell * nfold + fold - 1): at risk after interval q are the group's
# rows minus those ending up to q; rows with exposure or events kept.
grid_rows <- function(T, N, e1, e2) {
  G <- length(N) %/% K
  Y <- rep(colSums(matrix(N, K)), each = K) - as.vector(apply(matrix(N, K), 2L, cumsum))
  E <- rep.int(w, G) * Y + T
  at <- which(E > 0 | e1 > 0 | e2 > 0)
  g <- (at - 1L) %/% K
  data.frame(fold = g %% nfold + 1L, cell = as.double(g %/% nfold), interval = (at - 1L) %% K + 1L,
             exposure = E[at], event_cancer = as.double(e1[at]), event_death = as.double(e2[at]))
}
cell_of <- function(d) findInterval(d$age, cuts) + 4L * (as.integer(d$sex) - 1L) +
  8L * (as.integer(d$region) - 1L)
S <- 32L * nfold * K

# base R: one slot per (group, interval); counts by tabulate(), times by
# rowsum() (which adds in row order, so the sums agree to the bit).
r_base <- function() {
  q <- findInterval(d$time, breaks, left.open = TRUE)
  q[q == 0L] <- 1L
  slot <- (cell_of(d) * nfold + fold - 1L) * K + q
  cnt <- matrix(tabulate(slot + (as.integer(d$event) - 1L) * S, 3L * S), S)
  rs <- rowsum(d$time - breaks[q], slot)
  T <- numeric(S)
  T[as.integer(rownames(rs))] <- rs
  grid_rows(T, cnt[, 1] + cnt[, 2] + cnt[, 3], cnt[, 2], cnt[, 3])
}

# base R as first written: exposure in every interval with pmin()/pmax(),
# summed by group with rowsum().
r_base_intervals <- function() {
  g <- cell_of(d) * nfold + fold - 1L
  E <- vapply(seq_len(K), function(k) pmin(pmax(d$time - breaks[k], 0), w[k]), numeric(n))
  ex <- rowsum(E, g)
  q <- findInterval(d$time, breaks, left.open = TRUE)
  q[q == 0L] <- 1L
  slot <- g * K + q
  ev <- matrix(tabulate(slot + (as.integer(d$event) - 1L) * S, 3L * S), S)
  at <- as.integer(rownames(ex))
  Ef <- matrix(0, K, S %/% K)
  Ef[, at + 1L] <- t(ex)
  E <- as.vector(Ef)
  keep <- which(E > 0 | ev[, 2] > 0 | ev[, 3] > 0)
  gg <- (keep - 1L) %/% K
  data.frame(fold = gg %% nfold + 1L, cell = as.double(gg %/% nfold),
             interval = (keep - 1L) %% K + 1L, exposure = E[keep],
             event_cancer = as.double(ev[keep, 2]), event_death = as.double(ev[keep, 3]))
}

# data.table: sums by (cell, fold, interval) with GForce, the full grid by
# a join, at-risk counts by group.
r_data_table <- function() {
  x <- data.table(cell = cell_of(d), fold = fold,
                  q = findInterval(d$time, breaks, left.open = TRUE), time = d$time,
                  ev = as.integer(d$event))
  x[q == 0L, q := 1L]
  x[, `:=`(tij = time - breaks[q], e1 = as.integer(ev == 2L), e2 = as.integer(ev == 3L))]
  a <- x[, .(T = sum(tij), N = .N, e1 = sum(e1), e2 = sum(e2)), keyby = .(cell, fold, q)]
  full <- a[, .(q = seq_len(K)), keyby = .(cell, fold)]
  full <- a[full, on = .(cell, fold, q)]
  setnafill(full, fill = 0, cols = c("T", "N", "e1", "e2"))
  full[, Y := sum(N) - cumsum(N), by = .(cell, fold)]
  full[, exposure := w[q] * Y + T]
  full <- full[exposure > 0 | e1 > 0 | e2 > 0]
  data.frame(fold = full$fold, cell = as.double(full$cell), interval = full$q,
             exposure = full$exposure, event_cancer = as.double(full$e1),
             event_death = as.double(full$e2))
}

# collapse: grouped fsum by slot, running sums by group with fcumsum().
r_collapse <- function() {
  q <- findInterval(d$time, breaks, left.open = TRUE)
  q[q == 0L] <- 1L
  slot <- (cell_of(d) * nfold + fold - 1L) * K + q
  ev <- as.integer(d$event)
  gs <- GRP(slot)
  s <- fsum(list(T = d$time - breaks[q], N = rep.int(1L, n), e1 = ev == 2L, e2 = ev == 3L), gs,
            use.g.names = FALSE)
  at <- gs$groups[[1L]]
  T <- N <- e1 <- e2 <- numeric(S)
  T[at] <- s$T; N[at] <- s$N; e1[at] <- s$e1; e2[at] <- s$e2
  G <- S %/% K
  grp <- rep(seq_len(G), each = K)
  Y <- fsum(N, grp, TRA = "replace_fill") - fcumsum(N, grp)
  E <- rep.int(w, G) * Y + T
  at <- which(E > 0 | e1 > 0 | e2 > 0)
  g <- (at - 1L) %/% K
  data.frame(fold = g %% nfold + 1L, cell = as.double(g %/% nfold), interval = (at - 1L) %% K + 1L,
             exposure = E[at], event_cancer = e1[at], event_death = e2[at])
}

# The floor: reads every input element once (times, event codes, ages,
# factor codes, folds) and writes six columns of the table's length.
Rcpp::cppFunction('
List floor_tabulate(NumericVector time, IntegerVector event, NumericVector age,
                    IntegerVector sex, IntegerVector region, IntegerVector fold, R_xlen_t m) {
  const R_xlen_t n = time.size();
  double s = 0.0;
  unsigned acc = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    s += time[i] + age[i];
    acc ^= (unsigned)event[i] ^ (unsigned)sex[i] ^ (unsigned)region[i] ^ (unsigned)fold[i];
  }
  IntegerVector f(no_init(m)), it(no_init(m));
  NumericVector c(no_init(m)), e(no_init(m)), e1(no_init(m)), e2(no_init(m));
  for (R_xlen_t r = 0; r < m; ++r) {
    f[r] = (int)acc; it[r] = (int)r; c[r] = s; e[r] = s; e1[r] = s; e2[r] = s;
  }
  return List::create(f, c, it, e, e1, e2);
}')

# The whole tabulation in one compiled pass: each time's interval and each
# age's step counted branch-free over the breaks and cut points, sums by slot
# in row order, then the at-risk sweep per group.
Rcpp::cppFunction(includes = "#include <vector>", '
List compiled_tabulate(NumericVector time, IntegerVector event, NumericVector age,
                       IntegerVector sex, IntegerVector region, IntegerVector fold,
                       NumericVector breaks, NumericVector cuts, int nfold) {
  const R_xlen_t n = time.size();
  const int K = breaks.size() - 1, C = cuts.size();
  const int G = 32 * nfold;
  std::vector<double> T(G * K, 0.0), N(G * K, 0.0), E1(G * K, 0.0), E2(G * K, 0.0);
  const double* b = breaks.begin();
  const double* cp = cuts.begin();
  const double* pt = time.begin();
  const double* pa = age.begin();
  const int *pe = event.begin(), *ps = sex.begin(), *pr = region.begin(), *pf = fold.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    const double t = pt[i], a = pa[i];
    int q = 1;                                  // (b[q - 1], b[q]], 0 in the first
    for (int k = 1; k < K; ++k) q += t > b[k];
    int c = 0;
    for (int k = 0; k < C; ++k) c += a >= cp[k];
    const int cell = c + 4 * (ps[i] - 1) + 8 * (pr[i] - 1);
    const int s = (cell * nfold + pf[i] - 1) * K + q - 1;
    T[s] += t - b[q - 1];
    N[s] += 1;
    E1[s] += pe[i] == 2;
    E2[s] += pe[i] == 3;
  }
  std::vector<double> E(G * K);
  R_xlen_t m = 0;
  for (int g = 0; g < G; ++g) {
    double tot = 0;
    for (int q = 0; q < K; ++q) tot += N[g * K + q];
    double Y = tot;
    for (int q = 0; q < K; ++q) {
      const int s = g * K + q;
      Y -= N[s];
      E[s] = Y != 0 ? (b[q + 1] - b[q]) * Y + T[s] : T[s];
      m += (E[s] > 0) | (E1[s] > 0) | (E2[s] > 0);
    }
  }
  IntegerVector of(no_init(m)), oi(no_init(m));
  NumericVector oc(no_init(m)), oe(no_init(m)), o1(no_init(m)), o2(no_init(m));
  R_xlen_t r = 0;
  for (int s = 0; s < G * K; ++s) {
    if (!((E[s] > 0) | (E1[s] > 0) | (E2[s] > 0))) continue;
    const int g = s / K;
    of[r] = g % nfold + 1; oc[r] = g / nfold; oi[r] = s % K + 1;
    oe[r] = E[s]; o1[r] = E1[s]; o2[r] = E2[s];
    ++r;
  }
  return List::create(of, oc, oi, oe, o1, o2);
}')

# pch_tabulate() with the folds given: pch_folds() answers with the
# precomputed vector while the comparison runs.
given_folds <- function(id, nfold = 10L, seed = 1L) fold
hash <- get("pch_folds", asNamespace("tarnwick"))
with_hash <- pch_tabulate(setup, d)$rows
utils::assignInNamespace("pch_folds", given_folds, "tarnwick")
ref <- pch_tabulate(setup, d)$rows
stopifnot(identical(ref, with_hash))
m <- nrow(ref)
same <- function(x) isTRUE(all.equal(x, ref, tolerance = 1e-13, check.attributes = FALSE))
comp <- compiled_tabulate(d$time, d$event, d$age, d$sex, d$region, fold, breaks, cuts, nfold)
names(comp) <- names(ref)
stopifnot(identical(r_base(), ref), same(r_base_intervals()), same(r_data_table()),
          same(r_collapse()), same(as.data.frame(comp)))
cat(sprintf("%d subjects, %d table rows; identical to pch_tabulate(): base R %s, data.table %s, collapse %s, compiled %s\n",
            n, m, identical(r_base(), ref), identical(r_data_table(), ref),
            identical(r_collapse(), ref), identical(as.data.frame(comp), ref)))
cat(sprintf("pch_folds() of the %d ids: %.3f s CPU (not in the comparison)\n", n, t_hash))

bm <- eval(bquote(compare("Tabulation, 10^6 subjects, 32 cells x 10 folds x 10 intervals",
  pch_tabulate = pch_tabulate(.(setup), .(d)),
  floor = .(floor_tabulate)(.(d)$time, .(d)$event, .(d)$age, .(d)$sex, .(d)$region, .(fold), .(m)),
  compiled = .(compiled_tabulate)(.(d)$time, .(d)$event, .(d)$age, .(d)$sex, .(d)$region, .(fold),
                                  .(breaks), .(cuts), .(nfold)),
  base_R = .(r_base)(), base_R_intervals = .(r_base_intervals)(),
  data.table = .(r_data_table)(), collapse = .(r_collapse)(),
  check = FALSE, iterations = 10)))
report_ratios(bm, "pch_tabulate", "floor", c("base_R", "base_R_intervals", "data.table", "collapse"))
utils::assignInNamespace("pch_folds", hash, "tarnwick")
t_full <- cpu_min(list(quote(pch_tabulate(setup, d))), environment(), 3)
cat(sprintf("   pch_tabulate() with its fold hash: %.3f s CPU, of which pch_folds() %.3f s\n",
            t_full, t_hash))
