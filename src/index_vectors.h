// Index columns as R vectors: reading a list member as one, reaching its
// values, and making new ones (a copy of rows held in C++ memory, or a list
// of columns sized in advance and filled in place).
//
// Every R allocation made while a routine holds C++ working memory goes
// through tarnwick::guarded_r_alloc (r_alloc.h): when R cannot allocate, the
// C++ frames unwind first, freeing that memory and releasing the argument
// views, and only then does R report its error. A guarded function uses R's
// C interface alone, so that nothing in it owns memory a long jump would skip.
#ifndef TARNWICK_INDEX_VECTORS_H
#define TARNWICK_INDEX_VECTORS_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <cstring>
#include "r_alloc.h"

namespace tarnwick {
namespace design {

// A list member as an integer vector, by the rules of an integer-vector
// argument: an integer vector as it is; a logical, double, complex or raw
// vector coerced into a new vector, which the caller must keep protected;
// any other type refused with the call frame's conversion error.
inline SEXP index_column(SEXP x) {
  switch (TYPEOF(x)) {
    case INTSXP:
      return x;
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return tarnwick::guarded_r_alloc([x] { return Rf_coerceVector(x, INTSXP); });
    default:
      return Rcpp::as<Rcpp::IntegerVector>(x);  // raises "Not compatible with requested type"
  }
}

// The values of an integer vector. A compact sequence (1:n) or another
// alternative representation may allocate its values on first access.
inline const int* int_values(SEXP x) {
  if (ALTREP(x))
    tarnwick::guarded_r_alloc([x] {
      INTEGER(x);
      return R_NilValue;
    });
  return INTEGER(x);
}

// A new integer vector holding v[0..n).
inline SEXP int_vector_copy(const int* v, R_xlen_t n) {
  return tarnwick::guarded_r_alloc([=] {
    SEXP out = Rf_allocVector(INTSXP, n);
    if (n > 0) std::memcpy(INTEGER(out), v, n * sizeof(int));
    return out;
  });
}

// A list of `ncol` new integer vectors, vector j of length len[j]; data[j]
// receives the address of its values, which the caller fills in place. Each
// column is allocated once at its final size, so the routines count before
// they allocate. Uses R's C interface alone: call it inside guarded_r_alloc.
inline SEXP int_columns(int ncol, const int* len, int** data) {
  SEXP cols = PROTECT(Rf_allocVector(VECSXP, ncol));
  for (int j = 0; j < ncol; ++j) {
    SEXP col = Rf_allocVector(INTSXP, len[j]);
    SET_VECTOR_ELT(cols, j, col);
    data[j] = INTEGER(col);
  }
  UNPROTECT(1);
  return cols;
}

}  // namespace design
}  // namespace tarnwick

#endif
