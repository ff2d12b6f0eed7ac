// Row-wise bookkeeping shared by the piecewise-constant hazard predictors:
// subject runs, the per-row interval-length check and the per-row scan of
// the cause hazards.
#ifndef TARNWICK_PCH_ROWS_H
#define TARNWICK_PCH_ROWS_H

#include <Rcpp.h>
#include <cmath>

namespace tarnwick {

// A subject run is a maximal block of consecutive rows with equal id. Rows
// are never regrouped: an id met again after another one starts a new run.
// The comparison is of the raw 32-bit values, so NA_integer_ equals itself.
class subject_runs {
public:
  explicit subject_runs(int first_id) : current_(first_id) {}
  // True when row `id` opens a new run (the first row's run is open already).
  bool starts(int id) {
    if (id == current_) return false;
    current_ = id;
    return true;
  }

private:
  int current_;
};

// Interval length of row i (0-based): finite and not negative; -0 passes.
inline double checked_dt(const double* dt, R_xlen_t i, const char* message) {
  const double d = dt[i];
  if (!std::isfinite(d) || d < 0) Rcpp::stop(message, static_cast<long long>(i + 1));
  return d;
}

// The hazards of one row, summed over causes in column order.
struct row_hazards {
  double total;  // sum of the finite entries
  double cause;  // finite entry of the selected cause, 0 otherwise
  bool bad;      // a non-finite entry that is not to be read as 0
};

// Scans row i of a column-major hazard matrix with `nrow` rows and K causes.
// `sel` is the 0-based selected cause, or -1 when no cause is selected. The
// scan always reaches the last cause, so a negative entry after a non-finite
// one is still reported.
inline row_hazards scan_row(const double* haz, R_xlen_t nrow, R_xlen_t i, int K,
                            int sel, bool nonfinite_as_zero) {
  row_hazards r = {0.0, 0.0, false};
  const double* h = haz + i;
  for (int k = 0; k < K; ++k, h += nrow) {
    const double v = *h;
    if (std::isfinite(v)) {
      if (v < 0)
        Rcpp::stop("hazards must be >= 0 at row %lld, col %d.",
                   static_cast<long long>(i + 1), k + 1);
      r.total += v;
      if (k == sel) r.cause = v;
    } else if (!nonfinite_as_zero) {
      r.bad = true;
    }
  }
  return r;
}

// Running absolute risk F of one cause along every subject run. For a row with
// a finite running log-survival L, `step(d, m, S, L)` returns the row's
// increment (m: the selected cause's hazard, S: the all-cause hazard) and
// lowers L by the row's cumulative hazard when d > 0 and S > 0.
template <class Step>
Rcpp::NumericVector absolute_risk(const Rcpp::IntegerVector& id,
                                  const Rcpp::NumericVector& dt,
                                  const Rcpp::NumericMatrix& haz, int cause_idx,
                                  bool one_based, bool nonfinite_as_zero, Step step) {
  const R_xlen_t n = id.size();
  if (dt.size() != n || haz.nrow() != dt.size()) Rcpp::stop("Length mismatch.");
  const int K = haz.ncol();
  if (K < 1) Rcpp::stop("haz must have >= 1 column.");
  const bool in_range = one_based ? (cause_idx >= 1 && cause_idx <= K)
                                  : (cause_idx >= 0 && cause_idx < K);
  if (!in_range) Rcpp::stop("cause_idx out of range.");
  const int sel = one_based ? cause_idx - 1 : cause_idx;

  Rcpp::NumericVector out(Rcpp::no_init(n));
  if (n == 0) return out;
  const int* pid = id.begin();
  const double* pdt = dt.begin();
  const double* ph = haz.begin();
  double* res = out.begin();

  subject_runs runs(pid[0]);
  double F = 0.0, L = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (runs.starts(pid[i])) F = L = 0.0;
    const double d = checked_dt(pdt, i, "dt must be finite and >= 0 at row %lld.");
    const row_hazards h = scan_row(ph, n, i, K, sel, nonfinite_as_zero);
    if (h.bad) {
      res[i] = F = L = NA_REAL;
    } else if (!std::isfinite(L)) {
      res[i] = NA_REAL;
    } else {
      F = F + step(d, h.cause, h.total, L);
      res[i] = F;
    }
  }
  return out;
}

// ln(DBL_MIN): an increment whose logarithm is at or below it (or NaN) is 0.
constexpr double log_dbl_min = -708.3964185322641;

inline double exp_above_min(double u) { return u > log_dbl_min ? std::exp(u) : 0.0; }

}  // namespace tarnwick

#endif
