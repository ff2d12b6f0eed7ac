// Cross-validated Poisson deviance of hazard columns picked by name.
#include "deviance_folds.h"
#include "finite.h"
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

using namespace Rcpp;

namespace {

// 0-based position of the first column of `df` whose name is exactly `name`
// (byte for byte, case-sensitive), or -1.
R_xlen_t find_column(const DataFrame& df, const char* name) {
  SEXP names = Rf_getAttrib(df, R_NamesSymbol);
  if (Rf_isNull(names)) return -1;
  const R_xlen_t nc = Rf_xlength(names);
  for (R_xlen_t c = 0; c < nc; ++c)
    if (std::strcmp(CHAR(STRING_ELT(names, c)), name) == 0) return c;
  return -1;
}

// The message ends with a column name taken as plain text, never as a format.
[[noreturn]] void stop_with_name(const char* what, const char* name) {
  const std::string msg = std::string(what) + name;
  throw Rcpp::exception(msg.c_str());
}

}  // namespace

// Deviance matrix (folds x selected columns) of hazard predictions h: with
// mu = h tij bounded below by eps (Q), a row adds 2 (Q - 1 - log Q) when it
// has an event and 2 Q otherwise. A negative or non-finite hazard makes its
// fold's cell NA, and an NA (or NaN) cell is left alone from then on.
// [[Rcpp::export(.poisson_deviance_by_folder_hazard_cols)]]
NumericMatrix poisson_deviance_by_folder_hazard_cols(const DataFrame& hazard_df,
                                                     const CharacterVector& hazard_cols,
                                                     const NumericVector& tij,
                                                     const IntegerVector& delta,
                                                     const IntegerVector& fold, int nfold,
                                                     double eps) {
  const R_xlen_t n = tij.size();
  if (n > INT_MAX || delta.size() != n) stop("delta length must equal tij length.");
  if (fold.size() != n) stop("fold length must equal tij length.");
  if (nfold < 1) stop("nfold must be positive.");
  const R_xlen_t M = hazard_cols.size();
  NumericMatrix out = tarnwick::deviance_matrix(nfold, M);

  // every row is checked before any column is looked up
  const int* pf = fold.begin();
  const int* pd = delta.begin();
  const double* pt = tij.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (pf[i] < 1 || pf[i] > nfold) stop("fold must be in 1..nfold.");
    if (pd[i] != 0 && pd[i] != 1) stop("delta must be 0/1.");
    if (!tarnwick::finite_nonneg(pt[i])) stop("tij must be finite and nonnegative.");
  }

  double* col = out.begin();
  for (R_xlen_t j = 0; j < M; ++j, col += nfold) {
    // an NA element reads as the text NA
    const char* name = CHAR(STRING_ELT(hazard_cols, j));
    const R_xlen_t c = find_column(hazard_df, name);
    if (c < 0) stop_with_name("hazard column not found: ", name);
    const NumericVector h_j = tarnwick::as_double_column(hazard_df[c]);
    if (h_j.size() != n) stop_with_name("hazard column has wrong length: ", name);
    const double* h = h_j.begin();
    tarnwick::sum_by_fold(col, pf, 1, n, [&](R_xlen_t i, double& cell) {
      if (std::isnan(cell)) return;
      const double hi = h[i];
      if (!tarnwick::finite_nonneg(hi)) {
        cell = NA_REAL;
        return;
      }
      const double mu = hi * pt[i];
      // an overflowing product is replaced by eps as well
      double Q = (std::isfinite(mu) && !(eps > mu)) ? mu : eps;
      if (pd[i] == 1) Q = Q + (-1.0 - std::log(Q));
      cell = (Q + Q) + cell;
    });
  }

  if (M > 0) {
    const SEXP cols = hazard_cols;
    tarnwick::guarded_r_alloc([&out, cols] {
      SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dn, 1, cols);
      Rf_setAttrib(out, R_DimNamesSymbol, dn);
      UNPROTECT(1);
      return out;
    });
  }
  return out;
}
