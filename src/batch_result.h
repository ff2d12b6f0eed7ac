// The result of a batch of interactions, whichever way it was found: the rows
// of every non-empty combination's column, their counts, and the member each
// group contributes, in the order of the combination number; and the
// overflow-checked product that counts the combinations.
#ifndef TARNWICK_BATCH_RESULT_H
#define TARNWICK_BATCH_RESULT_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <cstddef>
#include <vector>
#include "r_alloc.h"

namespace tarnwick {
namespace design {

// a * b for non-negative 64-bit counts; false when it exceeds 2^63 - 1.
inline bool mul_fits(long long a, long long b, long long* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// The batch result with room for `nrows` rows and `ncol` kept columns of K
// groups; the caller fills "i", "col_nnz" and "selection".
inline SEXP alloc_batch_result(R_xlen_t nrows, int ncol, int K) {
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

}  // namespace design
}  // namespace tarnwick

#endif
