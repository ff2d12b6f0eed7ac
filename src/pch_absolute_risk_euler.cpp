// Absolute risk of one cause with first-order (Euler) increments.
#include "pch_rows.h"

using namespace Rcpp;

namespace {

// Increment m x d x exp(L): the cause's hazard times the interval length
// times the survival to the row's start, formed as the exponential of the
// summed logarithms. Unlike the closed form it is not bounded by exp(L).
struct euler_step {
  double operator()(double d, double m, double S, double& L) const {
    double G = 0.0;
    if (d > 0 && m > 0) G = tarnwick::exp_above_min((std::log(m) + L) + std::log(d));
    if (d > 0 && S > 0) L = L - S * d;
    return G;
  }
};

}  // namespace

// [[Rcpp::export(.pch_absolute_risk_euler)]]
NumericVector pch_absolute_risk_euler(IntegerVector id, NumericVector dt, NumericMatrix haz,
                                      int cause_idx, bool one_based, bool nonfinite_as_zero) {
  return tarnwick::absolute_risk(id, dt, haz, cause_idx, one_based, nonfinite_as_zero,
                                 euler_step());
}
