// Person-period expansion of grouped follow-up records.
//
// Each record says in which interval of the grid its follow-up ends, how much
// time, how many events and how many subjects fall there. A group's row for
// interval q carries the events and subjects ending in q, and as exposure the
// time recorded in q plus the full width of q for every subject whose
// follow-up ends later. Widths are multipliers only: no time is compared with
// an interval boundary.
#include "fp_contract.h"

#include <Rcpp.h>
#include <climits>
#include <cmath>
#include <vector>
#include "finite.h"

using namespace Rcpp;

namespace {

// Every record check, in record order; the first failing record decides and
// within a record the checks run in the order below.
void check_records(const int* gid, const int* node_ix, const double* tij,
                   const double* deltaij, const double* N, R_xlen_t n, R_xlen_t K) {
  int prev = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int g = gid[i];
    if (g == NA_INTEGER || g < 1) stop("'gid' must be positive and non-missing.");
    if (g < prev)
      stop("Input must be sorted by 'gid'. In R, run: data.table::setorder(x, gid, node_ix).");
    prev = g;
    const int k = node_ix[i];
    if (k == NA_INTEGER || k < 1 || k > K)
      stop("'node_ix' must be an interval index in 1:length(widths).");
    if (!tarnwick::finite_nonneg(tij[i])) stop("'tij' must be finite and non-negative.");
    if (!tarnwick::finite_nonneg(deltaij[i])) stop("'deltaij' must be finite and non-negative.");
    if (!tarnwick::finite_nonneg(N[i])) stop("'N' must be finite and non-negative.");
  }
}

// Runs the per-group computation over all groups and hands every reported
// (group, interval) pair to `emit(gid, q, D, E, W)`, q 1-based. The counting
// and the filling pass both go through here, so they do the same arithmetic
// and report the same pairs.
template <class Emit>
void sweep_groups(const int* gid, const int* node_ix, const double* tij,
                  const double* deltaij, const double* N, R_xlen_t n,
                  const double* widths, R_xlen_t K, Emit emit) {
  // T, D, W: time, events and subjects ending in each interval; Delta: the
  // difference array of the at-risk count. One block, cleared per group.
  std::vector<double> work(4 * static_cast<size_t>(K));
  double* T = work.data();
  double* D = T + K;
  double* W = D + K;
  double* Delta = W + K;

  R_xlen_t i = 0;
  while (i < n) {
    const int g = gid[i];
    std::fill(work.begin(), work.end(), 0.0);
    for (; i < n && gid[i] == g; ++i) {
      const R_xlen_t k = node_ix[i] - 1;
      T[k] = T[k] + tij[i];
      D[k] = D[k] + deltaij[i];
      W[k] = W[k] + N[i];
      // a subject ending in interval k+1 is at risk over intervals 1..k
      if (k >= 1 && N[i] != 0) {
        Delta[0] = Delta[0] + N[i];
        Delta[k] = Delta[k] - N[i];
      }
    }
    // Y is swept as summed, never rounded: fractional weights may leave a
    // tiny residue after the last terminal interval.
    double Y = 0.0;
    for (R_xlen_t q = 0; q < K; ++q) {
      Y = Y + Delta[q];
      const double E = (Y != 0) ? widths[q] * Y + T[q] : T[q];
      if (D[q] != 0 || W[q] != 0 || E != 0) emit(g, q + 1, D[q], E, W[q]);
    }
  }
}

}  // namespace

// Person-period rows (gid, node_ix, deltaij, tij, N_terminal) of grouped
// records sorted by gid; exposure includes full widths for the subjects still
// at risk. The result is counted first and then filled, never grown.
// [[Rcpp::export(.expand_terminal_grouped_cpp)]]
List expand_terminal_grouped_cpp(IntegerVector gid, IntegerVector node_ix, NumericVector tij,
                                 NumericVector deltaij, NumericVector N,
                                 NumericVector widths) {
  const R_xlen_t n = gid.size();
  if (n > INT_MAX || node_ix.size() != n || tij.size() != n || deltaij.size() != n ||
      N.size() != n)
    stop("All input vectors must have the same length.");
  const R_xlen_t K = widths.size();
  if (K < 1) stop("'widths' must contain at least one interval width.");
  const double* pw = widths.begin();
  for (R_xlen_t q = 0; q < K; ++q)
    if (!std::isfinite(pw[q]) || !(pw[q] > 0))
      stop("All 'widths' must be finite and strictly positive.");

  const int* pg = gid.begin();
  const int* pk = node_ix.begin();
  const double* pt = tij.begin();
  const double* pd = deltaij.begin();
  const double* pn = N.begin();
  check_records(pg, pk, pt, pd, pn, n, K);

  // The row count is kept in 64 bits: groups x intervals may exceed 2^31.
  R_xlen_t m = 0;
  sweep_groups(pg, pk, pt, pd, pn, n, pw, K,
               [&m](int, R_xlen_t, double, double, double) { ++m; });

  IntegerVector out_gid(no_init(m)), out_q(no_init(m));
  NumericVector out_d(no_init(m)), out_t(no_init(m)), out_w(no_init(m));
  int* og = out_gid.begin();
  int* oq = out_q.begin();
  double* od = out_d.begin();
  double* ot = out_t.begin();
  double* ow = out_w.begin();
  R_xlen_t r = 0;
  sweep_groups(pg, pk, pt, pd, pn, n, pw, K,
               [&](int g, R_xlen_t q, double D, double E, double W) {
                 og[r] = g;
                 oq[r] = static_cast<int>(q);
                 od[r] = D;
                 ot[r] = E;
                 ow[r] = W;
                 ++r;
               });

  return List::create(Named("gid") = out_gid, Named("node_ix") = out_q,
                      Named("deltaij") = out_d, Named("tij") = out_t,
                      Named("N_terminal") = out_w);
}
