#!/usr/bin/env bash
# The speed of receiving a whole study over the network on loopback: a
# generated study of FILES files (write_study, the tests' own writer) is sent
#   - by DCMTK's storescu in one association,
#   - shared out among SENDERS storescu side by side, and
#   - by an Orthanc PACS that holds it, over its REST API, in one
#     association (where Orthanc and curl are installed),
# to this program's node (--measure --receive, which reads and measures each
# image as it arrives) and to DCMTK's storescp as it comes (which writes each
# to disk and serves one association at a time). For each it prints the wall
# time of the send (from the first storescu started to the last one ended,
# or Orthanc's synchronous store) in ms, and the receiver's peak resident memory in KiB (GNU time's for the
# node, which ends by itself; storescp's own from /proc before it is
# stopped).
# Wall times vary with the machine's load, which is printed with them.
# Nothing is enforced but that every figure was measured and every send
# succeeded: the script fails naming any figure that is not a whole number.
# Usage: bench/reception.sh [build directory] [FILES] [SENDERS] [ROWS]
#   (defaults: build, 1000 files, 4 senders, 256 rows)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
file_count=${2:-1000}
senders=${3:-4}
rows=${4:-256}
program=$build/gradient_calibration
writer=$build/tests/write_study
work=$(mktemp -d)
receiver_pid=
orthanc_pid=
cleanup() {
  local pid
  for pid in "$receiver_pid" "$orthanc_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

[ -x "$program" ] || { echo "no program at $program: build it first" >&2; exit 1; }
[ -x "$writer" ] || { echo "no $writer: build with the tests, DCMTK and libpng" >&2; exit 1; }
for tool in storescu storescp echoscu; do
  command -v "$tool" >/dev/null || { echo "$tool (Debian's dcmtk) is needed" >&2; exit 1; }
done
gnu_time=/usr/bin/time
[ -x "$gnu_time" ] || { echo "GNU time (Debian's time) is needed" >&2; exit 1; }

# Stops the script unless $2 is a whole number; $1 names the figure.
number() {
  if ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "no figure for $1 (got \"$2\")" >&2
    exit 1
  fi
}

study=$work/study
mkdir "$study"
"$writer" "$study" "$file_count" "$rows"
files=()
while IFS= read -r -d '' file; do
  files+=("$file")
done < <(find "$study" -type f -print0 | sort -z)
[ "${#files[@]}" -eq "$file_count" ] ||
  { echo "$file_count files asked for, ${#files[@]} written" >&2; exit 1; }

# A port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for ((attempt = 0; attempt < 100; attempt++)); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  exit 1
}

# Waits up to 20 s until the node called $1 answers C-ECHO on port $2.
await_echo() {
  for ((attempt = 0; attempt < 100; attempt++)); do
    if echoscu -aec "$1" 127.0.0.1 "$2" >/dev/null 2>&1; then
      return
    fi
    sleep 0.2
  done
  echo "nothing answered C-ECHO on port $2" >&2
  exit 1
}

# Orthanc's REST API: curl with the path $1 and the arguments after it.
orthanc_rest() {
  curl --silent --show-error --fail --max-time 600 \
    "http://127.0.0.1:$orthanc_http$1" "${@:2}"
}

# Starts Orthanc on loopback with its storage in $work/orthanc and uploads
# the study to it.
start_orthanc() {
  local folder=$work/orthanc
  mkdir "$folder"
  orthanc_http=$(free_port)
  cat >"$folder/orthanc.json" <<CONFIGURATION
{
  "Name": "gradcal benchmark PACS",
  "StorageDirectory": "$folder/storage",
  "IndexDirectory": "$folder/index",
  "HttpPort": $orthanc_http,
  "DicomPort": $(free_port),
  "DicomAet": "ORTHANC",
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false,
  "Plugins": [],
  "DicomModalities": {},
  "DicomScuTimeout": 3600
}
CONFIGURATION
  Orthanc "$folder/orthanc.json" >"$folder/orthanc.log" 2>&1 </dev/null &
  orthanc_pid=$!
  for ((attempt = 0; attempt < 200; attempt++)); do
    orthanc_rest /system >/dev/null 2>&1 && break
    sleep 0.1
  done
  orthanc_rest /system >/dev/null ||
    { echo "Orthanc did not start:" >&2; tail -5 "$folder/orthanc.log" >&2; exit 1; }
  local file
  for file in "${files[@]}"; do
    orthanc_rest /instances -X POST --data-binary "@$file" >/dev/null
  done
}

# Sends the study to the node called $1 on port $2: by $3 storescu side by
# side, file i by sender i modulo $3, or, when $3 is "orthanc", by Orthanc
# in one association. Prints the wall time in ms. Every send must succeed.
send_study() {
  if [ "$3" = orthanc ]; then
    local start end
    orthanc_rest /modalities/receiver -X PUT \
      --data "{\"AET\": \"$1\", \"Host\": \"127.0.0.1\", \"Port\": $2}" >/dev/null
    start=$(date +%s%N)
    orthanc_rest /modalities/receiver/store -X POST \
      --data "{\"Resources\": $(orthanc_rest /instances), \"Synchronous\": true}" \
      >"$work/orthanc_send.log" 2>&1 ||
      { echo "Orthanc's send failed:" >&2; cat "$work/orthanc_send.log" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
    return
  fi
  local title=$1 port=$2 count=$3 pids=() start end s i
  start=$(date +%s%N)
  for ((s = 0; s < count; s++)); do
    local share=()
    for ((i = s; i < ${#files[@]}; i += count)); do
      share+=("${files[i]}")
    done
    # A long ACSE time-out: storescp serves one association at a time, and
    # the others wait for their association to be answered.
    storescu -ta 3600 -aec "$title" 127.0.0.1 "$port" "${share[@]}" \
      >"$work/sender_$s.log" 2>&1 &
    pids+=($!)
  done
  for ((s = 0; s < count; s++)); do
    wait "${pids[s]}" ||
      { echo "storescu $((s + 1)) of $count failed:" >&2; cat "$work/sender_$s.log" >&2; exit 1; }
  done
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# One receiving by this program's node from $1 senders: writes "WALL_MS
# PEAK_KIB" into $work/figures. The run must end by --idle with every image measured.
to_node() {
  local port
  port=$(free_port)
  "$gnu_time" -f '%M' -o "$work/node.rss" \
    "$program" --measure --receive "127.0.0.1:$port" --idle 2 \
    >"$work/node.out" 2>"$work/node.err" </dev/null &
  receiver_pid=$!
  await_echo GRADCAL "$port"
  local wall
  wall=$(send_study GRADCAL "$port" "$1")
  wait "$receiver_pid" ||
    { echo "the node failed:" >&2; tail -5 "$work/node.err" >&2; exit 1; }
  receiver_pid=
  echo "$wall $(tail -1 "$work/node.rss")" >"$work/figures"
}

# One receiving by storescp, writing into a folder of its own, from $1
# senders: writes "WALL_MS PEAK_KIB" into $work/figures, the peak from its
# /proc entry just before it is stopped, once the senders end.
to_storescp() {
  local port out=$work/storescp_out
  port=$(free_port)
  rm -rf "$out"
  mkdir "$out"
  storescp -od "$out" "$port" >"$work/storescp.log" 2>&1 </dev/null &
  receiver_pid=$!
  await_echo ANY-SCP "$port"
  local wall kept peak
  wall=$(send_study ANY-SCP "$port" "$1")
  peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$receiver_pid/status")
  kill -TERM "$receiver_pid" 2>/dev/null || true
  wait "$receiver_pid" 2>/dev/null || true
  receiver_pid=
  kept=$(find "$out" -type f | wc -l)
  [ "$kept" -eq "$file_count" ] ||
    { echo "storescp kept $kept of $file_count files" >&2; exit 1; }
  echo "$wall $peak" >"$work/figures"
}

echo "$file_count files of $rows x $rows sent on loopback, on $(nproc) cores;" \
  "load before: $(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '%-62s %10s %12s\n' "receiver, sender" "wall ms" "peak KiB"
ways=(1 "$senders")
if command -v Orthanc >/dev/null && command -v curl >/dev/null; then
  start_orthanc
  ways+=(orthanc)
fi
for count in "${ways[@]}"; do
  case $count in
    orthanc) from="from Orthanc" ;;
    1) from="from 1 storescu" ;;
    *) from="from $count storescu side by side" ;;
  esac
  to_node "$count"
  read -r node_wall node_rss <"$work/figures"
  number "the node's wall time $from" "$node_wall"
  number "the node's peak memory $from" "$node_rss"
  to_storescp "$count"
  read -r scp_wall scp_rss <"$work/figures"
  number "storescp's wall time $from" "$scp_wall"
  number "storescp's peak memory $from" "$scp_rss"
  printf '%-62s %10s %12s\n' "gradient_calibration --receive, $from" "$node_wall" "$node_rss"
  printf '%-62s %10s %12s\n' "storescp, $from" "$scp_wall" "$scp_rss"
done
echo "load after: $(cut -d ' ' -f 1-3 /proc/loadavg)"
