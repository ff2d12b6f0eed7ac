// Where the time of the pairwise intersection goes: the package's own
// functions (src/intersect_rows.h, compiled here with the script's flags) on
// the benchmark's columns, phase by phase, next to the floor. Each figure is
// the least thread CPU time over `rounds` rounds in which the phases take
// turns. Needs -I<package>/src in PKG_CPPFLAGS.
#include "fp_contract.h"

#include <Rcpp.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>
#include "intersect_rows.h"

using namespace tarnwick::design;

namespace {

double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// kept out of line so that a result nobody reads is still computed
__attribute__((noinline)) bool order_check(const int* v, R_xlen_t n) {
  return strictly_increasing(v, n);
}

__attribute__((noinline)) long long read_both(const int* a, R_xlen_t na, const int* b,
                                              R_xlen_t nb) {
  long long s = 0, t = 0;
  for (R_xlen_t i = 0; i < na; ++i) s += a[i];
  for (R_xlen_t i = 0; i < nb; ++i) t += b[i];
  return s + t;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector intersection_phases(Rcpp::IntegerVector a, Rcpp::IntegerVector b,
                                        int rounds) {
  const int* pa = a.begin();
  const int* pb = b.begin();
  const R_xlen_t na = a.size(), nb = b.size();
  if (!(nb <= na && nb > 0 && order_check(pa, na) && order_check(pb, nb)))
    Rcpp::stop("b must be the shorter column, both strictly increasing");
  const long long span = static_cast<long long>(pb[nb - 1]) - pb[0] + 1;
  const std::size_t words = static_cast<std::size_t>((span + 63) / 64);
  std::vector<std::uint64_t> w(words, 0);
  row_bitmap(pb, nb, w.data());
  std::unique_ptr<int[]> room(new int[std::min(na, nb)]);
  const R_xlen_t count = bitmap_intersect(w.data(), pb[0], pb[nb - 1], pa, na, room.get());

  const int K = 7;
  std::vector<double> best(K, R_PosInf);
  long long sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < K; ++k) {
      const double t0 = thread_cpu();
      switch (k) {
        case 0: {  // floor: read both columns, write a result of the same size
          const int seed = static_cast<int>(read_both(pa, na, pb, nb) & 1);
          Rcpp::IntegerVector out(Rcpp::no_init(count));
          for (R_xlen_t i = 0; i < count; ++i) out[i] = static_cast<int>(i) + seed;
          sink += out[count / 2];
          break;
        }
        case 1: {  // the routine's work: intersect_rows, then the result copied out
          std::unique_ptr<int[]> buf(new int[std::min(na, nb)]);
          const R_xlen_t c = intersect_rows(pa, na, pb, nb, buf.get());
          Rcpp::IntegerVector out(Rcpp::no_init(c));
          std::memcpy(out.begin(), buf.get(), c * sizeof(int));
          sink += out[c / 2];
          break;
        }
        case 2: sink += order_check(pa, na); break;
        case 3: sink += order_check(pb, nb); break;
        case 4: {
          std::vector<std::uint64_t> v(words, 0);
          row_bitmap(pb, nb, v.data());
          sink += static_cast<long long>(v[words / 2]);
          break;
        }
        case 5: sink += bitmap_intersect(w.data(), pb[0], pb[nb - 1], pa, na, room.get()); break;
        case 6: {
          Rcpp::IntegerVector out(Rcpp::no_init(count));
          std::memcpy(out.begin(), room.get(), count * sizeof(int));
          sink += out[count / 2];
          break;
        }
      }
      best[k] = std::min(best[k], thread_cpu() - t0);
    }
  }
  Rcpp::NumericVector res(best.begin(), best.end());
  res = res * 1e3;
  res.attr("names") = Rcpp::CharacterVector::create(
      "floor", "routine (intersect_rows + copy)", "order check, longer column",
      "order check, shorter column", "bitmap of the shorter column", "lookups of the longer column",
      "result copied out");
  res.attr("sink") = static_cast<double>(sink & 1);
  return res;
}
