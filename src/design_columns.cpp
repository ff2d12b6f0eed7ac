// Sparse 0/1 design columns held as index columns: integer vectors of the
// strictly increasing 1-based rows at which the column is 1. Main effects of
// a numeric covariate (steps at quantile cut points) and of a factor, their
// interactions, and the assembly of columns into sparse-matrix entries.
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
// Numeric main effects

List numeric_columns_result(NumericVector cutpoints, List idxs) {
  return List::create(Named("cutpoints") = cutpoints, Named("idxs") = idxs);
}

List empty_numeric_result() { return numeric_columns_result(NumericVector(0), List(0)); }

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
// Interactions

// A list member as an integer vector, by the same rules as an integer-vector
// argument: an integer vector as it is, other atomic vectors coerced.
inline IntegerVector as_index_column(SEXP x) { return as<IntegerVector>(x); }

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

// a * b for non-negative 64-bit counts; false when it exceeds 2^63 - 1.
inline bool mul_fits(long long a, long long b, long long* out) {
  return !__builtin_mul_overflow(a, b, out);
}

inline std::size_t capped(long long n) {
  return static_cast<std::size_t>(std::min<unsigned long long>(n, reserve_cap));
}

// The members of one column group, each converted the first time it is
// needed and kept for the rest of the call (`held` protects coerced ones).
struct column_group {
  List members;
  List held;
  std::vector<const int*> ptr;
  std::vector<R_xlen_t> len;
  std::vector<char> ready;

  explicit column_group(List g)
      : members(g), held(g.size()), ptr(g.size()), len(g.size()), ready(g.size(), 0) {}

  R_xlen_t size() const { return members.size(); }

  void convert(R_xlen_t k) {
    if (ready[k]) return;
    SEXP m = VECTOR_ELT(members, k);
    if (TYPEOF(m) != INTSXP) {
      IntegerVector v = as_index_column(m);
      SET_VECTOR_ELT(held, k, v);
      m = v;
    }
    ptr[k] = INTEGER(m);
    len[k] = Rf_xlength(m);
    ready[k] = 1;
  }
};

// `sel` holds the kept columns' member numbers one column after another, K
// each; the matrix has one row per kept column.
List batch_result(const row_buffer& rows, const std::vector<int>& nnz,
                  const std::vector<int>& sel, int K) {
  const int ncol = static_cast<int>(nnz.size());
  IntegerVector i(no_init(static_cast<R_xlen_t>(rows.size())));
  if (rows.size() > 0) std::memcpy(i.begin(), rows.data(), rows.size() * sizeof(int));
  IntegerVector col_nnz(nnz.begin(), nnz.end());
  IntegerMatrix selection(no_init(ncol, K));
  int* s = selection.begin();
  for (int g = 0; g < K; ++g)
    for (int r = 0; r < ncol; ++r)
      *s++ = sel[static_cast<std::size_t>(r) * K + g];
  return List::create(Named("i") = i, Named("col_nnz") = col_nnz,
                      Named("selection") = selection,
                      Named("ncol") = IntegerVector::create(ncol));
}

}  // namespace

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
// [[Rcpp::export(.mk_main_numeric_cpp)]]
List mk_main_numeric_cpp(NumericVector x, int ncuts) {
  const R_xlen_t n = x.size();
  const double* px = x.begin();

  const finite_values f = scan_finite(px, n);
  const R_xlen_t K = f.K;
  if (K == 0 || ncuts < 1) return empty_numeric_result();

  // distinct candidate values above the minimum, already increasing
  const std::vector<double> cand = order_statistics(px, n, f, candidate_positions(ncuts, K));
  std::vector<double> cuts;
  for (double c : cand) {
    if (c <= f.min) continue;
    if (!cuts.empty() && cuts.back() == c) continue;
    cuts.push_back(c);
  }
  const int m = static_cast<int>(cuts.size());
  if (m == 0) return empty_numeric_result();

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

  List idxs(m);
  std::vector<int*> w(m);
  for (int j = 0; j < m; ++j) {
    IntegerVector col(no_init(size[j + 1]));
    w[j] = col.begin();
    SET_VECTOR_ELT(idxs, j, col);
  }
  int** pw = w.data();
  for (R_xlen_t r = 0; r < n; ++r) {
    const int b = below[r];
    const int row = static_cast<int>(r + 1);
    for (int j = 0; j < b; ++j) *pw[j]++ = row;
  }
  return numeric_columns_result(NumericVector(cuts.begin(), cuts.end()), idxs);
}

// Main-effect columns of a factor: one column per level 1..nlev, in level
// order, empty levels included. Codes outside 1..nlev (NA among them) mark
// no level. Levels are counted first so that every column is allocated once
// at its size and filled in row order.
// [[Rcpp::export(.mk_main_factor_cpp)]]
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
  // nlev is the caller's: the list and its columns are allocated so that R
  // running out of memory does not leave `count` and `w` behind (r_alloc.h)
  List idxs(tarnwick::guarded_r_alloc([=] { return Rf_allocVector(VECSXP, nlev); }));
  std::vector<int*> w(nl);
  tarnwick::guarded_r_alloc([&]() -> SEXP {
    for (unsigned int k = 0; k < nl; ++k) {
      SEXP col = Rf_allocVector(INTSXP, count[k]);
      SET_VECTOR_ELT(idxs, k, col);
      w[k] = INTEGER(col);
    }
    return R_NilValue;
  });
  int** pw = w.data();
  for (R_xlen_t r = 0; r < n; ++r) {
    const unsigned int k = static_cast<unsigned int>(px[r]) - 1u;
    if (k < nl) *pw[k]++ = static_cast<int>(r + 1);
  }
  return List::create(Named("idxs") = idxs);
}

// Interaction of two 0/1 columns: the rows in both index columns.
// [[Rcpp::export(.inter2_cpp)]]
IntegerVector inter2_cpp(IntegerVector a, IntegerVector b) {
  const R_xlen_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return IntegerVector(0);
  std::unique_ptr<int[]> buf(new int[std::min(na, nb)]);
  const R_xlen_t count = tarnwick::merge_intersect(a.begin(), na, b.begin(), nb, buf.get());
  IntegerVector out(no_init(count));
  std::copy(buf.get(), buf.get() + count, out.begin());
  return out;
}

// Interaction of any number of 0/1 columns, folded from the left. The fold
// stops at the first empty running intersection, so later columns are not
// even converted. A single column is returned as it is.
// [[Rcpp::export(.interN_cpp)]]
IntegerVector interN_cpp(List cols) {
  const R_xlen_t K = cols.size();
  if (K == 0) return IntegerVector(0);
  IntegerVector first = as_index_column(cols[0]);
  if (K == 1) return first;
  IntegerVector second = as_index_column(cols[1]);

  const R_xlen_t n1 = first.size(), n2 = second.size();
  std::unique_ptr<int[]> run(new int[std::min(n1, n2)]);
  R_xlen_t count = tarnwick::merge_intersect(first.begin(), n1, second.begin(), n2, run.get());
  for (R_xlen_t g = 2; g < K && count > 0; ++g) {
    IntegerVector next = as_index_column(cols[g]);
    count = tarnwick::merge_intersect(run.get(), count, next.begin(), next.size(), run.get());
  }
  IntegerVector out(no_init(count));
  std::copy(run.get(), run.get() + count, out.begin());
  return out;
}

// New columns of a sparse 0/1 matrix in triplet form: the rows of every
// non-empty column, each tagged with its column number offset + k for the
// k-th non-empty column. NULL and empty columns get no number.
// [[Rcpp::export(.add_cols_cpp)]]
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
    IntegerVector v = as_index_column(el);
    SET_VECTOR_ELT(conv, e, v);
    if (v.size() > 0) {
      pkeep[e] = TRUE;
      ++kept;
      total += v.size();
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
// sparse block. Combinations are enumerated with group 1 varying fastest;
// each is folded from the left with an early stop on an empty running
// intersection, and the non-empty ones are kept with their rows, their row
// counts and the 1-based member taken from each group. The second argument
// is accepted and ignored.
//
// All of group 1 is converted up front; a member of a later group is
// converted the first time a combination reaches it, and kept.
// [[Rcpp::export(.inter_cols_batch_cpp)]]
List inter_cols_batch_cpp(List groups, int unused) {
  (void)unused;
  const int K = static_cast<int>(groups.size());
  row_buffer rows;
  std::vector<int> nnz, sel;
  if (K == 0) return batch_result(rows, nnz, sel, 0);

  List as_lists(K);
  std::vector<long long> d(K);
  bool any_empty = false;
  for (int g = 0; g < K; ++g) {
    List grp = as<List>(groups[g]);
    SET_VECTOR_ELT(as_lists, g, grp);
    d[g] = grp.size();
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

  std::vector<column_group> grp;
  grp.reserve(K);
  for (int g = 0; g < K; ++g) grp.emplace_back(List(VECTOR_ELT(as_lists, g)));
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
  rows.reserve(capped(bound));
  nnz.reserve(capped(T));
  sel.reserve(capped(TK));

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
    for (int g = 0; g < K; ++g) sel.push_back(static_cast<int>(p[g] + 1));
  }
  return batch_result(rows, nnz, sel, K);
}
