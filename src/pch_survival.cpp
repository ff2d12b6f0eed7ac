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

  NumericVector out = tarnwick::result_vector(n);
  double H = 0.0;
  tarnwick::pass_rows(id, dt, haz, -1, nonfinite_as_zero,
                      "dt must be finite and nonnegative at row %lld.", out.begin(),
                      [&H](bool fresh, double d, const tarnwick::row_hazards& h) {
                        if (fresh) H = 0.0;
                        if (h.bad) return H = NA_REAL;
                        if (!std::isfinite(H)) return NA_REAL;
                        H = H + h.total * d;
                        // the whole running sum is exponentiated, never a
                        // product of per-row factors
                        return std::exp(-H);
                      });
  return out;
}
