// R allocations whose size comes from an argument. R reports an allocation
// it cannot make by a long jump straight back to the R prompt, past every C++
// frame on the way: no destructor runs, so the routine's working buffers leak
// and the argument views stay protected, keeping the caller's vectors alive
// for the rest of the session. Under Rcpp::unwindProtect the jump becomes a
// C++ exception that unwinds those frames first; the call frame then resumes
// it, and R reports its own error ("cannot allocate vector of size ...").
#ifndef TARNWICK_R_ALLOC_H
#define TARNWICK_R_ALLOC_H

#include "fp_contract.h"

#include <Rcpp.h>
#include <functional>

namespace tarnwick {

// Runs `allocate`, which allocates through R and throws no C++ exception, so
// that an R error raised in it unwinds the C++ frames before it reaches R.
template <class F>
inline SEXP guarded_r_alloc(F allocate) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(allocate));
}

}  // namespace tarnwick

#endif
