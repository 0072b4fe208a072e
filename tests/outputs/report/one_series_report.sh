#!/usr/bin/env bash
# Makes the report of a calibration from one synthetic axial series whose
# files have names as long as a scanner's export gives them, and checks it in
# the browser: printed, the summary and the one series with its files and
# the sign-off take two A4 pages (PAGES=2 in the environment), and the page
# shows the scanner, each picture label's slice size and the sign-off.
#
#   one_series_report.sh PROGRAM WRITE_ACR_SCANS
#
# The environment of check_in_browser.sh applies (PNG_REGION_CHECK, PAGES,
# KEEP_RENDERS).
set -euo pipefail

[ "$#" -eq 2 ] || { echo "usage: one_series_report.sh PROGRAM WRITE_ACR_SCANS" >&2; exit 2; }
program=$1
write_acr_scans=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/scans"
"$write_acr_scans" "$work/scans"
series="$work/exported/scanner-files/acr-axial-series"
mkdir -p "$series"
n=0
for file in "$work"/scans/axial/*.dcm; do
  n=$((n + 1))
  mv "$file" "$series/$(printf 'QA_21082025.MR._.0005.%04d.2025.08.21.12.30.37.979232.9936796%02d.IMA' "$n" "$n")"
done
printf '3\n0.8\n1.02\n0.98\n148\n\n' |
  "$program" --images "$series" --report "$work/report.html" >"$work/screen"
[ -f "$work/report.html" ] || { echo "one_series_report: no report written" >&2; exit 1; }
if [ -n "${KEEP_RENDERS:-}" ]; then
  mkdir -p "$KEEP_RENDERS"
  cp "$work/report.html" "$KEEP_RENDERS/"
fi
"$here/check_in_browser.sh" "$work/report.html" \
  "gradcal test writer synthetic 3T serial 4711 station MRC1, 3 T" \
  "this slice:" "Checked by" "Signature"
