#!/usr/bin/env bash
# The Windows program's DICOM node under wine, with DCMTK's storescu on the
# Linux side as its peer over loopback:
#   receive_under_wine.sh WINE PROGRAM_EXE WRITE_ACR_SCANS_EXE STORESCU WORK_DIR
#                         [ORTHANC CURL]
# WINEPREFIX and the rest of wine's environment come from the caller. The
# synthetic scanner's axial series is written under wine, measured from its
# files, then sent to the node; each case checks what the node printed and
# its exit status. With ORTHANC and CURL, an Orthanc on this machine sends
# the series too, driven over its REST interface. Prints "all cases passed"
# at the end, and each failure with its case.
set -uo pipefail
wine=$1 program=$2 write_scans=$3 storescu=$4 work=$5
orthanc=${6-} curl=${7-}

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
files=(scans/axial/*.dcm)
if [ "${#files[@]}" -lt 3 ]; then
  echo "FAILED: the synthetic scanner wrote no axial series"
  exit 1
fi

# The sizes as measured from the files: from "Measured phantom sizes:" to the
# end of the printout, with Windows' line ends.
measured_sizes() { sed -n '/^Measured phantom sizes:/,$p' "$1" | tr -d '\r'; }
"$wine" "$program" --measure scans/axial >files.out 2>files.err
measured_sizes files.out >files.sizes
if ! grep -q '^  X/0: [0-9.]* mm' files.sizes; then
  cat files.out files.err
  echo "FAILED: the files themselves gave no sizes"
  exit 1
fi

# Starts the node in the background on a free port, waiting `wait` seconds
# for the first image, on the address `address` (127.0.0.1:, or empty for
# all of the machine's), with the further options given, writing node.out
# and node.err; sets `node` (its process) and `port`. Returns 1 when no
# port could be listened on within a minute.
start_node() {
  local wait=$1 address=${2-127.0.0.1:} attempt
  shift
  [ "$#" -gt 0 ] && shift
  for attempt in 1 2 3 4 5; do
    port=$((20000 + (RANDOM % 20000)))
    "$wine" "$program" --measure --receive "$address$port" --idle 3 \
      --wait "$wait" "$@" >node.out 2>node.err &
    node=$!
    local waited
    for waited in $(seq 1 600); do
      if grep -q "listening on port $port" node.err; then
        return 0
      fi
      if ! kill -0 "$node" 2>/dev/null; then
        break
      fi
      sleep 0.1
    done
    wait "$node" 2>/dev/null
    grep -q "already in use" node.err || break
  done
  cat node.err
  return 1
}

# Waits for the node to end, at most two minutes; sets `status`.
await_node() {
  local waited
  for waited in $(seq 1 1200); do
    kill -0 "$node" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$node" 2>/dev/null; then
    kill "$node"
    fail "the node did not end"
  fi
  wait "$node"
  status=$?
}

expect_note() {
  grep -qF "note: $1" node.err || fail "no note \"$1\" in: $(cat node.err)"
}

expect_sizes() {
  measured_sizes node.out >node.sizes
  cmp -s files.sizes node.sizes ||
    fail "the sizes differ from the files': $(diff files.sizes node.sizes)"
}

# Sends `files` to the node with storescu, calling `title`; more storescu
# options after the title. Returns storescu's status.
send() {
  local title=$1
  shift
  "$storescu" -aec "$title" "$@" 127.0.0.1 "$port" "${files[@]}" \
    >>storescu.log 2>&1
}

# The series received from storescu gives the sizes of its files, and the
# note on listening names the port and Windows' firewall. With --keep, every
# object sent is kept whole under its SOP Instance UID, nothing else is left
# in the folder, and the kept files measure as the originals.
case="one series from storescu"
if start_node 60 127.0.0.1: --keep kept; then
  send GRADCAL || fail "storescu failed: $(cat storescu.log)"
  await_node
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat node.err)"
  expect_sizes
  expect_note "listening on port $port: if the console cannot connect, Windows' firewall may need this port opened"
  expect_note "receiving from STORESCU at 127.0.0.1"
  kept=$(find kept -type f -name '*.dcm' | wc -l)
  [ "$kept" -eq "${#files[@]}" ] ||
    fail "$kept files kept of ${#files[@]}: $(ls -a kept)"
  leftovers=$(find kept -mindepth 1 ! -name '*.dcm' | head -3)
  [ -z "$leftovers" ] || fail "left in the kept folder: $leftovers"
  "$wine" "$program" --measure kept >node.out 2>node.err
  expect_sizes
else
  fail "the node did not start listening"
fi

# The series stored in an Orthanc on this machine and sent by it to the node,
# as a PACS forwards a study: the sizes of the files. Orthanc listens on
# loopback ports of its own and is driven over its REST interface.
case="one series from Orthanc"
if [ -n "$orthanc" ] && [ -n "$curl" ]; then
  mkdir -p orthanc
  rest() { "$curl" --silent --show-error --fail --max-time 120 "http://127.0.0.1:$http$@"; }
  # Orthanc on free ports: another try on others when its own are taken.
  pacs="" answering=""
  for attempt in 1 2 3 4 5; do
    http=$((40000 + (RANDOM % 10000)))
    dicom=$((50000 + (RANDOM % 10000)))
    rm -rf orthanc/storage orthanc/index
    cat >orthanc/orthanc.json <<CONFIG
{
  "Name": "gradcal wine test PACS",
  "StorageDirectory": "$work/orthanc/storage",
  "IndexDirectory": "$work/orthanc/index",
  "HttpPort": $http,
  "DicomPort": $dicom,
  "DicomAet": "ORTHANC",
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false,
  "Plugins": [],
  "DicomModalities": {},
  "DicomScuTimeout": 30
}
CONFIG
    "$orthanc" orthanc/orthanc.json >orthanc/orthanc.log 2>&1 &
    pacs=$!
    for waited in $(seq 1 200); do
      if rest /system >/dev/null 2>&1; then
        answering=yes
        break
      fi
      kill -0 "$pacs" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$answering" ] && break
    kill "$pacs" 2>/dev/null
    wait "$pacs" 2>/dev/null
  done
  if [ -z "$answering" ]; then
    fail "Orthanc did not start: $(tail -3 orthanc/orthanc.log)"
    files_for_orthanc=()
  else
    files_for_orthanc=("${files[@]}")
  fi
  uploaded=0
  for f in "${files_for_orthanc[@]}"; do
    rest /instances -X POST --data-binary "@$f" >/dev/null && uploaded=$((uploaded + 1))
  done
  [ "$uploaded" -eq "${#files[@]}" ] ||
    fail "Orthanc took $uploaded of ${#files[@]} files: $(tail -5 orthanc/orthanc.log)"
  if [ -n "$answering" ] && start_node 60; then
    rest /modalities/gradcal -X PUT --data \
      "{\"AET\": \"GRADCAL\", \"Host\": \"127.0.0.1\", \"Port\": $port}" >/dev/null ||
      fail "the node could not be added to Orthanc"
    instances=$(rest /instances)
    rest /modalities/gradcal/store -X POST --data \
      "{\"Resources\": $instances, \"Synchronous\": true}" >orthanc/store.out 2>&1 ||
      fail "Orthanc's send failed: $(cat orthanc/store.out)"
    await_node
    [ "$status" -eq 0 ] || fail "exit status $status: $(cat node.err)"
    expect_sizes
    expect_note "receiving from ORTHANC at 127.0.0.1"
  elif [ -n "$answering" ]; then
    fail "the node did not start listening"
  fi
  kill "$pacs" 2>/dev/null
  wait "$pacs" 2>/dev/null
else
  echo "skipped ($case): Orthanc or curl not found"
fi

# Peers that break the rules before or while sending: bytes that are no
# association request, a request cut off and the connection closed, a peer
# calling another title, and one that aborts its association after sending.
# Each is noted or ends its association, and the run still ends at --idle
# with the images of the last one measured. The node listens on all
# addresses, the loopback among them.
case="rejected and aborted peers"
if start_node 60 ""; then
  exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GARBAGE' >&3
  exec 3>&-
  # An association request that declares 200 bytes and brings 4.
  exec 3<>"/dev/tcp/127.0.0.1/$port" &&
    printf '\001\000\000\000\000\310\000\001\000\000' >&3
  exec 3>&-
  send OTHER && fail "storescu was not rejected"
  send GRADCAL --abort || fail "storescu failed: $(cat storescu.log)"
  await_node
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat node.err)"
  expect_sizes
  # The cut request is noted with the bytes when wine reports the hang-up
  # at once (the two then counted in one note), and otherwise cut without a
  # note when receiving ends; either way the bytes' note names their type.
  grep -qF "a connection from 127.0.0.1 was closed: its first PDU is of type 71, not an association request" node.err ||
    fail "no note on the bytes: $(cat node.err)"
  expect_note "STORESCU at 127.0.0.1 was rejected: it called the title \"OTHER\", and this node is \"GRADCAL\""
else
  fail "the node did not start listening"
fi

# Nothing sent: --wait passes, exit status 1, saying so.
case="nothing arrives"
if start_node 2; then
  await_node
  [ "$status" -eq 1 ] || fail "exit status $status, 1 expected"
  grep -q "no image arrived within 2 s (--wait)" node.err ||
    fail "no message on --wait: $(cat node.err)"
else
  fail "the node did not start listening"
fi

# Ctrl-C while waiting (wine hands SIGINT to the program as Ctrl-C): exit
# status 1 at once, saying so, and the port closed.
case="Ctrl-C while waiting"
if start_node 60; then
  kill -INT "$node"
  await_node
  [ "$status" -eq 1 ] || fail "exit status $status, 1 expected"
  grep -q "interrupted while receiving" node.err ||
    fail "no message on Ctrl-C: $(cat node.err)"
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port still takes connections"
  fi
else
  fail "the node did not start listening"
fi

# An IPv6 address is refused before listening: the network layer under the
# node takes IPv4 peers only on Windows.
case="an IPv6 address"
"$wine" "$program" --measure --receive "[::1]:11112" >node.out 2>node.err
status=$?
[ "$status" -eq 1 ] || fail "exit status $status, 1 expected"
grep -q "cannot listen on ::1 port 11112: this Windows program receives over IPv4 only" node.err ||
  fail "no message on IPv6: $(cat node.err)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all cases passed"
