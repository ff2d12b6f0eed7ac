# Survival and absolute risk on 10^6 person-period rows, 10^5 subjects and
# 3 causes, against the vectorised R a performance-minded user would write
# (base R, data.table, collapse) and against a bare compiled loop that reads
# the same inputs once, makes the same exp/expm1/log calls and writes a
# result of the same length.
suppressPackageStartupMessages({
  library(data.table)
  library(collapse)
})

set.seed(1)
n <- 1e6; nsub <- 1e5; K <- 3
id <- rep(seq_len(nsub), each = n / nsub)
dt <- runif(n, 0.5, 1.5)
haz <- matrix(rexp(n * K, 20), n, K)

# Vectorised R: grouped cumulative sums of S x d; the increment of a row
# uses the survival to the start of its interval.
r_survival <- function() exp(-ave(rowSums(haz) * dt, id, FUN = cumsum))
r_absolute_risk <- function(k, euler = FALSE) {
  S <- rowSums(haz); Sd <- S * dt
  H0 <- ave(Sd, id, FUN = cumsum) - Sd
  inc <- if (euler) haz[, k] * dt * exp(-H0)
         else ifelse(S > 0, haz[, k] / S * -expm1(-Sd) * exp(-H0), 0)
  ave(inc, id, FUN = cumsum)
}
DT <- data.table(id = id, dt = dt, haz)
dt_survival <- function() DT[, exp(-cumsum((V1 + V2 + V3) * dt)), by = id]$V1
dt_absolute_risk <- function() {
  DT[, {
    S <- V1 + V2 + V3; Sd <- S * dt; H <- cumsum(Sd)
    cumsum(V1 / S * -expm1(-Sd) * exp(-(H - Sd)))
  }, by = id]$V1
}

# collapse: running sums by subject with fcumsum(g = ); the row totals are
# added column by column in the routine's order, so survival agrees bit for
# bit.
col_survival <- function() exp(-fcumsum((haz[, 1] + haz[, 2] + haz[, 3]) * dt, g = id))
col_absolute_risk <- function(euler = FALSE) {
  S <- haz[, 1] + haz[, 2] + haz[, 3]; Sd <- S * dt
  H0 <- fcumsum(Sd, g = id) - Sd
  inc <- if (euler) haz[, 1] * dt * exp(-H0) else haz[, 1] / S * -expm1(-Sd) * exp(-H0)
  fcumsum(inc, g = id)
}

# The floor: every input element read once, the hazard columns summed column
# by column into the output (loops the compiler vectorises), then one pass
# making the routine's libm calls per row: exp (survival), expm1, three log
# and exp (closed form), two log and exp (Euler).
Rcpp::cppFunction('
NumericVector floor_pch(IntegerVector id, NumericVector dt, NumericMatrix haz, int calls) {
  const R_xlen_t n = dt.size();
  const int K = haz.ncol();
  NumericVector out(no_init(n));
  double* S = out.begin();
  const double* h = haz.begin();
  const double* d = dt.begin();
  const int* g = id.begin();
  for (R_xlen_t i = 0; i < n; ++i) S[i] = h[i];
  for (int k = 1; k < K; ++k)
    for (R_xlen_t i = 0; i < n; ++i) S[i] += h[i + k * n];
  unsigned acc = 0;
  for (R_xlen_t i = 0; i < n; ++i) acc ^= (unsigned)g[i];
  if (calls == 0)
    for (R_xlen_t i = 0; i < n; ++i) S[i] = std::exp(-(S[i] * d[i]));
  else if (calls == 1)
    for (R_xlen_t i = 0; i < n; ++i) {
      const double E = std::expm1(-(d[i] * S[i]));
      S[i] = std::exp((std::log(h[i]) - std::log(S[i])) + std::log(-E));
    }
  else
    for (R_xlen_t i = 0; i < n; ++i)
      S[i] = std::exp((std::log(h[i]) - S[i]) + std::log(d[i]));
  if (acc == 0x9e3779b9u) S[0] = 0;  // keeps the read of id
  return out;
}')

near <- function(x, y) isTRUE(all.equal(x, y, tolerance = 1e-12))
stopifnot(near(tarnwick:::.pch_survival(id, dt, haz, FALSE), r_survival()),
          near(tarnwick:::.pch_survival(id, dt, haz, FALSE), dt_survival()),
          near(tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE), r_absolute_risk(1)),
          near(tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE), dt_absolute_risk()),
          near(tarnwick:::.pch_absolute_risk_euler(id, dt, haz, 1L, TRUE, FALSE),
               r_absolute_risk(1, euler = TRUE)))

stopifnot(identical(tarnwick:::.pch_survival(id, dt, haz, FALSE), col_survival()),
          near(tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE), col_absolute_risk()),
          near(tarnwick:::.pch_absolute_risk_euler(id, dt, haz, 1L, TRUE, FALSE),
               col_absolute_risk(euler = TRUE)))

bm <- compare("pch_survival",
  tarnwick = tarnwick:::.pch_survival(id, dt, haz, FALSE),
  floor_exp = floor_pch(id, dt, haz, 0L),
  collapse = col_survival(),
  data.table = dt_survival(),
  base_R_ave = r_survival(),
  check = FALSE, iterations = 20)
report_ratios(bm, "tarnwick", "floor_exp", c("collapse", "data.table", "base_R_ave"))
bm <- compare("pch_absolute_risk",
  tarnwick = tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE),
  floor_expm1_3log_exp = floor_pch(id, dt, haz, 1L),
  collapse = col_absolute_risk(),
  data.table = dt_absolute_risk(),
  base_R_ave = r_absolute_risk(1),
  check = FALSE, iterations = 20)
report_ratios(bm, "tarnwick", "floor_expm1_3log_exp", c("collapse", "data.table", "base_R_ave"))
bm <- compare("pch_absolute_risk_euler",
  tarnwick = tarnwick:::.pch_absolute_risk_euler(id, dt, haz, 1L, TRUE, FALSE),
  floor_2log_exp = floor_pch(id, dt, haz, 2L),
  collapse = col_absolute_risk(euler = TRUE),
  base_R_ave = r_absolute_risk(1, euler = TRUE),
  check = FALSE, iterations = 20)
report_ratios(bm, "tarnwick", "floor_2log_exp", c("collapse", "base_R_ave"))
