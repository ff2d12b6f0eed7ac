// Absolute risk (cumulative incidence) of one cause, closed-form increments.
#include "pch_rows.h"

using namespace Rcpp;

namespace {

// With constant hazards over the row, the probability of an event of the
// selected cause given survival to the row's start is (m / S)(1 - exp(-S d)).
// It is formed on the log scale, 1 - exp(-S d) as -expm1(-(d S)) so that
// short intervals keep their precision, and weighted by exp(L).
struct closed_form_step {
  double operator()(double d, double m, double S, double& L) const {
    if (d > 0 && m > 0 && S > 0) {
      const double E = std::expm1(-(d * S));
      const double u = ((std::log(m) - std::log(S)) + std::log(-E)) + L;
      L = L - d * S;
      return tarnwick::exp_above_min(u);
    }
    if (d > 0 && S > 0) L = L - S * d;
    return 0.0;
  }
};

}  // namespace

// [[Rcpp::export(.pch_absolute_risk)]]
NumericVector pch_absolute_risk(IntegerVector id, NumericVector dt, NumericMatrix haz,
                                int cause_idx, bool one_based, bool nonfinite_as_zero) {
  return tarnwick::absolute_risk(id, dt, haz, cause_idx, one_based, nonfinite_as_zero,
                                 closed_form_step());
}
