#!/usr/bin/env bash
# Makes doc/report.png, the picture of a report that the README shows: the
# closed loop's synthetic scans are measured with --images, and the report's
# first page and a half are rendered by headless Chromium at 0.6 scale.
# Usage: doc/make_report_picture.sh [build directory]   (default: build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Relative paths, so that the page shows short file names.
cd "$work"
mkdir scans
"$build/tests/write_acr_scans" scans
printf '3\n0.8\n1.02\n0.98\n\n' |
  "$build/gradient_calibration" --images scans --report report.html >/dev/null
flags=(--headless --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --user-data-dir="$work/profile" --hide-scrollbars)
# Chromium refuses to start as root without this, which turns its own
# protection off; it is given only then.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
chromium "${flags[@]}" --window-size=1000,2350 --force-device-scale-factor=0.6 \
  --screenshot="$here/report.png" "file://$work/report.html" 2>/dev/null
echo "wrote $here/report.png"
