#!/usr/bin/env bash
# Prints the instructions that whole runs of the program execute, counted by
# callgrind, which gives the same count on every run of the same binary:
#   - the worked run, next to a plain C program with scanf and printf that
#     runs the same dialogue (bench/plain_c_dialogue.c);
#   - runs that first reject N selections, to show that the cost grows
#     linearly with N while the peak memory stays the same.
# It fails when the worked run costs more than the plain C program's.
# Usage: bench/run.sh [build directory] [--worked-run-only]
#   (default: build; --worked-run-only skips the runs with rejections)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
worked_run_only=${2:-}
program=$build/gradient_calibration
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
cc -O2 -o "$work/plain_c_dialogue" "$here/plain_c_dialogue.c"

# The environment is emptied because the loader's start-up work grows with it.
instructions() {
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" \
    <"$2" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}

# Peak resident memory in KiB, as GNU time reports it (package "time").
peak_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M "$1" <"$2" 2>&1 >/dev/null | tail -n 1
  else
    echo n/a
  fi
}

# Loading a shared library costs more than the whole dialogue: the C++
# runtime alone would add over a million instructions before main.
echo "shared libraries needed: $(readelf -d "$program" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo

worked="3\n0.8\n1.02\n0.98\n192.5\n191\n147\n"
printf "$worked" >"$work/worked"
ours=$(instructions "$program" "$work/worked")
plain=$(instructions "$work/plain_c_dialogue" "$work/worked")
printf '%-34s %12s\n' "run" "instructions"
printf '%-34s %12s\n' "worked run, gradient_calibration" "$ours"
printf '%-34s %12s\n' "worked run, plain C scanf/printf" "$plain"
if [ "$ours" -gt "$plain" ]; then
  echo "the worked run costs more than the plain C program's" >&2
  exit 1
fi
[ "$worked_run_only" = --worked-run-only ] && exit 0

echo
printf '%-34s %12s %14s %10s\n' "rejected selections before 3" "instructions" "per selection" "peak KiB"
base=$ours
for n in 250000 500000 1000000; do
  { awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) print 5 }'; printf "$worked"; } >"$work/rejected"
  count=$(instructions "$program" "$work/rejected")
  printf '%-34s %12s %14s %10s\n' "$n" "$count" "$(( (count - base) / n ))" \
    "$(peak_kib "$program" "$work/rejected")"
done
