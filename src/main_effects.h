// Main-effect columns: every row gets its class (the number of cut points at
// or below a numeric value, or the level of a factor code), the classes size
// the columns, and the columns are then written in row order, each once.
#ifndef TARNWICK_MAIN_EFFECTS_H
#define TARNWICK_MAIN_EFFECTS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#include "r_alloc.h"

namespace tarnwick {
namespace design {

// -- numeric covariate: nested steps at the cut points ------------------------

// The result list ("cutpoints", "idxs") from m cut points and the list of
// their columns (an empty list when idxs is null).
inline SEXP numeric_result(const double* cuts, int m, SEXP idxs) {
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

inline SEXP empty_numeric_result() { return numeric_result(nullptr, 0, R_NilValue); }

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

// Row r of x[0..n) belongs to the first below[r] of the m columns of the cut
// points c (none when x[r] is not finite). size[0..m] first counts the rows
// in exactly b columns, then (summed from the top) those in b or more, so
// that size[j + 1] is the length of column j.
inline void classify_rows(const double* x, R_xlen_t n, const double* c, int m, int* below,
                          int* size) {
  for (R_xlen_t r = 0; r < n; ++r) {
    const double xr = x[r];
    const int b = std::isfinite(xr) ? cuts_at_or_below(c, m, xr) : 0;
    below[r] = b;
    ++size[b];
  }
  for (int b = m - 1; b >= 0; --b) size[b] += size[b + 1];
}

// Column j holds the rows of class above j; pw[j] is where its next row goes.
// The rows go out 64 at a time: a bit mask per class marks the rows of the
// block in that class, the masks are accumulated from the top class down,
// and column j takes the rows of the accumulated mask of the classes above
// j, in increasing row order. Every column is written front to back, each
// row once per column that holds it, without a second look at its class.
inline void write_nested_columns(const int* cls, R_xlen_t n, int m, int** pw) {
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
}

// -- factor: one column per level ---------------------------------------------

// The 0-based column of a factor code: k - 1 read as unsigned, a level when
// it is below the number of levels; NA and codes <= 0 wrap to large values.
inline unsigned int level_slot(int code) { return static_cast<unsigned int>(code) - 1u; }

}  // namespace design
}  // namespace tarnwick

#endif
