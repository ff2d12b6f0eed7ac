// Intersection of two index columns by one two-pointer merge pass.
#ifndef TARNWICK_MERGE_INTERSECTION_H
#define TARNWICK_MERGE_INTERSECTION_H

#include <Rinternals.h>

namespace tarnwick {

// Walks a[0..na) and b[0..nb) together: the smaller value advances its own
// side, equal values are a match, stored (a's copy) and advance both sides.
// For index columns the matches are the rows where both 0/1 columns are 1;
// for sorted sequences with repeats, equal runs pair one to one. Nothing is
// checked: unsorted input gives whatever these steps give.
//
// `out` needs room for min(na, nb) values and may be `a` itself: a match is
// stored at its running count, which never passes the position read in a,
// so the fold of several columns can run in place.
//
// The loop is written without branches on the comparison, because on real
// data the three outcomes alternate too irregularly to predict. Each step
// writes the current value of a at out[count]; only a match moves count past
// it, and count < min(na, nb) holds whenever the loop body runs (every match
// advances both sides).
inline R_xlen_t merge_intersect(const int* a, R_xlen_t na, const int* b, R_xlen_t nb,
                                int* out) {
  R_xlen_t j = 0, k = 0, count = 0;
  while (j < na && k < nb) {
    const int x = a[j], y = b[k];
    out[count] = x;
    count += (x == y);
    j += (x <= y);
    k += (x >= y);
  }
  return count;
}

}  // namespace tarnwick

#endif
