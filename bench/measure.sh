#!/usr/bin/env bash
# Wall time of measuring a series with --measure, next to the floor: only
# reading the same files with DCMTK, as the program reads them
# (bench/read_images.cc), in a program of the same start-up. Each is the
# median of RUNS runs. The goal is that measuring adds at most 20 % to
# reading; the ratio is reported, not enforced, as wall times vary with the
# machine's load. It fails when a figure is missing, naming it.
# Usage: bench/measure.sh [build directory] [series folder] [RUNS]
#   (defaults: build, ../shared/phantom-scans/acr-axial-series beside the
#   checkout, 21)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
series=${2:-$here/../../shared/phantom-scans/acr-axial-series}
runs=${3:-21}
program=$build/gradient_calibration
reader=$build/read_images

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
[ -x "$reader" ] || { echo "no $reader: build with DCMTK and libpng" >&2; exit 1; }
[ -d "$series" ] || { echo "no series folder $series" >&2; exit 1; }
files=()
while IFS= read -r -d '' file; do
  files+=("$file")
done < <(find "$series" -type f -print0 | sort -z)
[ "${#files[@]}" -gt 0 ] || { echo "no files in $series" >&2; exit 1; }

# Stops the script unless $2 is a whole number; $1 names the figure.
number() {
  if ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "no figure for $1 (got \"$2\")" >&2
    exit 1
  fi
}

# The median wall time of a command in microseconds, over $runs runs.
median_us() {
  local times=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( runs / 2 + 1 ))p"
}

read_us=$(median_us "$reader" "${files[@]}")
number "reading the files" "$read_us"
measure_us=$(median_us "$program" --measure "${files[@]}")
number "measuring the files" "$measure_us"
echo "${#files[@]} files in $series, median of $runs runs:"
printf '%-36s %10s\n' "run" "wall ms"
printf '%-36s %10s\n' "reading only (DCMTK, the floor)" \
  "$(awk -v t="$read_us" 'BEGIN { printf "%.1f", t / 1000 }')"
printf '%-36s %10s\n' "gradient_calibration --measure" \
  "$(awk -v t="$measure_us" 'BEGIN { printf "%.1f", t / 1000 }')"
printf '%-36s %10s\n' "measuring / reading" \
  "$(awk -v m="$measure_us" -v r="$read_us" 'BEGIN { printf "%.2f", m / r }')"
