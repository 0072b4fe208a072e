#!/usr/bin/env bash
# The program's sizes beside a second, independent edge definition: the
# half-way crossing between the local background and the local plateau
# (bench/halfway_edges.cc). Prints, as Markdown tables, the errors of both
# against the truth on synthetic images of each kind of edge, then for each
# folder of scans the sizes slice by slice, their medians, the difference for
# other reaches of the local levels, and the program's own sizes with their
# uncertainty budgets (--measure). It fails when a table could not be made,
# naming it.
# Usage: bench/halfway.sh [build directory] [folder of scan folders]
#   (defaults: build, ../shared/phantom-scans beside the checkout)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
scans=${2:-$here/../../shared/phantom-scans}
tool=$build/halfway_edges
program=$build/gradient_calibration

[ -x "$tool" ] || { echo "no $tool: build the project first" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
[ -d "$scans" ] || { echo "no folder of scans $scans" >&2; exit 1; }

echo "## Synthetic images: error against the truth, mean (sd) over 8 sub-pixel phases"
echo
"$tool" --synthetic || { echo "the synthetic table is incomplete" >&2; exit 1; }

found=0
for folder in "$scans"/*/; do
  folder=${folder%/}
  files=()
  while IFS= read -r -d '' file; do
    files+=("$file")
  done < <(find "$folder" -type f \( -iname '*.dcm' -o -iname '*.ima' \) -print0 | sort -z)
  [ "${#files[@]}" -gt 0 ] || continue
  found=1
  echo
  echo "## $(basename "$folder")"
  echo
  "$tool" "${files[@]}" || { echo "the table of $folder is incomplete" >&2; exit 1; }
  echo
  echo "The program's sizes and budgets (--measure):"
  echo
  measured=$("$program" --measure "$folder" 2>/dev/null) ||
    { echo "--measure failed on $folder" >&2; exit 1; }
  budgets=$(printf '%s\n' "$measured" | grep -E '^  [XYZ]/[0-2]: [0-9.]+ mm ±|^    budget:' || true)
  [ -n "$budgets" ] || { echo "no budget for $folder" >&2; exit 1; }
  printf '%s\n' "$budgets" | sed 's/^/  /'
done
[ "$found" -eq 1 ] || { echo "no DICOM files (.dcm, .IMA) under $scans" >&2; exit 1; }
