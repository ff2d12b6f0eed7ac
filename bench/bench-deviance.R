# Cross-validated Poisson deviance: 10^6 rows x 20 learners x 10 folds, against
# the vectorised base R a user would write (rowsum adds a fold's terms in row
# order, as the routines do, so results agree bit for bit) and against two
# bare loops, the floor of any implementation: one makes only the same exp
# and log calls over the prediction columns and delta; the other also reads
# tij and the folds, which the routines cannot avoid. Both keep eight partial
# sums, so that no chain of additions slows them down.
set.seed(2)
n <- 1e6; L <- 20L; nfold <- 10L; eps <- 1e-8
tij <- runif(n, 0.05, 1)
delta <- rbinom(n, 1, 0.1)
fold <- sample.int(nfold, n, replace = TRUE)
learners <- lapply(seq_len(L), function(k) rnorm(n, -2, 0.7))
names(learners) <- paste0("m", seq_len(L))
hazards <- as.data.frame(lapply(learners, exp))

suppressPackageStartupMessages(library(collapse))
fold_g <- GRP(fold)
# collapse: one grouped sum by fold, also in row order
by_fold_collapse <- function(term) fsum(term, fold_g, na.rm = FALSE, use.g.names = FALSE)

by_fold <- function(term) {
  s <- rowsum(term, fold)
  out <- numeric(nfold)
  out[as.integer(rownames(s))] <- s
  out
}

# learner columns on the log-rate scale
r_cols <- function(sum_by = by_fold) {
  ev <- delta == 1
  d <- as.double(delta)
  unname(vapply(learners, function(eta) {
    mu <- exp(eta) * tij
    term <- 0 - (d - mu)
    m <- mu[ev]
    m[!(m > eps)] <- eps
    term[ev] <- (0 + log(1 / m)) - (1 - mu[ev])
    sum_by(term)
  }, numeric(nfold)))
}

# hazard columns by name on the rate scale
r_hazard <- function(sum_by = by_fold) {
  ev <- delta == 1
  vapply(names(hazards), function(nm) {
    h <- hazards[[nm]]
    mu <- h * tij
    Q <- mu
    Q[!(is.finite(mu) & !(eps > mu))] <- eps
    Q[ev] <- Q[ev] + (-1 - log(Q[ev]))
    term <- Q + Q
    term[!is.finite(h) | h < 0] <- NA
    sum_by(term)
  }, numeric(nfold))
}

Rcpp::cppFunction('
double floor_exp_log(List cols, IntegerVector delta) {
  const R_xlen_t n = delta.size();
  const int* d = delta.begin();
  double s[8] = {0.0};
  for (R_xlen_t k = 0; k < cols.size(); ++k) {
    const NumericVector x = cols[k];
    const double* e = x.begin();
    for (R_xlen_t i = 0; i < n; ++i) {
      const double mu = std::exp(e[i]);
      s[i & 7] += d[i] == 1 ? std::log(mu) : mu;
    }
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}')

Rcpp::cppFunction('
double floor_log(List cols, IntegerVector delta) {
  const R_xlen_t n = delta.size();
  const int* d = delta.begin();
  double s[8] = {0.0};
  for (R_xlen_t k = 0; k < cols.size(); ++k) {
    const NumericVector x = cols[k];
    const double* h = x.begin();
    for (R_xlen_t i = 0; i < n; ++i) s[i & 7] += d[i] == 1 ? std::log(h[i]) : h[i];
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}')

native_cols <- function()
  tarnwick:::.poisson_deviance_by_folder_cols(learners, tij, delta, fold, nfold, eps)
native_hazard <- function()
  tarnwick:::.poisson_deviance_by_folder_hazard_cols(hazards, names(hazards), tij, delta,
                                                      fold, nfold, eps)

Rcpp::cppFunction('
double floor_exp_log_all(List cols, NumericVector tij, IntegerVector delta, IntegerVector fold) {
  const R_xlen_t n = delta.size();
  const double* t = tij.begin();
  const int* d = delta.begin();
  const int* f = fold.begin();
  double s[8] = {0.0};
  for (R_xlen_t k = 0; k < cols.size(); ++k) {
    const NumericVector x = cols[k];
    const double* e = x.begin();
    for (R_xlen_t i = 0; i < n; ++i) {
      const double mu = std::exp(e[i]) * t[i];
      s[i & 7] += (d[i] == 1 ? std::log(mu) : mu) + f[i];
    }
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}')

Rcpp::cppFunction('
double floor_log_all(List cols, NumericVector tij, IntegerVector delta, IntegerVector fold) {
  const R_xlen_t n = delta.size();
  const double* t = tij.begin();
  const int* d = delta.begin();
  const int* f = fold.begin();
  double s[8] = {0.0};
  for (R_xlen_t k = 0; k < cols.size(); ++k) {
    const NumericVector x = cols[k];
    const double* h = x.begin();
    for (R_xlen_t i = 0; i < n; ++i) {
      const double mu = h[i] * t[i];
      s[i & 7] += (d[i] == 1 ? std::log(mu) : mu) + f[i];
    }
  }
  return s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}')

bare_cols <- function() floor_exp_log(learners, delta)
bare_hazard <- function() floor_log(hazards, delta)
bare_cols_all <- function() floor_exp_log_all(learners, tij, delta, fold)
bare_hazard_all <- function() floor_log_all(hazards, tij, delta, fold)

stopifnot(identical(r_cols(), native_cols()), identical(r_hazard(), native_hazard()),
          identical(r_cols(by_fold_collapse), native_cols()),
          identical(r_hazard(by_fold_collapse), native_hazard()))

# compare() evaluates its expressions in its own frame: the functions go in
# as objects, so the calls do not depend on where this script runs.
bm <- eval(bquote(compare("poisson_deviance_by_folder_cols, 1e6 rows x 20 learners x 10 folds",
                    native = .(native_cols)(), bare_exp_log_loop = .(bare_cols)(),
                    bare_loop_all_inputs = .(bare_cols_all)(),
                    base_R = .(r_cols)(), collapse = .(r_cols)(.(by_fold_collapse)),
                    check = FALSE, iterations = 3)))
report_ratios(bm, "native", "bare_loop_all_inputs", c("base_R", "collapse"))
bm <- eval(bquote(compare("poisson_deviance_by_folder_hazard_cols, 1e6 rows x 20 columns x 10 folds",
                    native = .(native_hazard)(), bare_log_loop = .(bare_hazard)(),
                    bare_loop_all_inputs = .(bare_hazard_all)(),
                    base_R = .(r_hazard)(), collapse = .(r_hazard)(.(by_fold_collapse)),
                    check = FALSE, iterations = 3)))
report_ratios(bm, "native", "bare_loop_all_inputs", c("base_R", "collapse"))
