#!/usr/bin/env bash
# Makes the report of a calibration with a history, one earlier calibration
# of the same synthetic scanner recorded first, and checks it in the
# browser: the page must show the section of earlier calibrations, the
# earlier run's new values and the plots' titles.
#
#   history_report.sh PROGRAM WRITE_ACR_SCANS
#
# The environment of check_in_browser.sh applies (PNG_REGION_CHECK,
# KEEP_RENDERS); KEEP_RENDERS also keeps the report itself.
set -euo pipefail

[ "$#" -eq 2 ] || { echo "usage: history_report.sh PROGRAM WRITE_ACR_SCANS" >&2; exit 2; }
program=$1
write_acr_scans=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/scans"
"$write_acr_scans" "$work/scans"
# The earlier calibration: its new values are what the report must show.
printf '3\n0.8\n1.02\n0.98\n\n' |
  "$program" --images "$work/scans" --history "$work/history.db" >"$work/first"
texts=()
while IFS= read -r value; do
  texts+=("$value")
done < <(sed -n -e 's/^  grdunt = \([0-9.]*\)$/\1/p' \
  -e 's/^  grnorm\[[02]\] = \([0-9.]*\)$/\1/p' "$work/first")
if [ "${#texts[@]}" -ne 3 ]; then
  cat "$work/first" >&2
  echo "history_report: expected 3 new values on the first screen, found ${#texts[@]}" >&2
  exit 1
fi
printf '3\n0.8\n1.02\n0.98\n\n' |
  "$program" --images "$work/scans" --history "$work/history.db" \
    --report "$work/report.html" >/dev/null 2>&1
[ -f "$work/report.html" ] || { echo "history_report: no report written" >&2; exit 1; }
if [ -n "${KEEP_RENDERS:-}" ]; then
  mkdir -p "$KEEP_RENDERS"
  cp "$work/report.html" "$KEEP_RENDERS/"
fi
"$here/check_in_browser.sh" "$work/report.html" \
  "Earlier calibrations of this scanner" "grdunt over time" \
  "grnorm[2] over time" "Deviation of each channel" "${texts[@]}"
