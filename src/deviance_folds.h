// Fold bookkeeping shared by the cross-validated Poisson deviance routines:
// the deviance matrix (one row per fold, one column per scored prediction)
// and the row loop that adds each row's term into the cell of its fold.
#ifndef TARNWICK_DEVIANCE_FOLDS_H
#define TARNWICK_DEVIANCE_FOLDS_H

#include <Rcpp.h>

namespace tarnwick {

// nfold x ncol matrix of zeros carrying "dim" only, no dimnames.
inline Rcpp::NumericMatrix deviance_matrix(int nfold, int ncol) {
  return Rcpp::NumericMatrix(nfold, ncol);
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
