#!/usr/bin/env bash
# Checks a report in a real browser: renders it headless with Chromium to PNG
# and to PDF and fails, saying which check failed, unless
#   - the file is well-formed XML (xmllint, without a warning), holds no
#     script and refers to nothing outside itself;
#   - the page loads with no console message (the page has no script, so
#     any message is an error: a blocked script or load, a parse error);
#   - the printed text holds each TEXT given;
#   - the screenshot shows an image inside the first picture's frame, not a
#     blank area;
#   - printed, each page that begins a series holds its picture too, and
#     with PAGES=N in the environment the print has N pages.
#
#   check_in_browser.sh REPORT.html TEXT...
#
# Needs chromium, xmllint (libxml2-utils) and pdftotext (poppler-utils), and
# the picture checker built with the tests: PNG_REGION_CHECK names it, else
# build/tests/png_region_check under the source tree is used. KEEP_RENDERS=DIR
# keeps the screenshot, the PDF and the logs in DIR.
set -euo pipefail

fail() {
  echo "check_in_browser: FAILED: $*" >&2
  exit 1
}

[ "$#" -ge 1 ] || fail "usage: check_in_browser.sh REPORT.html TEXT..."
report=$1
shift
[ -f "$report" ] || fail "no report file $report"
report=$(cd "$(dirname "$report")" && pwd)/$(basename "$report")

here=$(cd "$(dirname "$0")" && pwd)
checker=${PNG_REGION_CHECK:-$here/../../../build/tests/png_region_check}
# The colour of the picture's frame in the page's style.
frame_colour=1f4e9c

for tool in chromium xmllint pdftotext pdfinfo; do
  command -v "$tool" >/dev/null ||
    fail "$tool is not installed (Debian packages: chromium, libxml2-utils, poppler-utils)"
done
[ -x "$checker" ] || fail "picture checker $checker not built (set PNG_REGION_CHECK)"

work=$(mktemp -d)
cleanup() {
  if [ -n "${KEEP_RENDERS:-}" ]; then
    mkdir -p "$KEEP_RENDERS"
    cp "$work"/page.* "$work"/*.log "$KEEP_RENDERS"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The file itself.
if ! xmllint --noout "$report" 2>"$work/xmllint.log" ||
  [ -s "$work/xmllint.log" ]; then
  cat "$work/xmllint.log" >&2
  fail "the report is not well-formed XML (xmllint above)"
fi
if grep -qi '<script' "$report"; then
  fail "the report holds a script"
fi
outside=$(grep -oiE '(src|href)="[^"]*"' "$report" |
  grep -viE '^(src|href)="(data:|#)' | head -n 3 || true)
[ -z "$outside" ] || fail "the report refers to something outside itself: $outside"

# 2. Rendering. The sandbox cannot start as root (CI runs as root); a user
# keeps it.
flags=(--headless --disable-gpu --disable-quic --no-first-run
  --disable-background-networking --disable-component-update --disable-sync
  --hide-scrollbars --enable-logging=stderr --v=0)
if [ "$(id -u)" -eq 0 ]; then
  flags+=(--no-sandbox)
fi
render() {
  local name=$1
  shift
  mkdir "$work/profile-$name"
  timeout 120 chromium "${flags[@]}" --user-data-dir="$work/profile-$name" \
    "$@" "file://$report" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "chromium could not render the $name"; }
}
render screenshot --window-size=1000,3000 --screenshot="$work/page.png"
render pdf --no-pdf-header-footer --print-to-pdf="$work/page.pdf"
[ -s "$work/page.png" ] || fail "chromium wrote no screenshot"
[ -s "$work/page.pdf" ] || fail "chromium wrote no PDF"

# 3. The console.
if grep -hE ':CONSOLE[:(]' "$work/screenshot.log" "$work/pdf.log" \
  >"$work/console.txt"; then
  cat "$work/console.txt" >&2
  fail "the page logged to the console (above)"
fi

# 4. The text as printed, with its white space made single spaces so that a
# TEXT of several words matches across line breaks.
pdftotext -enc UTF-8 "$work/page.pdf" "$work/page.txt" ||
  fail "pdftotext could not read the PDF"
tr -s '[:space:]' ' ' <"$work/page.txt" >"$work/page.flat"
missing=()
for text in "$@"; do
  flat=$(printf '%s' "$text" | tr -s '[:space:]' ' ')
  grep -qF -- "$flat" "$work/page.flat" || missing+=("$text")
done
[ "${#missing[@]}" -eq 0 ] ||
  fail "the printed page lacks: $(printf '"%s" ' "${missing[@]}")"

# 5. The picture.
"$checker" "$work/page.png" "$frame_colour" ||
  fail "the picture is missing or blank in the screenshot"

# 6. The print. A series' facts ("N of M slices used") and its picture's
# caption ("grey window", or "No picture") share a page.
pages=$(pdfinfo "$work/page.pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
[ -n "$pages" ] || fail "pdfinfo could not read the PDF"
for ((page = 1; page <= pages; page++)); do
  pdftotext -enc UTF-8 -f "$page" -l "$page" "$work/page.pdf" - |
    tr -s '[:space:]' ' ' >"$work/page-$page.flat"
  facts=$({ grep -o 'slices used' "$work/page-$page.flat" || true; } | wc -l)
  pictures=$({ grep -oE 'grey window|No picture' "$work/page-$page.flat" ||
    true; } | wc -l)
  [ "$facts" -le "$pictures" ] ||
    fail "printed page $page holds a series' heading without its picture"
done
if [ -n "${PAGES:-}" ] && [ "$pages" != "$PAGES" ]; then
  fail "the printed report has $pages pages, $PAGES expected"
fi
echo "check_in_browser: $report passed: no console message, $# texts found," \
  "picture shown, $pages PDF pages"
