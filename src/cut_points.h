// Cut points of a numeric covariate: the order statistics of its finite
// values at the candidate positions of the quantile rule, found by selection
// inside the few value buckets that hold them rather than by a full sort.
#ifndef TARNWICK_CUT_POINTS_H
#define TARNWICK_CUT_POINTS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tarnwick {
namespace design {

// Puts the order statistics at the 0-based positions pos[0..np) (increasing,
// all within [lo, hi)) in place, as a full sort would, at the cost of one
// selection per level of a balanced split of the positions.
inline void select_positions(double* v, R_xlen_t lo, R_xlen_t hi, const R_xlen_t* pos,
                             std::size_t np) {
  while (np > 0) {
    const std::size_t mid = np / 2;
    const R_xlen_t p = pos[mid];
    std::nth_element(v + lo, v + p, v + hi);
    select_positions(v, lo, p, pos, mid);
    lo = p + 1;
    pos += mid + 1;
    np -= mid + 1;
  }
}

// Unsigned 64-bit keys that sort as the finite doubles do; equal values get
// equal keys (adding +0 turns -0 into +0). Their top 16 bits split the
// values into buckets, most of them narrow, in increasing order.
inline std::uint64_t order_key(double d) {
  const double z = d + 0.0;
  std::uint64_t u;
  std::memcpy(&u, &z, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}
constexpr int bucket_shift = 48;
constexpr std::size_t n_buckets = std::size_t(1) << 16;
inline std::size_t bucket_of(double d) {
  return static_cast<std::size_t>(order_key(d) >> bucket_shift);
}

// The finite values of a covariate: how many, the smallest, and how many
// fall in each bucket.
struct finite_values {
  R_xlen_t K = 0;
  double min = R_PosInf;
  std::vector<int> in_bucket = std::vector<int>(n_buckets, 0);
};

inline finite_values scan_finite(const double* x, R_xlen_t n) {
  finite_values f;
  int* cnt = f.in_bucket.data();
  for (R_xlen_t r = 0; r < n; ++r) {
    const double v = x[r];
    if (!std::isfinite(v)) continue;
    ++f.K;
    if (v < f.min) f.min = v;
    ++cnt[bucket_of(v)];
  }
  return f;
}

// The values at the 0-based positions pos (increasing, below K) of the
// finite values of x in ascending order. The bucket counts tell which
// bucket holds each position and its rank there, so only the values of
// those buckets are gathered, and the order statistics are selected among
// them alone.
inline std::vector<double> order_statistics(const double* x, R_xlen_t n,
                                            const finite_values& f,
                                            const std::vector<R_xlen_t>& pos) {
  const std::size_t np = pos.size();
  std::vector<int> seg_of(n_buckets, -1);  // bucket -> gathered segment
  std::vector<R_xlen_t> seg_start(1, 0);   // segment s is [seg_start[s], seg_start[s + 1])
  std::vector<R_xlen_t> at(np);            // where position k lands in the gathered values
  R_xlen_t before = 0;
  std::size_t b = 0;
  for (std::size_t k = 0; k < np; ++k) {
    while (before + f.in_bucket[b] <= pos[k]) before += f.in_bucket[b++];
    if (seg_of[b] < 0) {
      seg_of[b] = static_cast<int>(seg_start.size() - 1);
      seg_start.push_back(seg_start.back() + f.in_bucket[b]);
    }
    at[k] = seg_start[seg_of[b]] + (pos[k] - before);
  }
  std::vector<R_xlen_t> fill(seg_start.begin(), seg_start.end() - 1);
  std::unique_ptr<double[]> gathered(new double[seg_start.back()]);
  double* g = gathered.get();
  for (R_xlen_t r = 0; r < n; ++r) {
    const double v = x[r];
    if (!std::isfinite(v)) continue;
    const int s = seg_of[bucket_of(v)];
    if (s >= 0) g[fill[s]++] = v;
  }
  // the positions of one segment are consecutive in `at`, as buckets increase
  std::size_t k = 0;
  for (std::size_t s = 0; s + 1 < seg_start.size(); ++s) {
    std::size_t e = k;
    while (e < np && at[e] < seg_start[s + 1]) ++e;
    select_positions(g, seg_start[s], seg_start[s + 1], at.data() + k, e - k);
    k = e;
  }
  std::vector<double> out(np);
  for (std::size_t j = 0; j < np; ++j) out[j] = g[at[j]];
  return out;
}

// Position (1-based) of the i-th candidate among K sorted values: the
// inverse of the empirical distribution function at i / (ncuts + 1), with
// the arithmetic exactly as written and no tolerance for rounding.
inline R_xlen_t candidate_position(long long i, double denom, R_xlen_t K) {
  const double t = (static_cast<double>(i) / denom) * static_cast<double>(K);
  R_xlen_t p = static_cast<R_xlen_t>(std::ceil(t));
  p = std::max<R_xlen_t>(p, 1);
  return std::min<R_xlen_t>(p, K);
}

// The distinct candidate positions (0-based) for i = 1..ncuts (ncuts >= 1).
// The position never decreases with i, since the quotient, the product and
// ceil are all monotone; so after each new position the first i that moves
// past it is found by bisection, and a count far above K costs no more than
// K searches.
inline std::vector<R_xlen_t> candidate_positions(int ncuts, R_xlen_t K) {
  const double denom = static_cast<double>(ncuts) + 1.0;
  std::vector<R_xlen_t> pos;
  long long i = 1;
  while (i <= ncuts) {
    const R_xlen_t p = candidate_position(i, denom, K);
    pos.push_back(p - 1);
    if (p == K) break;
    long long lo = i, hi = static_cast<long long>(ncuts) + 1;  // pos(lo) = p < pos(hi)
    while (hi - lo > 1) {
      const long long mid = lo + (hi - lo) / 2;
      if (candidate_position(mid, denom, K) > p) hi = mid; else lo = mid;
    }
    i = hi;
  }
  return pos;
}

// The cut points for `ncuts` requested steps: the distinct candidate values
// above the minimum of the finite values, increasing; none when there is no
// finite value or no step is asked for.
inline std::vector<double> cut_points(const double* x, R_xlen_t n, int ncuts) {
  std::vector<double> cuts;
  const finite_values f = scan_finite(x, n);
  const R_xlen_t K = f.K;
  if (K == 0 || ncuts < 1) return cuts;

  // distinct candidate values above the minimum, already increasing
  const std::vector<double> cand = order_statistics(x, n, f, candidate_positions(ncuts, K));
  for (double c : cand) {
    if (c <= f.min) continue;
    if (!cuts.empty() && cuts.back() == c) continue;
    cuts.push_back(c);
  }
  return cuts;
}

}  // namespace design
}  // namespace tarnwick

#endif
