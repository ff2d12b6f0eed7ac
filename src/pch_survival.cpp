// All-cause survival from piecewise-constant interval hazards.
#include "pch_rows.h"

using namespace Rcpp;

// Survival to the end of each row: exp(-H), H being the running sum of
// (total hazard x interval length) over the row's subject run. A non-finite
// hazard either counts as 0 or turns the rest of the run into NA.
// [[Rcpp::export(.pch_survival)]]
NumericVector pch_survival(IntegerVector id, NumericVector dt, NumericMatrix haz,
                           bool nonfinite_as_zero) {
  const R_xlen_t n = id.size();
  if (dt.size() != n || haz.nrow() != dt.size())
    stop("Length mismatch: id, dt, and haz rows must match.");
  const int K = haz.ncol();
  if (K < 1) stop("haz must have at least one column (one cause).");

  NumericVector out(no_init(n));
  if (n == 0) return out;
  const int* pid = id.begin();
  const double* pdt = dt.begin();
  const double* ph = haz.begin();
  double* res = out.begin();

  tarnwick::subject_runs runs(pid[0]);
  double H = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (runs.starts(pid[i])) H = 0.0;
    const double d = tarnwick::checked_dt(pdt, i, "dt must be finite and nonnegative at row %lld.");
    const tarnwick::row_hazards h = tarnwick::scan_row(ph, n, i, K, -1, nonfinite_as_zero);
    if (h.bad) {
      res[i] = H = NA_REAL;
    } else if (!std::isfinite(H)) {
      res[i] = NA_REAL;
    } else {
      H = H + h.total * d;
      // the whole running sum is exponentiated, never a product of factors
      res[i] = std::exp(-H);
    }
  }
  return out;
}
