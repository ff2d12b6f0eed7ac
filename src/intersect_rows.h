// Intersection of two index columns, for the pairwise interaction and for
// each step of the N-way fold: the merge (merge_intersection.h) takes any
// input; strictly increasing columns go by galloping or by a bitmap where
// these are faster, with the same result.
#ifndef TARNWICK_INTERSECT_ROWS_H
#define TARNWICK_INTERSECT_ROWS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <cstdint>
#include <vector>
#include "index_vectors.h"
#include "merge_intersection.h"

namespace tarnwick {
namespace design {

// True when v[0..n) is strictly increasing. The comparisons run in blocks
// without an early exit, which the compiler can vectorise.
inline bool strictly_increasing(const int* v, R_xlen_t n) {
  for (R_xlen_t i = 1; i < n;) {
    const R_xlen_t end = std::min<R_xlen_t>(n, i + 4096);
    int ok = 1;
    for (R_xlen_t j = i; j < end; ++j) ok &= (v[j] > v[j - 1]);
    if (!ok) return false;
    i = end;
  }
  return true;
}

// Position of the first value >= x in l[from..nl), by doubling steps from
// `from` and then bisection: cheap when the answer is near.
inline R_xlen_t gallop_to(const int* l, R_xlen_t from, R_xlen_t nl, int x) {
  if (from >= nl || l[from] >= x) return from;
  R_xlen_t bound = 1;  // l[from + bound / 2] < x throughout
  while (from + bound < nl && l[from + bound] < x) bound *= 2;
  const int* first = l + from + bound / 2 + 1;
  const int* last = l + std::min(from + bound + 1, nl);
  return std::lower_bound(first, last, x) - l;
}

// Both inputs strictly increasing: each value of the shorter one is looked
// up in the longer one by galloping from the previous find.
inline R_xlen_t gallop_intersect(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out) {
  const bool a_short = na <= nb;
  const int* s = a_short ? a : b;
  const int* l = a_short ? b : a;
  const R_xlen_t ns = a_short ? na : nb, nl = a_short ? nb : na;
  R_xlen_t at = 0, count = 0;
  for (R_xlen_t k = 0; k < ns && at < nl; ++k) {
    const int x = s[k];
    at = gallop_to(l, at, nl, x);
    if (at < nl && l[at] == x) {
      out[count++] = x;
      ++at;
    }
  }
  return count;
}

// The values of a that are rows of b, by a bitmap over b's span. False when
// b, or a when `check_a`, turns out not to be strictly increasing (a is
// checked as it is read, so `out` must then not be a).
inline bool bitmap_intersect(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out,
                      bool check_a, R_xlen_t* count_out) {
  const long long lo = b[0], last = b[nb - 1];
  const unsigned long long span = static_cast<unsigned long long>(last - lo + 1);
  // one spare word, so that the probe of a value outside the span can read
  // bit `span`, which is never set
  std::vector<std::uint64_t> bits(span / 64 + 1, 0);
  std::uint64_t* w = bits.data();
  increasing_check in_order(last);
  for (R_xlen_t k = 0; k < nb; ++k) {
    const long long v = b[k];
    if (!in_order.next(v)) return false;
    const unsigned long long o = static_cast<unsigned long long>(v - lo);
    w[o >> 6] |= std::uint64_t(1) << (o & 63);
  }
  R_xlen_t count = 0;
  for (R_xlen_t j = 0; j < na; ++j) {
    const int v = a[j];
    // stop at the first value out of order: `out` has room for min(na, nb)
    // values, which only strictly increasing inputs are sure to keep to
    if (check_a && j > 0 && !(v > a[j - 1])) return false;
    const unsigned long long o = std::min<unsigned long long>(
        static_cast<unsigned long long>(static_cast<long long>(v) - lo), span);
    // written only on a hit: once the room is full (all of b found), an
    // unconditional store of the next value would land past it
    if ((w[o >> 6] >> (o & 63)) & 1) out[count++] = v;
  }
  *count_out = count;
  return true;
}

// The merge intersection of a and b (merge_intersection.h) into `out`, which
// has room for min(na, nb) values and may be `a` itself. For strictly
// increasing inputs the merge keeps exactly the values in both, in
// increasing order, and so do two faster ways: galloping through the longer
// input when the lengths are far apart, and a bitmap of b's rows when its
// span is short next to the inputs (at most 4 bytes of bitmap per input
// value). Both check the order of every value they rely on, and leave any
// other input to the merge, which then starts afresh (when `out` is `a`,
// before anything is written).
inline R_xlen_t intersect_rows(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out) {
  if (na == 0 || nb == 0) return 0;
  const R_xlen_t shorter = std::min(na, nb), longer = std::max(na, nb);
  if (longer / 16 >= shorter) {
    if (strictly_increasing(a, na) && strictly_increasing(b, nb))
      return gallop_intersect(a, na, b, nb, out);
  } else {
    const long long span = static_cast<long long>(b[nb - 1]) - b[0] + 1;
    R_xlen_t count;
    // with `out` apart from a, a's order is checked as it is read
    const bool apart = out != a;
    if (span >= 1 && span / 32 <= static_cast<long long>(na) + nb &&
        (apart || strictly_increasing(a, na)) &&
        bitmap_intersect(a, na, b, nb, out, apart, &count))
      return count;
  }
  return tarnwick::merge_intersect(a, na, b, nb, out);
}

}  // namespace design
}  // namespace tarnwick

#endif
