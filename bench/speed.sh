#!/usr/bin/env bash
# The speed of measuring a whole study: a generated study of FILES files
# (write_study, the tests' own writer) is measured
#   - with --measure, next to DCMTK's dcmdump of the same files: what
#     reading and measuring cost next to reading alone;
#   - with --jobs 1, next to the default (a worker per core): the speed-up.
# Wall times come in alternating pairs, A B A B ..., so that a change in the
# machine's load falls on both runs of a pair alike; each comparison prints
# the median of its pairs' ratios. Wall times vary with the load, which is
# printed with them; the instruction counts from callgrind, on the first
# series of the study, do not, and are the figures to compare builds by;
# so are those inside the measurement of each image, on the first series
# and on the shared real axial series where it lies beside the checkout.
# Nothing is enforced but that every figure was measured: the script fails
# naming any figure that is not a whole number.
# Usage: bench/speed.sh [build directory] [PAIRS] [FILES]
#   (defaults: build, 7 pairs, 1000 files)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
pairs=${2:-7}
file_count=${3:-1000}
program=$build/gradient_calibration
writer=$build/tests/write_study
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
[ -x "$writer" ] || { echo "no $writer: build with the tests, DCMTK and libpng" >&2; exit 1; }
dcmdump=$(command -v dcmdump) || { echo "dcmdump (Debian's dcmtk) is needed" >&2; exit 1; }
valgrind=$(command -v valgrind) || { echo "valgrind is needed" >&2; exit 1; }

# Stops the script unless $2 is a whole number; $1 names the figure.
number() {
  if ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "no figure for $1 (got \"$2\")" >&2
    exit 1
  fi
}

study=$work/study
mkdir "$study"
"$writer" "$study" "$file_count"
files=()
while IFS= read -r -d '' file; do
  files+=("$file")
done < <(find "$study" -type f -print0 | sort -z)
number "the files written" "${#files[@]}"
[ "${#files[@]}" -eq "$file_count" ] ||
  { echo "$file_count files asked for, ${#files[@]} written" >&2; exit 1; }
first_series=("$study"/series_0001/*)

# The wall time of one run in microseconds; the run must succeed.
wall_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: ${*:1:3} ..." >&2; exit 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

# Runs A and B in $pairs alternating pairs and prints the median of the
# ratios A / B, with two decimals. $1 names the comparison; A is the command
# up to "--versus", B the rest.
median_ratio() {
  local name=$1 a=() b=() ratios=() i ta tb
  shift
  while [ "$1" != --versus ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  for ((i = 0; i < pairs; i++)); do
    ta=$(wall_us "${a[@]}")
    number "the wall time of run $((i + 1)) of $name, first" "$ta"
    tb=$(wall_us "${b[@]}")
    number "the wall time of run $((i + 1)) of $name, second" "$tb"
    [ "$tb" -gt 0 ] || { echo "no time for $name" >&2; exit 1; }
    ratios+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')")
  done
  printf '%s\n' "${ratios[@]}" | sort -g |
    awk '{ r[NR] = $1 } END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2; printf "%.2f", m }'
}

# Instructions of one run, all threads, counted by callgrind; nothing when
# it cannot count them, which number() then names. The environment is
# emptied because the loader's start-up work grows with it.
instructions() {
  { env -i "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$@" \
    2>&1 >/dev/null || true; } | sed -n 's/.*Collected : //p'
}

cores=$(nproc)
number "the cores" "$cores"
echo "$file_count files of 256 x 256 in series of ${#first_series[@]}, on $cores cores;" \
  "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
speed_up=$(median_ratio "--jobs 1 against the default" \
  "$program" --measure --jobs 1 "$study" --versus "$program" --measure "$study")
versus_dcmdump=$(median_ratio "--measure against dcmdump" \
  "$program" --measure "$study" --versus "$dcmdump" "${files[@]}")
echo "median of $pairs pairs; load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '%-44s %8s\n' "comparison" "ratio"
printf '%-44s %8s\n' "wall, --jobs 1 / default (the speed-up)" "$speed_up"
printf '%-44s %8s\n' "wall, --measure / dcmdump" "$versus_dcmdump"

echo
one=$(instructions "$program" --measure --jobs 1 "${first_series[@]}")
number "the instructions of --measure --jobs 1" "$one"
default=$(instructions "$program" --measure "${first_series[@]}")
number "the instructions of --measure" "$default"
dump=$(instructions "$dcmdump" "${first_series[@]}")
number "the instructions of dcmdump" "$dump"
echo "instructions on the first series, ${#first_series[@]} files:"
printf '%-44s %14s\n' "run" "instructions"
printf '%-44s %14s\n' "gradient_calibration --measure --jobs 1" "$one"
printf '%-44s %14s\n' "gradient_calibration --measure" "$default"
printf '%-44s %14s\n' "dcmdump" "$dump"
printf '%-44s %14s\n' "--measure / dcmdump" \
  "$(awk -v a="$default" -v b="$dump" 'BEGIN { printf "%.2f", a / b }')"

# Instructions inside measure_section alone, per image measured: of the
# first series, and of the shared real axial series where it lies beside
# the checkout.
per_slice() {
  local total
  total=$({ env -i "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null \
    --toggle-collect='gradcal::measure_section(*' \
    "$program" --measure --jobs 1 "${@:2}" 2>&1 >/dev/null || true; } |
    sed -n 's/.*Collected : //p')
  number "the instructions of measure_section on $1" "$total"
  awk -v t="$total" -v n="$(( $# - 1 ))" 'BEGIN { printf "%.0f", t / n }'
}
echo
echo "instructions of measure_section per image (256 x 256):"
printf '%-44s %14s\n' "series" "instructions"
printf '%-44s %14s\n' "first series, ${#first_series[@]} files" \
  "$(per_slice "the first series" "${first_series[@]}")"
real_series=$here/../../shared/phantom-scans/acr-axial-series
if [ -d "$real_series" ]; then
  real_files=("$real_series"/*)
  printf '%-44s %14s\n' "shared acr-axial-series, ${#real_files[@]} files" \
    "$(per_slice "the shared axial series" "${real_files[@]}")"
fi
