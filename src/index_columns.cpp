// Sparse 0/1 design columns held as index columns: integer vectors of the
// strictly increasing 1-based rows at which the column is 1. Interactions of
// such columns (pairwise, N-way, and every one-per-group combination in one
// batch), main effects of a numeric covariate (steps at quantile cut points)
// and of a factor, and the assembly of columns into sparse-matrix entries.
#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>
#include "merge_intersection.h"
#include "r_alloc.h"

using namespace Rcpp;

namespace {

// ---------------------------------------------------------------------------
// R objects made while this call holds C++ memory
//
// Every R allocation made while a routine holds C++ working memory goes
// through tarnwick::guarded_r_alloc (r_alloc.h): when R cannot allocate, the
// C++ frames unwind first, freeing that memory and releasing the argument
// views, and only then does R report its error. A guarded function uses R's
// C interface alone, so that nothing in it owns memory a long jump would skip.

// A list member as an integer vector, by the rules of an integer-vector
// argument: an integer vector as it is; a logical, double, complex or raw
// vector coerced into a new vector, which the caller must keep protected;
// any other type refused with the call frame's conversion error.
SEXP index_column(SEXP x) {
  switch (TYPEOF(x)) {
    case INTSXP:
      return x;
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return tarnwick::guarded_r_alloc([x] { return Rf_coerceVector(x, INTSXP); });
    default:
      return as<IntegerVector>(x);  // raises "Not compatible with requested type"
  }
}

// The values of an integer vector. A compact sequence (1:n) or another
// alternative representation may allocate its values on first access.
const int* int_values(SEXP x) {
  if (ALTREP(x))
    tarnwick::guarded_r_alloc([x] {
      INTEGER(x);
      return R_NilValue;
    });
  return INTEGER(x);
}

// A new integer vector holding v[0..n).
SEXP int_vector_copy(const int* v, R_xlen_t n) {
  return tarnwick::guarded_r_alloc([=] {
    SEXP out = Rf_allocVector(INTSXP, n);
    if (n > 0) std::memcpy(INTEGER(out), v, n * sizeof(int));
    return out;
  });
}

// ---------------------------------------------------------------------------
// Intersections

// True when v[0..n) is strictly increasing. The comparisons run in blocks
// without an early exit, which the compiler can vectorise.
bool strictly_increasing(const int* v, R_xlen_t n) {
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
R_xlen_t gallop_intersect(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out) {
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
bool bitmap_intersect(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out,
                      bool check_a, R_xlen_t* count_out) {
  const long long lo = b[0], last = b[nb - 1];
  const unsigned long long span = static_cast<unsigned long long>(last - lo + 1);
  // one spare word, so that the probe of a value outside the span can read
  // bit `span`, which is never set
  std::vector<std::uint64_t> bits(span / 64 + 1, 0);
  std::uint64_t* w = bits.data();
  long long prev = LLONG_MIN;
  for (R_xlen_t k = 0; k < nb; ++k) {
    const long long v = b[k];
    if (!(v > prev && v <= last)) return false;
    prev = v;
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
R_xlen_t intersect_rows(const int* a, R_xlen_t na, const int* b, R_xlen_t nb, int* out) {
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

// ---------------------------------------------------------------------------
// Numeric main effects

// The result list ("cutpoints", "idxs") from m cut points and the list of
// their columns (an empty list when idxs is null).
SEXP numeric_result(const double* cuts, int m, SEXP idxs) {
  return tarnwick::guarded_r_alloc([=] {
    SEXP cp = PROTECT(Rf_allocVector(REALSXP, m));
    if (m > 0) std::memcpy(REAL(cp), cuts, m * sizeof(double));
    SEXP cols = PROTECT(idxs == R_NilValue ? Rf_allocVector(VECSXP, 0) : idxs);
    const char* names[] = {"cutpoints", "idxs", ""};
    SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(res, 0, cp);
    SET_VECTOR_ELT(res, 1, cols);
    UNPROTECT(3);
    return res;
  });
}

SEXP empty_numeric_result() { return numeric_result(nullptr, 0, R_NilValue); }

// Puts the order statistics at the 0-based positions pos[0..np) (increasing,
// all within [lo, hi)) in place, as a full sort would, at the cost of one
// selection per level of a balanced split of the positions.
void select_positions(double* v, R_xlen_t lo, R_xlen_t hi, const R_xlen_t* pos,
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
inline std::size_t bucket_of(double d) { return static_cast<std::size_t>(order_key(d) >> bucket_shift); }

// The finite values of a covariate: how many, the smallest, and how many
// fall in each bucket.
struct finite_values {
  R_xlen_t K = 0;
  double min = R_PosInf;
  std::vector<int> in_bucket = std::vector<int>(n_buckets, 0);
};

finite_values scan_finite(const double* x, R_xlen_t n) {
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
std::vector<double> order_statistics(const double* x, R_xlen_t n, const finite_values& f,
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
std::vector<R_xlen_t> candidate_positions(int ncuts, R_xlen_t K) {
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

// Number of cut points c[0..m) at or below v (m >= 1, c increasing).
inline int cuts_at_or_below(const double* c, int m, double v) {
  const double* base = c;
  int len = m;
  while (len > 1) {
    const int half = len / 2;
    base = (base[half] <= v) ? base + half : base;
    len -= half;
  }
  return static_cast<int>(base - c) + (*base <= v);
}

// ---------------------------------------------------------------------------
// Batch interactions

// a * b for non-negative 64-bit counts; false when it exceeds 2^63 - 1.
inline bool mul_fits(long long a, long long b, long long* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// The batch result with room for `nrows` rows and `ncol` kept columns of K
// groups; the caller fills "i", "col_nnz" and "selection".
SEXP alloc_batch_result(R_xlen_t nrows, int ncol, int K) {
  return tarnwick::guarded_r_alloc([=] {
    const char* names[] = {"i", "col_nnz", "selection", "ncol", ""};
    SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(res, 0, Rf_allocVector(INTSXP, nrows));
    SET_VECTOR_ELT(res, 1, Rf_allocVector(INTSXP, ncol));
    SET_VECTOR_ELT(res, 2, Rf_allocMatrix(INTSXP, ncol, K));
    SET_VECTOR_ELT(res, 3, Rf_ScalarInteger(ncol));
    UNPROTECT(1);
    return res;
  });
}

// Selection row r (of ncol) of combination c: the 1-based member taken from
// each group, group 1 the fastest digit.
inline void put_selection(int* sel, int ncol, int r, long long c, const std::vector<long long>& d) {
  for (std::size_t g = 0; g < d.size(); ++g) {
    sel[r + static_cast<R_xlen_t>(ncol) * g] = static_cast<int>(c % d[g]) + 1;
    c /= d[g];
  }
}

// -- literal path: one merge fold per combination ----------------------------

// Growable integer storage for the rows of a batch of interaction columns.
// The bound on its final size can be far beyond the actual size, so only
// part of it is reserved up front; growth goes through realloc, which moves
// large blocks by remapping pages rather than copying them.
class row_buffer {
public:
  row_buffer() = default;
  row_buffer(const row_buffer&) = delete;
  row_buffer& operator=(const row_buffer&) = delete;
  ~row_buffer() { std::free(data_); }

  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  // Room for `extra` more values after the current end.
  int* room(std::size_t extra) {
    if (extra > capacity_ - size_) grow_to(std::max(2 * capacity_, size_ + extra));
    return data_ + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }
  const int* data() const { return data_; }

private:
  void grow_to(std::size_t n) {
    void* p = std::realloc(data_, n * sizeof(int));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<int*>(p);
    capacity_ = n;
  }
  int* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Largest up-front reservation of a batch buffer, in entries: enough for
// most designs, small enough never to fail on its own.
constexpr unsigned long long reserve_cap = 1ULL << 24;

inline std::size_t capped(long long n) {
  return static_cast<std::size_t>(std::min<unsigned long long>(n, reserve_cap));
}

// The members of one column group, each converted the first time it is
// needed and kept for the rest of the call; `held`, an element of a list
// the caller protects, keeps coerced copies alive.
struct column_group {
  SEXP members, held;
  std::vector<const int*> ptr;
  std::vector<R_xlen_t> len;
  std::vector<char> ready;

  column_group(SEXP g, SEXP h)
      : members(g), held(h), ptr(Rf_xlength(g)), len(Rf_xlength(g)), ready(Rf_xlength(g), 0) {}

  R_xlen_t size() const { return Rf_xlength(members); }

  void convert(R_xlen_t k) {
    if (ready[k]) return;
    SEXP m = VECTOR_ELT(members, k);
    if (TYPEOF(m) != INTSXP) {
      m = index_column(m);
      SET_VECTOR_ELT(held, k, m);
    }
    ptr[k] = int_values(m);
    len[k] = Rf_xlength(m);
    ready[k] = 1;
  }
};

// Every combination in turn, group 1 the fastest digit, folded from the left
// with the merge and an early stop on an empty running intersection. All of
// group 1 is converted up front; a member of a later group is converted the
// first time a combination reaches it, and kept.
SEXP batch_by_combination(SEXP lists, const std::vector<long long>& d, long long T,
                          long long rest) {
  const int K = static_cast<int>(d.size());
  Shield<SEXP> held(tarnwick::guarded_r_alloc([K] { return Rf_allocVector(VECSXP, K); }));
  std::vector<column_group> grp;
  grp.reserve(K);
  for (int g = 0; g < K; ++g) {
    SEXP members = VECTOR_ELT(lists, g);
    const R_xlen_t dg = Rf_xlength(members);
    SET_VECTOR_ELT(held, g, tarnwick::guarded_r_alloc([dg] { return Rf_allocVector(VECSXP, dg); }));
    grp.emplace_back(members, VECTOR_ELT(held, g));
  }
  column_group& g1 = grp[0];
  long long rows1 = 0;
  for (R_xlen_t k = 0; k < g1.size(); ++k) {
    g1.convert(k);
    rows1 += g1.len[k];
  }
  // Every kept column's rows come from a member of group 1, so group 1's
  // rows once for every choice in the other groups bound the total. The
  // bound only sizes the first reservation.
  long long bound, TK;
  if (!mul_fits(rows1, rest, &bound)) bound = LLONG_MAX;
  if (!mul_fits(T, K, &TK)) TK = LLONG_MAX;
  row_buffer rows;
  std::vector<int> nnz;
  std::vector<long long> kept;
  rows.reserve(capped(bound));
  nnz.reserve(capped(T));
  kept.reserve(capped(T));

  std::vector<R_xlen_t> p(K, 0);
  for (long long c = 0; c < T; ++c) {
    if (c > 0) {
      // next combination: group 1 is the fastest digit
      for (int g = 0; g < K; ++g) {
        if (++p[g] < d[g]) break;
        p[g] = 0;
      }
    }
    const R_xlen_t len1 = g1.len[p[0]];
    if (len1 == 0) continue;
    // the running intersection is built at the end of the row buffer and
    // kept by committing it there
    int* run = rows.room(len1);
    R_xlen_t count;
    if (K == 1) {
      std::memcpy(run, g1.ptr[p[0]], len1 * sizeof(int));
      count = len1;
    } else {
      column_group& g2 = grp[1];
      g2.convert(p[1]);
      count = tarnwick::merge_intersect(g1.ptr[p[0]], len1, g2.ptr[p[1]], g2.len[p[1]], run);
      for (int g = 2; g < K && count > 0; ++g) {
        column_group& gg = grp[g];
        gg.convert(p[g]);
        count = tarnwick::merge_intersect(run, count, gg.ptr[p[g]], gg.len[p[g]], run);
      }
      if (count == 0) continue;
    }
    rows.commit(count);
    nnz.push_back(static_cast<int>(count));
    kept.push_back(c);
  }

  const int ncol = static_cast<int>(nnz.size());
  Shield<SEXP> res(alloc_batch_result(static_cast<R_xlen_t>(rows.size()), ncol, K));
  if (rows.size() > 0)
    std::memcpy(INTEGER(VECTOR_ELT(res, 0)), rows.data(), rows.size() * sizeof(int));
  if (ncol > 0) std::memcpy(INTEGER(VECTOR_ELT(res, 1)), nnz.data(), ncol * sizeof(int));
  int* sel = INTEGER(VECTOR_ELT(res, 2));
  for (int r = 0; r < ncol; ++r) put_selection(sel, ncol, r, kept[r], d);
  return res;
}

// -- fast path: row by row ---------------------------------------------------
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
bool invert_group(const group_view& gv, long long lo, long long span, inverted_group& out) {
  if (gv.entries > static_cast<long long>(UINT32_MAX)) return false;
  std::vector<std::uint32_t> cnt(static_cast<std::size_t>(span) + 1, 0);
  std::uint32_t* pc = cnt.data();
  std::uint32_t shared = 0;
  for (std::size_t k = 0; k < gv.ptr.size(); ++k) {
    const int* v = gv.ptr[k];
    const R_xlen_t n = gv.len[k];
    if (n == 0) continue;
    // every value above the one before and at most the last lies between
    // the member's first and last, so within [lo, lo + span)
    const long long last = v[n - 1];
    long long prev = LLONG_MIN;
    for (R_xlen_t i = 0; i < n; ++i) {
      const long long x = v[i];
      if (!(x > prev && x <= last)) return false;
      prev = x;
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
    const long long last = v[n - 1];
    long long prev = LLONG_MIN;
    for (R_xlen_t i = 0; i < n; ++i) {
      const int x = v[i];
      if (check) {
        if (!(x > prev && x <= last)) return false;
        prev = x;
      }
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
SEXP batch_by_row(SEXP lists, const std::vector<long long>& d, long long T) {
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
  Shield<SEXP> res(alloc_batch_result(rows, ncol, K));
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

}  // namespace

// Interaction of two 0/1 columns: the rows in both index columns.
// [[Rcpp::export(.inter2_cpp, rng = false)]]
IntegerVector inter2_cpp(IntegerVector a, IntegerVector b) {
  const R_xlen_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return IntegerVector(0);
  std::unique_ptr<int[]> buf(new int[std::min(na, nb)]);
  const R_xlen_t count = intersect_rows(a.begin(), na, b.begin(), nb, buf.get());
  return IntegerVector(int_vector_copy(buf.get(), count));
}

// Interaction of any number of 0/1 columns, folded from the left. The fold
// stops at the first empty running intersection, so later columns are not
// even converted. A single column is returned as it is.
// [[Rcpp::export(.interN_cpp, rng = false)]]
IntegerVector interN_cpp(List cols) {
  const R_xlen_t K = cols.size();
  if (K == 0) return IntegerVector(0);
  Shield<SEXP> first(index_column(cols[0]));
  if (K == 1) return IntegerVector(static_cast<SEXP>(first));
  Shield<SEXP> second(index_column(cols[1]));

  const R_xlen_t n1 = Rf_xlength(first), n2 = Rf_xlength(second);
  std::unique_ptr<int[]> run(new int[std::min(n1, n2)]);
  R_xlen_t count = intersect_rows(int_values(first), n1, int_values(second), n2, run.get());
  for (R_xlen_t g = 2; g < K && count > 0; ++g) {
    Shield<SEXP> next(index_column(cols[g]));
    count = intersect_rows(run.get(), count, int_values(next), Rf_xlength(next), run.get());
  }
  return IntegerVector(int_vector_copy(run.get(), count));
}

// Main-effect columns of a numeric covariate. Cut points are the empirical
// quantiles of the finite values at probabilities i / (ncuts + 1), taken as
// the order statistic at position ceil((i / (ncuts + 1)) * K) with no
// tolerance for rounding, without repeats and without the minimum (a step at
// the minimum would hold every finite row). Column j marks the finite rows
// with value >= cut point j, so the columns are nested.
//
// Only the order statistics at the candidate positions are needed, so they
// are selected rather than fully sorted; each row then learns how many cut
// points lie at or below its value, which sizes the columns and lets one
// pass over the rows fill them, already in row order.
// [[Rcpp::export(.mk_main_numeric_cpp, rng = false)]]
List mk_main_numeric_cpp(NumericVector x, int ncuts) {
  const R_xlen_t n = x.size();
  const double* px = x.begin();

  const finite_values f = scan_finite(px, n);
  const R_xlen_t K = f.K;
  if (K == 0 || ncuts < 1) return List(empty_numeric_result());

  // distinct candidate values above the minimum, already increasing
  const std::vector<double> cand = order_statistics(px, n, f, candidate_positions(ncuts, K));
  std::vector<double> cuts;
  for (double c : cand) {
    if (c <= f.min) continue;
    if (!cuts.empty() && cuts.back() == c) continue;
    cuts.push_back(c);
  }
  const int m = static_cast<int>(cuts.size());
  if (m == 0) return List(empty_numeric_result());

  // Row r belongs to the first below[r] columns. size[b] first counts the
  // rows in exactly b columns, then (summed from the top) those in b or more.
  std::unique_ptr<int[]> below(new int[n]);
  std::vector<int> size(m + 1, 0);
  const double* c = cuts.data();
  for (R_xlen_t r = 0; r < n; ++r) {
    const double xr = px[r];
    const int b = std::isfinite(xr) ? cuts_at_or_below(c, m, xr) : 0;
    below[r] = b;
    ++size[b];
  }
  for (int b = m - 1; b >= 0; --b) size[b] += size[b + 1];

  std::vector<int*> w(m);
  const int* ps = size.data();
  int** pw = w.data();
  Shield<SEXP> idxs(tarnwick::guarded_r_alloc([=] {
    SEXP cols = PROTECT(Rf_allocVector(VECSXP, m));
    for (int j = 0; j < m; ++j) {
      SEXP col = Rf_allocVector(INTSXP, ps[j + 1]);
      SET_VECTOR_ELT(cols, j, col);
      pw[j] = INTEGER(col);
    }
    UNPROTECT(1);
    return cols;
  }));
  // Column j holds the rows of class above j. The rows go out 64 at a time:
  // a bit mask per class marks the rows of the block in that class, the
  // masks are accumulated from the top class down, and column j takes the
  // rows of the accumulated mask of the classes above j, in increasing row
  // order. Every column is written front to back, each row once per column
  // that holds it, without a second look at its class.
  const int* cls = below.get();
  std::vector<std::uint64_t> exact(m + 1);
  std::uint64_t* ex = exact.data();
  for (R_xlen_t r0 = 0; r0 < n; r0 += 64) {
    const int len = static_cast<int>(std::min<R_xlen_t>(64, n - r0));
    std::fill(ex, ex + m + 1, 0);
    for (int i = 0; i < len; ++i) ex[cls[r0 + i]] |= std::uint64_t(1) << i;
    const int first = static_cast<int>(r0 + 1);
    std::uint64_t above = 0;
    for (int j = m - 1; j >= 0; --j) {
      above |= ex[j + 1];
      std::uint64_t bits = above;
      int* o = pw[j];
      while (bits) {
        *o++ = first + __builtin_ctzll(bits);
        bits &= bits - 1;
      }
      pw[j] = o;
    }
  }
  return List(numeric_result(c, m, idxs));
}

// Main-effect columns of a factor: one column per level 1..nlev, in level
// order, empty levels included. Codes outside 1..nlev (NA among them) mark
// no level. Levels are counted first so that every column is allocated once
// at its size and filled in row order.
// [[Rcpp::export(.mk_main_factor_cpp, rng = false)]]
List mk_main_factor_cpp(IntegerVector x, int nlev) {
  if (nlev < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  const R_xlen_t n = x.size();
  const int* px = x.begin();
  const unsigned int nl = static_cast<unsigned int>(nlev);

  // a code k is a level when k - 1, read as unsigned, is below nlev: NA and
  // codes <= 0 wrap to large values
  std::vector<int> count(nl, 0);
  for (R_xlen_t r = 0; r < n; ++r) {
    const unsigned int k = static_cast<unsigned int>(px[r]) - 1u;
    if (k < nl) ++count[k];
  }
  std::vector<int*> w(nl);
  const int* pc = count.data();
  int** pw = w.data();
  Shield<SEXP> res(tarnwick::guarded_r_alloc([=] {
    const char* names[] = {"idxs", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP cols = Rf_allocVector(VECSXP, nlev);
    SET_VECTOR_ELT(out, 0, cols);
    for (unsigned int k = 0; k < nl; ++k) {
      SEXP col = Rf_allocVector(INTSXP, pc[k]);
      SET_VECTOR_ELT(cols, k, col);
      pw[k] = INTEGER(col);
    }
    UNPROTECT(1);
    return out;
  }));
  for (R_xlen_t r = 0; r < n; ++r) {
    const unsigned int k = static_cast<unsigned int>(px[r]) - 1u;
    if (k < nl) *pw[k]++ = static_cast<int>(r + 1);
  }
  return List(static_cast<SEXP>(res));
}

// New columns of a sparse 0/1 matrix in triplet form: the rows of every
// non-empty column, each tagged with its column number offset + k for the
// k-th non-empty column. NULL and empty columns get no number.
// [[Rcpp::export(.add_cols_cpp, rng = false)]]
List add_cols_cpp(List cols, int offset) {
  const R_xlen_t n = cols.size();
  LogicalVector keep(n);
  List conv(n);
  int* pkeep = keep.begin();
  long long kept = 0;
  R_xlen_t total = 0;
  for (R_xlen_t e = 0; e < n; ++e) {
    SEXP el = cols[e];
    if (Rf_isNull(el)) continue;
    SEXP v = index_column(el);
    SET_VECTOR_ELT(conv, e, v);
    const R_xlen_t len = Rf_xlength(v);
    if (len > 0) {
      pkeep[e] = TRUE;
      ++kept;
      total += len;
    }
  }
  // column numbers must stay R integers
  if (static_cast<long long>(offset) + kept > INT_MAX)
    stop("offset + number of kept columns exceeds the largest R integer.");

  IntegerVector i(no_init(total)), j(no_init(total));
  int* pi = i.begin();
  int* pj = j.begin();
  int col = offset;
  for (R_xlen_t e = 0; e < n; ++e) {
    if (!pkeep[e]) continue;
    ++col;
    SEXP v = VECTOR_ELT(conv, e);
    const R_xlen_t len = Rf_xlength(v);
    std::memcpy(pi, INTEGER(v), len * sizeof(int));
    std::fill(pj, pj + len, col);
    pi += len;
    pj += len;
  }
  return List::create(Named("i") = i, Named("j") = j, Named("keep") = keep,
                      Named("ncol") = IntegerVector::create(static_cast<int>(kept)));
}

// Every interaction that takes one column from each of K groups, as one
// sparse block: the rows of each non-empty interaction, its row count and
// the 1-based member taken from each group, in the order of the combination
// number (group 1 the fastest digit). Each interaction is the merge fold of
// its members; when every member is a strictly increasing integer vector it
// is found row by row instead, with the same result. The second argument is
// accepted and ignored.
// [[Rcpp::export(.inter_cols_batch_cpp, rng = false)]]
List inter_cols_batch_cpp(List groups, int unused) {
  (void)unused;
  const int K = static_cast<int>(groups.size());
  if (K == 0) return List(alloc_batch_result(0, 0, 0));

  List lists(K);
  for (int g = 0; g < K; ++g) SET_VECTOR_ELT(lists, g, as<List>(groups[g]));
  std::vector<long long> d(K);
  bool any_empty = false;
  for (int g = 0; g < K; ++g) {
    d[g] = Rf_xlength(VECTOR_ELT(lists, g));
    any_empty = any_empty || d[g] == 0;
  }
  // T, the number of combinations, and the number of choices beyond group 1
  long long T = 0, rest = 0;
  if (!any_empty) {
    T = d[0];
    rest = 1;
    for (int g = 1; g < K; ++g)
      if (!mul_fits(T, d[g], &T) || !mul_fits(rest, d[g], &rest))
        stop("too many interaction combinations.");
  }
  SEXP res = R_NilValue;
  try {
    res = batch_by_row(lists, d, T);
  } catch (const std::bad_alloc&) {
    // working arrays too large for this machine: the merge needs less
    res = R_NilValue;
  }
  if (res != R_NilValue) return List(res);
  return List(batch_by_combination(lists, d, T, rest));
}
