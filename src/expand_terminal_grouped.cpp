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
#include <cstdint>
#include <vector>
#include "finite.h"
#include "r_alloc.h"

using namespace Rcpp;

namespace {

// The per-group working state of one interval: time (T), events (D) and
// subjects (W) ending in it, and the difference array (Delta) of the at-risk
// count. Interval by interval, the sweep reads all four at once.
struct cell {
  double T, D, W, Delta;
};

// Every record check of one record; within a record the checks run in the
// order below. `prev` is the previous record's gid (0 before the first).
inline void check_record(int g, int prev, int k, double t, double d, double N, R_xlen_t K) {
  if (g == NA_INTEGER || g < 1) stop("'gid' must be positive and non-missing.");
  if (g < prev)
    stop("Input must be sorted by 'gid'. In R, run: data.table::setorder(x, gid, node_ix).");
  if (k == NA_INTEGER || k < 1 || k > K)
    stop("'node_ix' must be an interval index in 1:length(widths).");
  if (!tarnwick::finite_nonneg(t)) stop("'tij' must be finite and non-negative.");
  if (!tarnwick::finite_nonneg(d)) stop("'deltaij' must be finite and non-negative.");
  if (!tarnwick::finite_nonneg(N)) stop("'N' must be finite and non-negative.");
}

// Adds one record, ending in interval k + 1, to its group's cells. Delta[0]
// is only ever added to, so it is kept apart in `delta0` (a register) and
// stored before the sweep.
inline void add_record(cell* c, double& delta0, R_xlen_t k, double t, double d, double N) {
  c[k].T = c[k].T + t;
  c[k].D = c[k].D + d;
  c[k].W = c[k].W + N;
  // a subject ending in interval k+1 is at risk over intervals 1..k
  if (k >= 1 && N != 0) {
    delta0 = delta0 + N;
    c[k].Delta = c[k].Delta - N;
  }
}

// Clears the cells, adds records [i, end of the group) and returns the end.
inline R_xlen_t gather_group(cell* c, R_xlen_t K, const int* gid, const int* node_ix,
                             const double* tij, const double* deltaij, const double* N,
                             R_xlen_t i, R_xlen_t n) {
  const int g = gid[i];
  std::fill(c, c + K, cell{0.0, 0.0, 0.0, 0.0});
  double delta0 = 0.0;
  do {
    add_record(c, delta0, node_ix[i] - 1, tij[i], deltaij[i], N[i]);
  } while (++i < n && gid[i] == g);
  c[0].Delta = delta0;
  return i;
}

// A weight up to 2^21 that is a whole number: any sum of at most 2^31 of them
// is exact in double arithmetic.
inline bool small_whole(double N) {
  const double v = N <= 2097152.0 ? N : 0.5;  // also keeps the conversion in range
  return v == static_cast<double>(static_cast<long long>(v));
}

// Sweeps one group's cells in interval order and hands every interval to
// `emit(q, D, E, W, reported)`, q 0-based, E the exposure. Y is swept as
// summed, never rounded: fractional weights may leave a tiny residue after
// the last terminal interval.
template <class Emit>
inline void sweep(const cell* c, const double* widths, R_xlen_t K, Emit&& emit) {
  double Y = 0.0;
  for (R_xlen_t q = 0; q < K; ++q) {
    Y = Y + c[q].Delta;
    const double E = (Y != 0) ? widths[q] * Y + c[q].T : c[q].T;
    // IEEE comparisons: a NaN counts as non-zero
    const bool reported = (c[q].D != 0) | (c[q].W != 0) | (E != 0);
    emit(q, c[q].D, E, c[q].W, reported);
  }
}

// Integer result vector of length m, allocated under unwind protection
// (r_alloc.h): m comes from the data and may be more than R can allocate.
IntegerVector int_result(R_xlen_t m) {
  return IntegerVector(tarnwick::guarded_r_alloc([m] { return Rf_allocVector(INTSXP, m); }));
}
NumericVector dbl_result(R_xlen_t m) {
  return NumericVector(tarnwick::guarded_r_alloc([m] { return Rf_allocVector(REALSXP, m); }));
}

// The result list with its names, allocated under unwind protection so that
// a failure cannot leave the five vectors protected.
SEXP named_list(const SEXP (&parts)[5]) {
  static const char* const names[] = {"gid", "node_ix", "deltaij", "tij", "N_terminal"};
  return tarnwick::guarded_r_alloc([&parts] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP nm = Rf_allocVector(STRSXP, 5);
    Rf_setAttrib(out, R_NamesSymbol, nm);
    for (int j = 0; j < 5; ++j) {
      SET_VECTOR_ELT(out, j, parts[j]);
      SET_STRING_ELT(nm, j, Rf_mkChar(names[j]));
    }
    UNPROTECT(1);
    return out;
  });
}

}  // namespace

// Person-period rows (gid, node_ix, deltaij, tij, N_terminal) of grouped
// records sorted by gid; exposure includes full widths for the subjects still
// at risk. The result is counted first and then filled, never grown.
//
// Two passes over the records. The first checks every record in record order
// and, group by group, counts the reported intervals; it is complete before
// anything is allocated, so the first failing record decides the message.
// The second runs the same group computation on the checked records and
// writes the rows. Both passes do the same arithmetic and report the same
// pairs. Working memory: one block of K cells (32 bytes each).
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
  std::vector<cell> work(static_cast<size_t>(K));
  cell* c = work.data();

  // Counting pass, checking each record before it is used. Records after the
  // first of a group share its gid, so only their other checks can fail. The
  // row count is kept in 64 bits: groups x intervals may exceed 2^31.
  //
  // A group whose weights are all small whole numbers is counted without the
  // sweep: its running at-risk count is then exact, positive before the last
  // interval q* in which a record with N != 0 ends and 0 from q* on. Before
  // q* every interval is reported (its exposure is at least its width);
  // from q* on exactly those intervals where a record with non-zero tij,
  // deltaij or N ends (sums of non-negative numbers are 0 only when every
  // term is). With at most 64 intervals these are the bits of one word. Any
  // other group is counted by the group computation itself.
  R_xlen_t m = 0;
  int prev = 0;
  for (R_xlen_t i = 0; i < n;) {
    const R_xlen_t first = i;
    const int g = pg[i];
    check_record(g, prev, pk[i], pt[i], pd[i], pn[i], K);
    prev = g;
    std::uint64_t ending = 0;  // bit q: something ends in interval q + 1
    int last = 1;              // last interval in which a record with N != 0 ends
    bool whole = true;
    do {
      const int k = pk[i];
      const double t = pt[i], d = pd[i], w = pn[i];
      if (k == NA_INTEGER || k < 1 || k > K || !tarnwick::finite_nonneg(t) ||
          !tarnwick::finite_nonneg(d) || !tarnwick::finite_nonneg(w))
        check_record(g, prev, k, t, d, w, K);
      whole = whole & small_whole(w);
      ending |= static_cast<std::uint64_t>((t != 0) | (d != 0) | (w != 0)) << ((k - 1) & 63);
      last = (w != 0 && k > last) ? k : last;
    } while (++i < n && pg[i] == g);
    if (whole && K <= 64) {
      m += (last - 1) + __builtin_popcountll(ending >> (last - 1));
    } else {
      gather_group(c, K, pg, pk, pt, pd, pn, first, n);
      sweep(c, pw, K, [&m](R_xlen_t, double, double, double, bool reported) { m += reported; });
    }
  }

  IntegerVector out_gid = int_result(m), out_q = int_result(m);
  NumericVector out_d = dbl_result(m), out_t = dbl_result(m), out_w = dbl_result(m);
  int* og = out_gid.begin();
  int* oq = out_q.begin();
  double* od = out_d.begin();
  double* ot = out_t.begin();
  double* ow = out_w.begin();

  // Filling pass. Every interval is written at the next free position, which
  // moves on only past a reported one, so the loop has no branch on the data;
  // once all m rows are in place nothing more is written.
  R_xlen_t r = 0;
  for (R_xlen_t i = 0; i < n;) {
    const int g = pg[i];
    i = gather_group(c, K, pg, pk, pt, pd, pn, i, n);
    sweep(c, pw, K, [&](R_xlen_t q, double D, double E, double W, bool reported) {
      if (r < m) {
        og[r] = g;
        oq[r] = static_cast<int>(q + 1);
        od[r] = D;
        ot[r] = E;
        ow[r] = W;
      }
      r += reported;
    });
  }

  std::vector<cell>().swap(work);
  const SEXP parts[] = {out_gid, out_q, out_d, out_t, out_w};
  return List(named_list(parts));
}
