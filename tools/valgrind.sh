#!/usr/bin/env bash
# Runs the test suite under valgrind memcheck against the ordinary build in
# .lib (make install first). Fails on any memcheck error (invalid reads and
# writes, uses of uninitialised values, bad frees) in the R process or in the
# child R processes the tests start, and on any block definitely lost with a
# frame in the package's library. Leaks of R itself are not ours to fix and
# are ignored.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LOGDIR=$ROOT/.logs/valgrind
R=${R:-R}

if ! command -v valgrind >/dev/null 2>&1; then
  echo "== valgrind is not installed: installing it with apt-get"
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq valgrind || {
    echo "valgrind: could not install valgrind" >&2; exit 2; }
fi

rm -rf "$LOGDIR" && mkdir -p "$LOGDIR"
VG="valgrind --tool=memcheck --error-exitcode=1 --leak-check=full"
VG="$VG --show-leak-kinds=definite --errors-for-leak-kinds=none"
VG="$VG --num-callers=30 --log-file=$LOGDIR/vg.%p.log"
# Child R processes started by the tests run under the same command.
export TARNWICK_CHILD_DEBUGGER=$VG

echo "== test suite under valgrind (logs: $LOGDIR)"
"$R" -d "$VG" --vanilla --no-echo -f tools/run-tests.R
status=$?

fail=0
for f in "$LOGDIR"/vg.*.log; do
  [ -e "$f" ] || continue
  # Only logs of R itself: the R front end runs a few shell helpers.
  grep -q 'Command: .*exec/R' "$f" || continue
  errs=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f" | tail -1)
  if [ "${errs:-0}" != "0" ]; then
    echo "valgrind: $errs error(s) in $f" >&2
    grep -v '^==[0-9]*== *$' "$f" | grep -A 25 -m 5 -e 'Invalid' -e 'uninitialised' \
      -e 'Mismatched' -e 'free()' >&2
    fail=1
  fi
  # Leak records are blocks of lines that start at "definitely lost in loss
  # record" and end at the next empty valgrind line.
  leaks=$(awk '
    /definitely lost in loss record/ { inrec = 1; rec = $0 "\n"; next }
    inrec && /^==[0-9]+== *$/ { if (rec ~ /tarnwick/) printf "%s\n", rec; inrec = 0; next }
    inrec { rec = rec $0 "\n" }' "$f")
  if [ -n "$leaks" ]; then
    echo "valgrind: definite leak(s) from the package in $f" >&2
    echo "$leaks" >&2
    fail=1
  fi
done

if [ "$status" -ne 0 ] && [ "$fail" -eq 0 ]; then
  echo "valgrind: the test suite failed under valgrind (status $status)" >&2
  fail=1
fi
[ "$fail" -eq 0 ] && echo "valgrind: clean"
exit $fail
