// The one validity test the routines share for times, counts and hazards.
#ifndef TARNWICK_FINITE_H
#define TARNWICK_FINITE_H

#include <cfloat>

namespace tarnwick {

// Finite and not negative (-0 included). NaN fails both comparisons and the
// infinities fail one, so a single range test does the work of isfinite().
inline bool finite_nonneg(double v) { return v >= 0.0 && v <= DBL_MAX; }

}  // namespace tarnwick

#endif
