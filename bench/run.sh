#!/usr/bin/env bash
# Prints the instructions that whole runs of the program execute, counted by
# callgrind, which gives the same count on every run of the same binary:
#   - --version, the cost of starting and ending alone, against the aim of
#     at most 3M instructions (the libraries of the image runs are loaded
#     only by those runs, from their module);
#   - the worked run, next to a plain C program with scanf and printf that
#     runs the same dialogue (bench/plain_c_dialogue.c): what start-up and
#     the dialogue cost at the least;
#   - runs that first read N selections outside the menu, which are read
#     again without a word, to show that the cost grows linearly with N while
#     the peak memory stays the same.
# It fails when a figure it prints is missing, naming it: a count that
# callgrind did not report, or a peak that GNU time did not.
# Usage: bench/run.sh [build directory] [--worked-run-only]
#   (default: build; --worked-run-only skips the runs with other selections)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
worked_run_only=${2:-}
program=$build/gradient_calibration
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }
cc -O2 -o "$work/plain_c_dialogue" "$here/plain_c_dialogue.c"

# Stops the script unless $2 is a whole number; $1 names the figure.
number() {
  if ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "no figure for $1 (got \"$2\")" >&2
    exit 1
  fi
}

# The environment is emptied because the loader's start-up work grows with it.
# Arguments after the input file go to the program.
instructions() {
  local program=$1 input=$2
  shift 2
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$program" \
    "$@" <"$input" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}

# Peak resident memory in KiB, as GNU time reports it.
peak_kib() {
  /usr/bin/time -f %M "$1" <"$2" 2>&1 >/dev/null | tail -n 1
}

echo "shared libraries needed: $(readelf -d "$program" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
module=$build/gradient_calibration_images.so
if [ -f "$module" ]; then
  echo "loaded by the image runs only: $(readelf -d "$module" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
fi
echo

: >"$work/empty"
start=$(instructions "$program" "$work/empty" --version)
number "gradient_calibration --version" "$start"
printf '%-34s %12s\n' "run" "instructions"
printf '%-34s %12s   (aim: at most 3000000)\n' "--version" "$start"

worked="3\n0.8\n1.02\n0.98\n192.5\n191\n147\n"
printf "$worked" >"$work/worked"
ours=$(instructions "$program" "$work/worked")
number "the worked run of gradient_calibration" "$ours"
plain=$(instructions "$work/plain_c_dialogue" "$work/worked")
number "the worked run of the plain C program" "$plain"
printf '%-34s %12s\n' "worked run, gradient_calibration" "$ours"
printf '%-34s %12s\n' "worked run, plain C scanf/printf" "$plain"
[ "$worked_run_only" = --worked-run-only ] && exit 0

echo
printf '%-34s %12s %14s %10s\n' "selections outside the menu, then 3" \
  "instructions" "per selection" "peak KiB"
for n in 250000 500000 1000000; do
  { awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) print 5 }'; printf "$worked"; } >"$work/rejected"
  count=$(instructions "$program" "$work/rejected")
  number "$n selections outside the menu" "$count"
  peak=$(peak_kib "$program" "$work/rejected")
  number "the peak memory with $n selections outside the menu" "$peak"
  printf '%-34s %12s %14s %10s\n' "$n" "$count" "$(( (count - ours) / n ))" \
    "$peak"
done
