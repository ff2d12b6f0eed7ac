#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own library (.lib-san), then runs the whole test suite with the ASan
# runtime preloaded (R itself is not instrumented). Fails when a test fails or
# when a sanitizer reports anything, in this process or in a child R process.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SANLIB=$ROOT/.lib-san
LOGDIR=$ROOT/.logs
LOG=$LOGDIR/sanitize.log
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
CXX=$("$R" CMD config CXX | cut -d' ' -f1)

libasan=$($CXX -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "sanitize: $CXX has no AddressSanitizer runtime (libasan.so)" >&2
  exit 2
fi
mkdir -p "$SANLIB" "$LOGDIR"

# The install loads nothing (no test load), so the uninstrumented R that runs
# it needs no preloaded runtime; --clean keeps the instrumented objects out of
# src/, where the ordinary build would pick them up.
echo "== sanitizer build ($libasan)"
R_MAKEVARS_USER=$ROOT/tools/Makevars.sanitize \
  "$R" CMD INSTALL --preclean --clean --no-test-load --no-multiarch \
  --library="$SANLIB" . || exit 1

# detect_leaks=0: R keeps much of its memory until exit by design.
# max_allocation_size_mb with allocator_may_return_null=1: a single request
# above 4 GB fails, so R reports "cannot allocate vector" as it would on a
# smaller machine, instead of ASan mapping it and the host running out of
# memory when it is filled (C++ operator new cannot fail softly under ASan: it
# aborts, and the hostile-input tests report such a case as refused).
# hard_rss_limit_mb: a last guard for the shared machine.
export LD_PRELOAD=$libasan
export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1:max_allocation_size_mb=4096:hard_rss_limit_mb=6144:halt_on_error=1:detect_odr_violation=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export R_LIBS=$SANLIB:${R_LIBS:-}
export TARNWICK_SANITIZER=asan,ubsan

echo "== test suite under the sanitizers (log: $LOG)"
"$RSCRIPT" tools/run-tests.R 2>&1 | tee "$LOG"
status=${PIPESTATUS[0]}
unset LD_PRELOAD

if grep -q -e 'runtime error:' -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' "$LOG"; then
  echo "sanitize: sanitizer report(s) found:" >&2
  grep -n -A 12 -e 'runtime error:' -e 'ERROR: AddressSanitizer' "$LOG" | head -80 >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test suite failed under the sanitizers (status $status)" >&2
  exit 1
fi
echo "sanitize: clean"
