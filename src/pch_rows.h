// Row-wise bookkeeping shared by the piecewise-constant hazard predictors:
// subject runs, the per-row interval-length check and the per-row scan of
// the cause hazards.
#ifndef TARNWICK_PCH_ROWS_H
#define TARNWICK_PCH_ROWS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <cmath>
#include "finite.h"
#include "r_alloc.h"

namespace tarnwick {

// A subject run is a maximal block of consecutive rows with equal id. Rows
// are never regrouped: an id met again after another one starts a new run.
// The comparison is of the raw 32-bit values, so NA_integer_ equals itself.
class subject_runs {
public:
  explicit subject_runs(int first_id) : current_(first_id) {}
  // True when a row with this id opens a new run (the first row's run is
  // open already).
  bool starts(int id) {
    if (id == current_) return false;
    current_ = id;
    return true;
  }

private:
  int current_;
};

// Error exits are kept out of line so that the row loops stay tight.
[[noreturn]] __attribute__((noinline, cold)) inline void stop_at_row(const char* message,
                                                                     R_xlen_t i) {
  Rcpp::stop(message, static_cast<long long>(i + 1));
}

[[noreturn]] __attribute__((noinline, cold)) inline void stop_negative_hazard(R_xlen_t i,
                                                                              int k) {
  Rcpp::stop("hazards must be >= 0 at row %lld, col %d.", static_cast<long long>(i + 1),
             k + 1);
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
inline row_hazards scan_row(const double* haz, R_xlen_t nrow, R_xlen_t i, int K, int sel,
                            bool nonfinite_as_zero) {
  row_hazards r = {0.0, 0.0, false};
  const double* h = haz + i;
  for (int k = 0; k < K; ++k, h += nrow) {
    const double v = *h;
    if (finite_nonneg(v)) {
      r.total += v;
      if (k == sel) r.cause = v;
    } else if (std::isfinite(v)) {
      stop_negative_hazard(i, k);
    } else if (!nonfinite_as_zero) {
      r.bad = true;
    }
  }
  return r;
}

// Writes each row's hazard total into `total`, summing the columns in order
// (0 + h1 + h2 + ..., as the row scan does), and tells whether every entry was
// finite and not negative. Column by column the loops vectorise; a matrix that
// is not clean is handed to the row scan, which alone decides errors and NA.
inline bool clean_row_totals(const double* haz, R_xlen_t n, int K, double* total) {
  bool clean = true;
  for (R_xlen_t i = 0; i < n; ++i) total[i] = 0.0;
  for (int k = 0; k < K && clean; ++k) {
    const double* col = haz + static_cast<R_xlen_t>(k) * n;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = col[i];
      clean &= finite_nonneg(v);
      total[i] += v;
    }
  }
  return clean;
}
// One pass over the rows in order. For row i it checks the interval length,
// scans the hazards and stores out[i] = row(fresh, d, h), where `fresh` says
// that the row opens a subject run. `out` must hold n elements.
template <class Row>
void pass_rows(const Rcpp::IntegerVector& id, const Rcpp::NumericVector& dt,
               const Rcpp::NumericMatrix& haz, int sel, bool nonfinite_as_zero,
               const char* dt_message, double* out, Row row) {
  const R_xlen_t n = id.size();
  if (n == 0) return;
  const int K = haz.ncol();
  const int* pid = id.begin();
  const double* pdt = dt.begin();
  const double* ph = haz.begin();
  subject_runs runs(pid[0]);
  if (clean_row_totals(ph, n, K, out)) {
    const double* cause = sel >= 0 ? ph + static_cast<R_xlen_t>(sel) * n : nullptr;
    for (R_xlen_t i = 0; i < n; ++i) {
      const bool fresh = runs.starts(pid[i]);
      const double d = pdt[i];
      if (!finite_nonneg(d)) stop_at_row(dt_message, i);
      const row_hazards h = {out[i], cause ? cause[i] : 0.0, false};
      out[i] = row(fresh, d, h);
    }
  } else {
    for (R_xlen_t i = 0; i < n; ++i) {
      const bool fresh = runs.starts(pid[i]);
      const double d = pdt[i];
      if (!finite_nonneg(d)) stop_at_row(dt_message, i);
      out[i] = row(fresh, d, scan_row(ph, n, i, K, sel, nonfinite_as_zero));
    }
  }
}

// The result vector, allocated under unwind protection: n comes from the
// caller, and a vector R cannot allocate must not leave the arguments
// protected (r_alloc.h).
inline Rcpp::NumericVector result_vector(R_xlen_t n) {
  return Rcpp::NumericVector(guarded_r_alloc([n] { return Rf_allocVector(REALSXP, n); }));
}

// Running absolute risk F of one cause along every subject run. For a row with
// a finite running log-survival L, `step(d, m, S, L)` returns the row's
// increment (m: the selected cause's hazard, S: the all-cause hazard) and
// lowers L by the row's cumulative hazard when d > 0 and S > 0.
template <class Step>
Rcpp::NumericVector absolute_risk(const Rcpp::IntegerVector& id, const Rcpp::NumericVector& dt,
                                  const Rcpp::NumericMatrix& haz, int cause_idx, bool one_based,
                                  bool nonfinite_as_zero, Step step) {
  const R_xlen_t n = id.size();
  if (dt.size() != n || haz.nrow() != dt.size()) Rcpp::stop("Length mismatch.");
  const int K = haz.ncol();
  if (K < 1) Rcpp::stop("haz must have >= 1 column.");
  const bool in_range = one_based ? (cause_idx >= 1 && cause_idx <= K)
                                  : (cause_idx >= 0 && cause_idx < K);
  if (!in_range) Rcpp::stop("cause_idx out of range.");
  const int sel = one_based ? cause_idx - 1 : cause_idx;

  Rcpp::NumericVector out = result_vector(n);
  double F = 0.0, L = 0.0;
  pass_rows(id, dt, haz, sel, nonfinite_as_zero, "dt must be finite and >= 0 at row %lld.",
            out.begin(), [&](bool fresh, double d, const row_hazards& h) {
              if (fresh) F = L = 0.0;
              if (h.bad) return F = L = NA_REAL;
              if (!std::isfinite(L)) return NA_REAL;
              F = F + step(d, h.cause, h.total, L);
              return F;
            });
  return out;
}

// ln(DBL_MIN): an increment whose logarithm is at or below it (or NaN) is 0.
constexpr double log_dbl_min = -708.3964185322641;

inline double exp_above_min(double u) { return u > log_dbl_min ? std::exp(u) : 0.0; }

}  // namespace tarnwick

#endif
