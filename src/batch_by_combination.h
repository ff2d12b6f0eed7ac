// Batch interactions, literal path: one merge fold per combination. It takes
// any input the routine accepts, converting members as it reaches them, so
// its errors and their order are those of folding the combinations one by
// one.
#ifndef TARNWICK_BATCH_BY_COMBINATION_H
#define TARNWICK_BATCH_BY_COMBINATION_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#include "batch_result.h"
#include "index_vectors.h"
#include "merge_intersection.h"
#include "r_alloc.h"

namespace tarnwick {
namespace design {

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
inline SEXP batch_by_combination(SEXP lists, const std::vector<long long>& d, long long T,
                                 long long rest) {
  const int K = static_cast<int>(d.size());
  Rcpp::Shield<SEXP> held(tarnwick::guarded_r_alloc([K] { return Rf_allocVector(VECSXP, K); }));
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
  Rcpp::Shield<SEXP> res(alloc_batch_result(static_cast<R_xlen_t>(rows.size()), ncol, K));
  if (rows.size() > 0)
    std::memcpy(INTEGER(VECTOR_ELT(res, 0)), rows.data(), rows.size() * sizeof(int));
  if (ncol > 0) std::memcpy(INTEGER(VECTOR_ELT(res, 1)), nnz.data(), ncol * sizeof(int));
  int* sel = INTEGER(VECTOR_ELT(res, 2));
  for (int r = 0; r < ncol; ++r) put_selection(sel, ncol, r, kept[r], d);
  return res;
}

}  // namespace design
}  // namespace tarnwick

#endif
