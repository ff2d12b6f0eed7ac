// The floor of the design routines (bench/bench-design.R,
// bench/compare-builds.R): reads every input once and writes integer
// vectors of the result's sizes, nothing else.
#include <Rcpp.h>
using namespace Rcpp;

// every atomic vector in x (lists walked), read once
static double read_all(SEXP x) {
  double s = 0;
  switch (TYPEOF(x)) {
  case VECSXP:
    for (R_xlen_t k = 0; k < Rf_xlength(x); ++k) s += read_all(VECTOR_ELT(x, k));
    break;
  case INTSXP: case LGLSXP: {
    const int* v = INTEGER(x);
    const R_xlen_t len = Rf_xlength(x);
    long long t = 0;
    for (R_xlen_t i = 0; i < len; ++i) t += v[i];
    s += t;
    break;
  }
  case REALSXP: {
    const double* v = REAL(x);
    const R_xlen_t len = Rf_xlength(x);
    for (R_xlen_t i = 0; i < len; ++i) s += v[i];
    break;
  }
  default: break;
  }
  return s;
}

// The floor: reads `inputs` once, then allocates one integer vector per
// entry of `lens` and writes it from start to end.
// [[Rcpp::export]]
List floor_write(SEXP inputs, IntegerVector lens) {
  const int seed = static_cast<int>(read_all(inputs)) & 1;
  List out(lens.size());
  for (R_xlen_t j = 0; j < lens.size(); ++j) {
    const int len = lens[j];
    IntegerVector col(no_init(len));
    int* p = col.begin();
    for (int i = 0; i < len; ++i) p[i] = i + seed;
    out[j] = col;
  }
  return out;
}
