#!/usr/bin/env bash
# Checks the README's sample printouts against the program: every fenced
# block whose first line is "$ gradient_calibration ARGUMENTS" is run, with
# the synthetic scans that the README names written first, and what the
# program writes (standard error, then standard output) must be the rest of
# the block, line for line.
# Usage: readme_samples.sh PROGRAM WRITE_ACR_SCANS README
set -euo pipefail

program=$(realpath "$1")
write_acr_scans=$(realpath "$2")
readme=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The scans as the README makes them: two synthetic scanners' studies, the
# second's date removed as an anonymiser leaves it.
mkdir -p scans/acr-3t scans/acr-1.5t
"$write_acr_scans" scans/acr-3t
"$write_acr_scans" scans/acr-1.5t 1.004 0.996 1.010 \
  1.2.826.0.1.3680043.9.7433.2.7 00010101

# Splits the README's samples into sample_N.command and sample_N.expected.
awk -v dir="$work" '
  /^```/ {
    if (in_block) { in_block = 0; sample = "" }
    else { in_block = 1; first = 1 }
    next
  }
  in_block && first {
    first = 0
    if ($0 ~ /^\$ gradient_calibration( |$)/) {
      ++count
      sample = dir "/sample_" count
      print substr($0, 3) > (sample ".command")
      printf "" > (sample ".expected")
    }
    next
  }
  in_block && sample != "" { print >> (sample ".expected") }
  END { print count + 0 > (dir "/count") }
' "$readme"

count=$(cat count)
if [ "$count" -eq 0 ]; then
  echo "FAILED: no sample printout found in $readme" >&2
  exit 1
fi
failed=0
for ((i = 1; i <= count; ++i)); do
  command=$(cat "sample_$i.command")
  # The arguments as the shell splits them; the program in place of its
  # name.
  read -r -a words <<<"$command"
  set +e
  "$program" "${words[@]:1}" >"sample_$i.out" 2>"sample_$i.err" </dev/null
  set -e
  cat "sample_$i.err" "sample_$i.out" >"sample_$i.actual"
  if ! diff -u "sample_$i.expected" "sample_$i.actual" >"sample_$i.diff"; then
    echo "FAILED: the README's sample \"$command\" is not what the program" \
      "prints (- README, + program):" >&2
    cat "sample_$i.diff" >&2
    failed=1
  else
    echo "ok: $command"
  fi
done
exit "$failed"
