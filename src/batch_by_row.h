// Batch interactions, fast path: row by row.
//
// When every member is an integer vector (nothing to convert, so no error
// can arise) and strictly increasing, the merge fold of a combination keeps
// exactly the rows common to its members, in increasing order. Then the
// combinations can be found from the rows instead: one group, the driver
// (the one with the most entries), is read member by member; every other
// group is inverted into, for each row, the members that hold it. A row r
// of driver member p belongs to the column of every combination of p with
// the members holding r in the other groups. A counting pass sizes each
// combination's column, the result is allocated once at its exact size, and
// a filling pass writes the rows; since each column is fed by one driver
// member read in increasing order, its rows come out increasing. Cost: the
// driver once per pass, the other groups twice to invert them, and the
// output once.
#ifndef TARNWICK_BATCH_BY_ROW_H
#define TARNWICK_BATCH_BY_ROW_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "batch_result.h"
#include "index_vectors.h"

namespace tarnwick {
namespace design {

// The order check of a member read front to back, one value at a time, for
// the loops that rely on it while they read (the inversion of a group, the
// sweep of the driver). A value passes when it is above the one before and at
// most the member's last value, which also keeps it between the member's
// first and last value: an offset from the smallest first value of several
// members then stays below their span, with no second test.
class increasing_check {
public:
  explicit increasing_check(long long last) : last_(last) {}
  // False at the first value out of order; the caller stops there.
  bool next(long long x) {
    if (!(x > prev_ && x <= last_)) return false;
    prev_ = x;
    return true;
  }

private:
  long long prev_ = LLONG_MIN;
  const long long last_;
};

// One inverted group. Rows are offsets from `lo` below `span`. When no row
// is in two members (factor levels), single[r] is the member holding row r
// plus 1, or 0; otherwise the members holding r, increasing, are
// member[start[r] .. start[r + 1]).
struct inverted_group {
  long long stride = 0;  // weight of this group's digit in the combination number
  bool disjoint = false;
  std::vector<std::uint32_t> single, start, member;
};

// The members of a group, read without conversion.
struct group_view {
  std::vector<const int*> ptr;
  std::vector<R_xlen_t> len;
  long long entries = 0;
};

// Inverts group `gv`; false when a member is not strictly increasing (then
// the merge decides what the result is) or the group is too large to index.
inline bool invert_group(const group_view& gv, long long lo, long long span,
                         inverted_group& out) {
  if (gv.entries > static_cast<long long>(UINT32_MAX)) return false;
  std::vector<std::uint32_t> cnt(static_cast<std::size_t>(span) + 1, 0);
  std::uint32_t* pc = cnt.data();
  std::uint32_t shared = 0;
  for (std::size_t k = 0; k < gv.ptr.size(); ++k) {
    const int* v = gv.ptr[k];
    const R_xlen_t n = gv.len[k];
    if (n == 0) continue;
    // a value that passes lies between the member's first and last, so
    // within [lo, lo + span)
    increasing_check in_order(v[n - 1]);
    for (R_xlen_t i = 0; i < n; ++i) {
      const long long x = v[i];
      if (!in_order.next(x)) return false;
      shared |= pc[x - lo]++;
    }
  }
  if (shared == 0) {
    out.disjoint = true;
    for (std::size_t k = 0; k < gv.ptr.size(); ++k) {
      const int* v = gv.ptr[k];
      for (R_xlen_t i = 0; i < gv.len[k]; ++i) pc[v[i] - lo] = static_cast<std::uint32_t>(k + 1);
    }
    out.single.swap(cnt);
    return true;
  }
  // counts to starting positions, then each member's rows placed in turn
  std::uint32_t run = 0;
  for (long long r = 0; r <= span; ++r) {
    const std::uint32_t c = pc[r];
    pc[r] = run;
    run += c;
  }
  out.member.resize(static_cast<std::size_t>(gv.entries));
  std::uint32_t* pm = out.member.data();
  for (std::size_t k = 0; k < gv.ptr.size(); ++k) {
    const int* v = gv.ptr[k];
    for (R_xlen_t i = 0; i < gv.len[k]; ++i) pm[pc[v[i] - lo]++] = static_cast<std::uint32_t>(k);
  }
  // pc[r] now holds where row r + 1 starts
  for (long long r = span; r > 0; --r) pc[r] = pc[r - 1];
  pc[0] = 0;
  out.start.swap(cnt);
  return true;
}

// Hands every (combination number, row) of the driver's members to
// `visit`, driver member by member, rows increasing within each. With
// `check`, verifies that each driver member is strictly increasing and
// returns false at the first value that is not.
template <bool check, class Visit>
bool sweep_rows(const group_view& driver, long long driver_stride,
                const std::vector<inverted_group>& inv, long long lo, long long span,
                Visit visit) {
  const std::size_t ni = inv.size();
  // for two or more inverted groups: the members holding the current row
  std::vector<const std::uint32_t*> at(ni);
  std::vector<std::uint32_t> n_at(ni), pos(ni), one(ni);
  const unsigned long long uspan = static_cast<unsigned long long>(span);
  for (std::size_t p = 0; p < driver.ptr.size(); ++p) {
    const int* v = driver.ptr[p];
    const R_xlen_t n = driver.len[p];
    if (n == 0) continue;
    const long long base = static_cast<long long>(p) * driver_stride;
    increasing_check in_order(v[n - 1]);
    for (R_xlen_t i = 0; i < n; ++i) {
      const int x = v[i];
      if (check && !in_order.next(x)) return false;
      const unsigned long long r = static_cast<unsigned long long>(static_cast<long long>(x) - lo);
      if (r >= uspan) continue;
      if (ni == 1) {
        const inverted_group& g = inv[0];
        if (g.disjoint) {
          const std::uint32_t m = g.single[r];
          if (m) visit(base + (m - 1) * g.stride, x);
        } else {
          const std::uint32_t e = g.start[r + 1];
          for (std::uint32_t j = g.start[r]; j < e; ++j) visit(base + g.member[j] * g.stride, x);
        }
        continue;
      }
      bool empty = false;
      for (std::size_t g = 0; g < ni && !empty; ++g) {
        const inverted_group& ig = inv[g];
        if (ig.disjoint) {
          one[g] = ig.single[r] - 1;
          at[g] = &one[g];
          n_at[g] = ig.single[r] != 0;
        } else {
          at[g] = ig.member.data() + ig.start[r];
          n_at[g] = ig.start[r + 1] - ig.start[r];
        }
        empty = n_at[g] == 0;
        pos[g] = 0;
      }
      if (empty) continue;
      // every choice of one holding member per inverted group
      for (;;) {
        long long c = base;
        for (std::size_t g = 0; g < ni; ++g) c += at[g][pos[g]] * inv[g].stride;
        visit(c, x);
        std::size_t g = 0;
        while (g < ni && ++pos[g] == n_at[g]) pos[g++] = 0;
        if (g == ni) break;
      }
    }
  }
  return true;
}

// The batch result by rows, or null when the input does not qualify (a
// member that is not an integer vector or not strictly increasing, one
// group only, or rows spread too thinly for the working arrays to pay).
// Working memory, beyond the result: 4 bytes per row of the span of the
// non-driver groups for each of them, 4 more per entry of those that are not
// disjoint, and 8 bytes per combination; the checks below keep all of it
// within a few times the size of the input.
inline SEXP batch_by_row(SEXP lists, const std::vector<long long>& d, long long T) {
  const int K = static_cast<int>(d.size());
  if (K < 2 || T == 0) return R_NilValue;
  std::vector<group_view> gv(K);
  long long total = 0;
  int D = 0;
  for (int g = 0; g < K; ++g) {
    SEXP members = VECTOR_ELT(lists, g);
    for (R_xlen_t k = 0; k < d[g]; ++k) {
      SEXP m = VECTOR_ELT(members, k);
      if (TYPEOF(m) != INTSXP) return R_NilValue;
      gv[g].ptr.push_back(int_values(m));
      gv[g].len.push_back(Rf_xlength(m));
      gv[g].entries += Rf_xlength(m);
    }
    total += gv[g].entries;
    if (gv[g].entries > gv[D].entries) D = g;
  }
  // the span of the rows of the other groups, from each member's first and
  // last row (checked when the group is inverted)
  long long lo = LLONG_MAX, hi = LLONG_MIN;
  for (int g = 0; g < K; ++g) {
    if (g == D) continue;
    bool any = false;
    for (std::size_t k = 0; k < gv[g].ptr.size(); ++k) {
      const R_xlen_t n = gv[g].len[k];
      if (n == 0) continue;
      any = true;
      lo = std::min<long long>(lo, gv[g].ptr[k][0]);
      hi = std::max<long long>(hi, gv[g].ptr[k][n - 1]);
    }
    // a group of empty members: every merge fold ends empty
    if (!any) return alloc_batch_result(0, 0, K);
  }
  const long long span = hi - lo + 1;
  if (span < 1 || span > 4 * total + (1 << 20) || T > 2 * total + (1 << 20)) return R_NilValue;
  // each inverted group indexes the whole span: with many groups (say 10^5
  // groups of one row each) that is far more than the input, so leave them
  // to the merge (in doubles: the product can exceed 64 bits)
  if (static_cast<double>(K - 1) * static_cast<double>(span + 1) >
      8.0 * static_cast<double>(total) + static_cast<double>(1 << 22))
    return R_NilValue;

  std::vector<long long> stride(K);
  stride[0] = 1;
  for (int g = 1; g < K; ++g) stride[g] = stride[g - 1] * d[g - 1];
  std::vector<inverted_group> inv;
  inv.reserve(K - 1);
  for (int g = 0; g < K; ++g) {
    if (g == D) continue;
    inv.emplace_back();
    inv.back().stride = stride[g];
    if (!invert_group(gv[g], lo, span, inv.back())) return R_NilValue;
  }

  // counting pass: the rows of each combination's column
  std::vector<long long> at(static_cast<std::size_t>(T), 0);
  long long* pa = at.data();
  if (!sweep_rows<true>(gv[D], stride[D], inv, lo, span, [pa](long long c, int) { ++pa[c]; }))
    return R_NilValue;
  long long rows = 0;
  int ncol = 0;
  for (long long c = 0; c < T; ++c) {
    rows += pa[c];
    ncol += pa[c] > 0;
  }
  Rcpp::Shield<SEXP> res(alloc_batch_result(rows, ncol, K));
  int* nnz = INTEGER(VECTOR_ELT(res, 1));
  int* sel = INTEGER(VECTOR_ELT(res, 2));
  // counts to each kept column's first position in "i"
  long long next = 0;
  int r = 0;
  for (long long c = 0; c < T; ++c) {
    const long long n = pa[c];
    if (n == 0) continue;
    nnz[r] = static_cast<int>(n);
    put_selection(sel, ncol, r, c, d);
    ++r;
    pa[c] = next;
    next += n;
  }
  // filling pass
  int* out = INTEGER(VECTOR_ELT(res, 0));
  sweep_rows<false>(gv[D], stride[D], inv, lo, span, [pa, out](long long c, int x) {
    out[pa[c]++] = x;
  });
  return res;
}

}  // namespace design
}  // namespace tarnwick

#endif
