// Sparse 0/1 design columns held as index columns: integer vectors of the
// strictly increasing 1-based rows at which the column is 1. Interactions of
// such columns (pairwise, N-way, and every one-per-group combination in one
// batch), main effects of a numeric covariate (steps at quantile cut points)
// and of a factor, and the assembly of columns into sparse-matrix entries.
//
// This file holds the registered routines: Rcpp::compileAttributes() takes
// the order of the registration table from the source files and the order
// of the routines in them, so the routines stay here, in this order. The
// work behind them is in headers by section:
//   index_vectors.h         list members as index columns, R vectors made
//                           while C++ memory is held
//   intersect_rows.h        two columns intersected (merge, galloping, bitmap)
//   cut_points.h            cut points of a numeric covariate
//   main_effects.h          numeric and factor main-effect columns
//   batch_result.h          the result of a batch of interactions
//   batch_by_combination.h  batch by one merge fold per combination
//   batch_by_row.h          batch row by row, for strictly increasing members
#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>
#include "batch_by_combination.h"
#include "batch_by_row.h"
#include "batch_result.h"
#include "cut_points.h"
#include "index_vectors.h"
#include "intersect_rows.h"
#include "main_effects.h"
#include "r_alloc.h"

using namespace Rcpp;
using namespace tarnwick::design;

// Interaction of two 0/1 columns: the rows in both index columns.
// [[Rcpp::export(.inter2_cpp)]]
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
// [[Rcpp::export(.interN_cpp)]]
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
// [[Rcpp::export(.mk_main_numeric_cpp)]]
List mk_main_numeric_cpp(NumericVector x, int ncuts) {
  const R_xlen_t n = x.size();
  const double* px = x.begin();

  const std::vector<double> cuts = cut_points(px, n, ncuts);
  const int m = static_cast<int>(cuts.size());
  if (m == 0) return List(empty_numeric_result());

  std::unique_ptr<int[]> below(new int[n]);
  std::vector<int> size(m + 1, 0);
  const double* c = cuts.data();
  classify_rows(px, n, c, m, below.get(), size.data());

  std::vector<int*> w(m);
  const int* ps = size.data();
  int** pw = w.data();
  Shield<SEXP> idxs(tarnwick::guarded_r_alloc([=] { return int_columns(m, ps + 1, pw); }));
  write_nested_columns(below.get(), n, m, pw);
  return List(numeric_result(c, m, idxs));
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

  std::vector<int> count(nl, 0);
  for (R_xlen_t r = 0; r < n; ++r) {
    const unsigned int k = level_slot(px[r]);
    if (k < nl) ++count[k];
  }
  std::vector<int*> w(nl);
  const int* pc = count.data();
  int** pw = w.data();
  Shield<SEXP> res(tarnwick::guarded_r_alloc([=] {
    const char* names[] = {"idxs", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, int_columns(nlev, pc, pw));
    UNPROTECT(1);
    return out;
  }));
  for (R_xlen_t r = 0; r < n; ++r) {
    const unsigned int k = level_slot(px[r]);
    if (k < nl) *pw[k]++ = static_cast<int>(r + 1);
  }
  return List(static_cast<SEXP>(res));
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
// [[Rcpp::export(.inter_cols_batch_cpp)]]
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
