# Survival and absolute risk on 10^6 person-period rows, 10^5 subjects and
# 3 causes, against the vectorised R a performance-minded user would write
# and against a bare compiled loop making only the same exp/expm1/log calls.
suppressPackageStartupMessages(library(data.table))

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

# The floor: one pass making only the calls each routine needs per row.
Rcpp::cppFunction('
NumericVector floor_exp(NumericVector dt) {
  R_xlen_t n = dt.size(); NumericVector out(no_init(n));
  for (R_xlen_t i = 0; i < n; ++i) out[i] = std::exp(-dt[i]);
  return out;
}')
Rcpp::cppFunction('
NumericVector floor_closed_form(NumericVector dt, NumericMatrix haz) {
  R_xlen_t n = dt.size(); NumericVector out(no_init(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    double E = std::expm1(-dt[i]);
    out[i] = std::exp(std::log(haz(i, 0)) - std::log(haz(i, 1)) + std::log(-E));
  }
  return out;
}')
Rcpp::cppFunction('
NumericVector floor_euler(NumericVector dt, NumericMatrix haz) {
  R_xlen_t n = dt.size(); NumericVector out(no_init(n));
  for (R_xlen_t i = 0; i < n; ++i)
    out[i] = std::exp(std::log(haz(i, 0)) + std::log(dt[i]));
  return out;
}')

near <- function(x, y) isTRUE(all.equal(x, y, tolerance = 1e-12))
stopifnot(near(tarnwick:::.pch_survival(id, dt, haz, FALSE), r_survival()),
          near(tarnwick:::.pch_survival(id, dt, haz, FALSE), dt_survival()),
          near(tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE), r_absolute_risk(1)),
          near(tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE), dt_absolute_risk()),
          near(tarnwick:::.pch_absolute_risk_euler(id, dt, haz, 1L, TRUE, FALSE),
               r_absolute_risk(1, euler = TRUE)))

compare("pch_survival",
  tarnwick = tarnwick:::.pch_survival(id, dt, haz, FALSE),
  base_R_ave = r_survival(),
  data.table = dt_survival(),
  floor_exp = floor_exp(dt),
  check = FALSE)
compare("pch_absolute_risk",
  tarnwick = tarnwick:::.pch_absolute_risk(id, dt, haz, 1L, TRUE, FALSE),
  base_R_ave = r_absolute_risk(1),
  data.table = dt_absolute_risk(),
  floor_expm1_3log_exp = floor_closed_form(dt, haz),
  check = FALSE)
compare("pch_absolute_risk_euler",
  tarnwick = tarnwick:::.pch_absolute_risk_euler(id, dt, haz, 1L, TRUE, FALSE),
  base_R_ave = r_absolute_risk(1, euler = TRUE),
  floor_2log_exp = floor_euler(dt, haz),
  check = FALSE)
