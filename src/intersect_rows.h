// Intersection of two index columns, for the pairwise interaction and for
// each step of the N-way fold: the merge (merge_intersection.h) takes any
// input; strictly increasing columns go by galloping or by a bitmap where
// these are faster, with the same result.
#ifndef TARNWICK_INTERSECT_ROWS_H
#define TARNWICK_INTERSECT_ROWS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "merge_intersection.h"

namespace tarnwick {
namespace design {

// True when v[0..n) is strictly increasing. The 16 comparisons of a block
// run without an early exit: a loop of fixed length is what GCC vectorises
// at -O2 (its cheapest cost model leaves alone a loop that would need a
// scalar remainder), which makes the check about 3 times as fast as one
// comparison at a time.
inline bool strictly_increasing(const int* v, R_xlen_t n) {
  R_xlen_t i = 1;
  for (; i + 16 <= n; i += 16) {
    int ok = 1;
    for (int u = 0; u < 16; ++u) ok &= (v[i + u] > v[i + u - 1]);
    if (!ok) return false;
  }
  for (; i < n; ++i)
    if (!(v[i] > v[i - 1])) return false;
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

// The bitmap of the rows s[0..ns), strictly increasing: bit o of w is set
// when row s[0] + o is in s. The offsets fit in 32 bits (int rows span at
// most 2^32). The bits of one word are gathered in a register and the word
// is stored whole at every step: or-ing each bit into memory would make
// every step wait for the store of the step before, mostly to the same word.
inline void row_bitmap(const int* s, R_xlen_t ns, std::uint64_t* w) {
  const unsigned lo = static_cast<unsigned>(s[0]);
  std::uint64_t bits = 0;
  unsigned at = 0;  // the word `bits` belongs to
  for (R_xlen_t k = 0; k < ns; ++k) {
    const unsigned o = static_cast<unsigned>(s[k]) - lo;
    const unsigned word = o >> 6;
    bits = (word == at ? bits : 0) | (std::uint64_t(1) << (o & 63));
    at = word;
    w[word] = bits;
  }
}

// The rows of l[0..nl), strictly increasing, that are set in the bitmap w of
// rows lo..last (row_bitmap), into `out`. Only the rows of l within
// [lo, last], found by bisection, are looked up. Each of them is stored at
// the running count and only a hit moves the count on: a branch on the hit
// is mispredicted whenever hits and misses alternate irregularly. The
// stores stay within min(nl, bits set): the largest row looked up is at most
// `last`, the bitmap's last row, so the count reaches the number of bits set
// only with the final lookup, and it never passes the number of rows looked
// up. `out` may be l itself (a store never passes the row being read) or the
// rows the bitmap was made from.
inline R_xlen_t bitmap_intersect(const std::uint64_t* w, int lo, int last, const int* l,
                                 R_xlen_t nl, int* out) {
  const int* from = std::lower_bound(l, l + nl, lo);
  const int* to = std::upper_bound(from, l + nl, last);
  const unsigned ulo = static_cast<unsigned>(lo);
  R_xlen_t count = 0;
  for (const int* p = from; p < to; ++p) {
    const int v = *p;
    const unsigned o = static_cast<unsigned>(v) - ulo;
    out[count] = v;
    count += static_cast<R_xlen_t>((w[o >> 6] >> (o & 63)) & 1);
  }
  return count;
}

// The merge intersection of a and b (merge_intersection.h) into `out`, which
// has room for min(na, nb) values and may be `a` itself. For strictly
// increasing inputs the merge keeps exactly the values in both, in
// increasing order, and so do two faster ways: galloping through the longer
// input when the lengths are far apart, and otherwise a bitmap of the
// shorter input's rows, looked up with the other's, when its span is short
// next to the inputs (at most 4 bytes of bitmap per input value). Both check
// the order of both inputs first, and leave any other input to the merge,
// which then starts afresh (when `out` is `a`, before anything is written).
inline R_xlen_t intersect_rows(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out) {
  if (na == 0 || nb == 0) return 0;
  const R_xlen_t shorter = std::min(na, nb), longer = std::max(na, nb);
  if (longer / 16 >= shorter) {
    if (strictly_increasing(a, na) && strictly_increasing(b, nb))
      return gallop_intersect(a, na, b, nb, out);
  } else {
    // the bitmap costs more per row than the lookup, so it takes the shorter
    const bool b_short = nb <= na;
    const int* s = b_short ? b : a;
    const int* l = b_short ? a : b;
    const R_xlen_t ns = b_short ? nb : na, nl = b_short ? na : nb;
    const long long span = static_cast<long long>(s[ns - 1]) - s[0] + 1;
    if (span >= 1 && span / 32 <= static_cast<long long>(na) + nb &&
        strictly_increasing(a, na) && strictly_increasing(b, nb)) {
      std::vector<std::uint64_t> w(static_cast<std::size_t>((span + 63) / 64), 0);
      row_bitmap(s, ns, w.data());
      return bitmap_intersect(w.data(), s[0], s[ns - 1], l, nl, out);
    }
  }
  return tarnwick::merge_intersect(a, na, b, nb, out);
}

}  // namespace design
}  // namespace tarnwick

#endif
