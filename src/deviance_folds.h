// Fold bookkeeping shared by the cross-validated Poisson deviance routines:
// the deviance matrix (one row per fold, one column per scored prediction)
// and the row loop that adds each row's term into the cell of its fold.
#ifndef TARNWICK_DEVIANCE_FOLDS_H
#define TARNWICK_DEVIANCE_FOLDS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <climits>
#include <stdexcept>
#include "r_alloc.h"

namespace tarnwick {

// nfold x ncol matrix of zeros carrying "dim" only, no dimnames. A column
// count is a 32-bit dimension; a longer list must not wrap around into a
// smaller matrix than the columns that are written into it.
// The number of folds is the caller's: a matrix R cannot allocate must not
// leave this call's objects behind (r_alloc.h).
inline Rcpp::NumericMatrix deviance_matrix(int nfold, R_xlen_t ncol) {
  if (ncol > INT_MAX) throw std::length_error("too many columns for a deviance matrix");
  const int nc = static_cast<int>(ncol);
  Rcpp::NumericMatrix out(guarded_r_alloc([=] { return Rf_allocMatrix(REALSXP, nfold, nc); }));
  std::fill(out.begin(), out.end(), 0.0);
  return out;
}

// A prediction column as a double vector, converted by the rule of a double
// argument: a double vector as it is, the other basic vector types coerced by
// R's rules, anything else rejected with the conversion's own error. The copy
// is made under unwind protection: the caller's working memory is alive.
inline Rcpp::NumericVector as_double_column(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return Rcpp::NumericVector(x);
    case RAWSXP:
    case LGLSXP:
    case CPLXSXP:
    case INTSXP:
      return Rcpp::NumericVector(guarded_r_alloc([x] { return Rf_coerceVector(x, REALSXP); }));
    default:
      return Rcpp::NumericVector(x);  // throws the conversion's error
  }
}

// Visits the rows of one prediction column in input order and lets
// `update(i, cell)` fold row i into `cell`, the entry of `col` for the row's
// fold. Folds are read from `fold` and counted from `base` (0 or 1); they
// must have been checked against the number of folds.
template <class Update>
inline void sum_by_fold(double* col, const int* fold, int base, R_xlen_t n,
                        Update update) {
  for (R_xlen_t i = 0; i < n; ++i) update(i, col[fold[i] - base]);
}

}  // namespace tarnwick

#endif
