#!/usr/bin/env bash
# Makes the report of a calibration from the closed loop's synthetic scans and
# checks it in the browser: the page must show every size and every new value
# that the screen printed.
#
#   closed_loop_report.sh PROGRAM WRITE_ACR_SCANS
#
# The environment of check_in_browser.sh applies (PNG_REGION_CHECK,
# KEEP_RENDERS); KEEP_RENDERS also keeps the report itself.
set -euo pipefail

[ "$#" -eq 2 ] || { echo "usage: closed_loop_report.sh PROGRAM WRITE_ACR_SCANS" >&2; exit 2; }
program=$1
write_acr_scans=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/scans"
"$write_acr_scans" "$work/scans"
printf '3\n0.8\n1.02\n0.98\n\n' |
  "$program" --images "$work/scans" --report "$work/report.html" >"$work/screen"
[ -f "$work/report.html" ] || { echo "closed_loop_report: no report written" >&2; exit 1; }

# The three sizes shown after their prompts, and the four new values.
texts=()
while IFS= read -r value; do
  texts+=("$value")
done < <(sed -n -e 's/^.*Measured phantom size in .* \[mm\]: \([0-9.]*\)$/\1/p' \
  -e 's/^  grdunt = \([0-9.]*\)$/\1/p' -e 's/^  grnorm\[[0-2]\] = \([0-9.]*\)$/\1/p' \
  "$work/screen")
if [ "${#texts[@]}" -ne 7 ]; then
  cat "$work/screen" >&2
  echo "closed_loop_report: expected 3 sizes and 4 new values on the screen, found ${#texts[@]}" >&2
  exit 1
fi
if [ -n "${KEEP_RENDERS:-}" ]; then
  mkdir -p "$KEEP_RENDERS"
  cp "$work/report.html" "$KEEP_RENDERS/"
fi
"$here/check_in_browser.sh" "$work/report.html" "${texts[@]}"
