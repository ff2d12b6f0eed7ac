// Cross-validated Poisson deviance of learners given on the log-rate scale.
#include "deviance_folds.h"
#include <climits>
#include <cmath>
#include <vector>

using namespace Rcpp;

// Deviance matrix (folds x learners) of the columns of `learner_cols`, each a
// prediction eta of the log rate. A row with expected count mu = exp(eta) tij
// adds log(1 / max(mu, eps)) - (1 - mu) when it has an event and mu - delta
// otherwise: half the Poisson deviance, with eps guarding only the logarithm.
// Inputs other than the fold numbers are not checked and flow through.
// [[Rcpp::export(.poisson_deviance_by_folder_cols)]]
NumericMatrix poisson_deviance_by_folder_cols(List learner_cols, NumericVector tij,
                                              IntegerVector delta, IntegerVector folder,
                                              int nfold, double eps) {
  const R_xlen_t n = tij.size();
  if (n > INT_MAX || delta.size() != n || folder.size() != n)
    stop("Length mismatch among tij/delta/folder.");
  if (nfold < 1) stop("nfold must be positive.");
  const R_xlen_t L = learner_cols.size();
  if (L == 0) stop("No learner columns supplied.");
  NumericMatrix out = tarnwick::deviance_matrix(nfold, L);

  // zero-based folds, all checked before any learner column is read
  std::vector<int> fold0(n);
  const int* pf = folder.begin();
  for (R_xlen_t i = 0; i < n; ++i) {
    const int f = pf[i];
    if (f < 1 || f > nfold) stop("folder values must be in 1..nfold.");
    fold0[i] = f - 1;
  }

  const double* pt = tij.begin();
  const int* pd = delta.begin();
  double* col = out.begin();
  for (R_xlen_t k = 0; k < L; ++k, col += nfold) {
    const NumericVector eta_k = tarnwick::as_double_column(learner_cols[k]);
    if (eta_k.size() != n) stop("Learner column length mismatch.");
    const double* eta = eta_k.begin();
    tarnwick::sum_by_fold(col, fold0.data(), 0, n, [&](R_xlen_t i, double& cell) {
      const double mu = std::exp(eta[i]) * pt[i];
      const double d = pd[i];
      double term;
      if (d == 1) {
        const double m = mu > eps ? mu : eps;
        term = (0.0 + std::log(1.0 / m)) - (1.0 - mu);
      } else {
        term = 0.0 - (d - mu);
      }
      cell = term + cell;
    });
  }
  return out;
}
