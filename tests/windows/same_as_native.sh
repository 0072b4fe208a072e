#!/usr/bin/env bash
# The Windows program's outputs beside the native program's, for the same
# files:
#   same_as_native.sh WINE PROGRAM_EXE WRITE_ACR_SCANS_EXE NATIVE_PROGRAM WORK_DIR
# WINEPREFIX and the rest of wine's environment come from the caller. The
# synthetic scanner's scans are written under wine, with a file beside them
# that is no image; then both programs are run in WORK_DIR on the same
# command lines, the Windows program given its names with Windows'
# separator ("scans\axial"). Its printout, JSON, notes, dialogue, report and
# exit status must be the native program's byte for byte, once its CR LF is
# read as LF and the report's date of the run is set aside. Prints "all
# cases passed" at the end, and each difference with its case.
set -uo pipefail
wine=$1 program=$2 write_scans=$3 native=$4 work=$5

failures=0
fail() {
  echo "FAILED ($case): $*"
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work/scans"
cd "$work" || exit 1
if ! "$wine" "$write_scans" scans >/dev/null 2>write.err; then
  cat write.err
  echo "FAILED: the synthetic scans could not be written"
  exit 1
fi
echo "exported on Monday" >scans/notes.txt

# The report's date and time of the run, which differ between two runs.
without_date() {
  sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}/DATE/g' "$1"
}

# Runs both programs with INPUT as standard input: the native one with the
# arguments given, the Windows one with each '/' of them a '\'. Compares
# their standard output, standard error and exit status, and with REPORT
# set, the reports they wrote (to report.html, each in turn).
compare() {
  local input=$1 native_status windows_status
  shift
  rm -f report.html native.html windows.html
  printf '%b' "$input" | "$native" "$@" ${report:+--report report.html} \
    >native.out 2>native.err
  native_status=$?
  [ -f report.html ] && mv report.html native.html
  local windows_arguments=()
  local argument
  for argument in "$@"; do
    windows_arguments+=("${argument//\//\\}")
  done
  printf '%b' "$input" | "$wine" "$program" "${windows_arguments[@]}" \
    ${report:+--report report.html} >windows.out 2>windows.err
  windows_status=$?
  [ -f report.html ] && mv report.html windows.html
  if [ "$native_status" != "$windows_status" ]; then
    fail "exit status $windows_status, natively $native_status"
  fi
  local stream
  for stream in out err; do
    tr -d '\r' <windows.$stream >windows.$stream.lf
    if ! cmp -s windows.$stream.lf native.$stream; then
      fail "standard $stream differs:"
      diff native.$stream windows.$stream.lf | head -n 20
    fi
    # Every line break on Windows is CR LF.
    if [ "$(tr -cd '\n' <windows.$stream | wc -c)" != \
      "$(grep -c $'\r$' windows.$stream)" ]; then
      fail "a line break of standard $stream without its CR"
    fi
  done
  if [ -n "${report-}" ]; then
    if [ ! -s native.html ] || [ ! -s windows.html ]; then
      fail "no report"
    elif ! cmp -s <(without_date windows.html) <(without_date native.html); then
      fail "the reports differ:"
      diff <(without_date native.html) <(without_date windows.html) | head -n 20
    fi
  fi
}

report=
case="the printout of a folder"
compare "" --measure scans
case="the JSON of a folder"
compare "" --measure --json scans
case="a file named"
compare "" --measure scans/axial/slice_005.dcm
case="a file that is not there"
compare "" --measure scans/axial/no_such_scan.dcm
case="the dialogue with measured sizes"
compare '3\n0.8\n1.02\n0.98\n\n' --images scans
case="a report"
report=yes
compare "" --measure scans
report=

if [ "$failures" -eq 0 ]; then
  echo "all cases passed"
fi
