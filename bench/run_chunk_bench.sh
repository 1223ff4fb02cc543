#!/usr/bin/env bash
# Chunked updates of a large pack file against the whole-entry path, on a generated release (one
# pack file, by default 4 GiB, half incompressible and half text, and two small files) served by
# the local product host inside a network namespace of its own:
#   1. the release published with and without chunks: package size, publish time, `unzip -t`;
#   2. an update that changes 8 MiB of the pack in 64 places of 128 KiB (a quarter insertions, a
#      quarter deletions, half replacements): bytes fetched against the compressed size of the
#      changed chunks, the index and the directory; wall and CPU time against the whole-entry
#      update, on the namespace's loopback and on a line of 200 Mbit/s (a token bucket on it);
#   3. the repair of one damaged 4 KiB block: bytes fetched against the chunks that hold it.
# The whole-entry path is the same engine given the manifest without its chunk index.
#
#   bench/run_chunk_bench.sh [build-dir]        (default build/bench-chunk; run as root)
#   BENCH_MIB=4096 BENCH_RATE=200mbit BENCH_KEEP=1   pack size, line rate, keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench-chunk}
mib=${BENCH_MIB:-4096}
rate=${BENCH_RATE:-200mbit}

cmake --preset optimised -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_WARNINGS_AS_ERRORS=OFF \
  >/dev/null
cmake --build "$build" -j2 --target vm-update-bench vm-chunk-bench vm-publish vm-host >/dev/null
bench="$build/bench/vm-update-bench"
chunks="$build/bench/vm-chunk-bench"
tools="$build/tools"

work=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-chunk-bench-XXXXXX")
# Two sources, three packages (one not served), two installs at a time.
need=$((mib * 8 + 1024))
free=$(df -m --output=avail "$work" | tail -1)
if ((free < need)); then
  echo "needs about $need MiB free where $work lies, has $free; try a smaller BENCH_MIB" >&2
  rm -rf "$work"
  exit 1
fi
ns="vmchunk-$$"
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
inns() { ip netns exec "$ns" "$@"; }
mkdir -p "$work/tmp" "$work/site" "$work/base"
export TMPDIR="$work/tmp"

echo "Generating a $mib MiB pack and its patch..."
for v in 1 2; do mkdir -p "$work/v$v/data" "$work/v$v/bin"; done
"$chunks" pack --out "$work/v1/data/world.pak" --mib "$mib"
"$chunks" patch --in "$work/v1/data/world.pak" --out "$work/v2/data/world.pak"
for v in 1 2; do
  echo "game executable $v" >"$work/v$v/bin/vaelmoor"
  head -c 100000 "$work/v1/data/world.pak" | tail -c 50000 >"$work/v$v/data/strings.txt"
done

inns "$tools/vm-host" --root "$work/site" --cert-dir "$work/certs" --port-file "$work/ports" \
  >"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(sed -n 's/^http=//p' "$work/ports")"

wall="" cpu=""
timed() {  # runs the command, noting its wall and CPU seconds
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@"
  read -r wall user sys <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}
package="" index="" directory=""
publish() {  # source, version, out folder, options...
  local source=$1 version=$2 out=$3
  shift 3
  timed "$tools/vm-publish" game --source "$source" --version "$version" --base-url "$base" \
    --out "$out" "$@" >"$work/publish.out"
  package="$out/downloads/game/Vaelmoor-$version.zip"
  index="$out/downloads/game/Vaelmoor-$version.chunks"
  directory=$(sed -n 's/^package central directory \([0-9]*\) bytes$/\1/p' "$work/publish.out")
}

bytes="" requests=""
fetched() {  # bytes and requests of the release's files in the host's log since line $1
  tail -n +"$1" "$work/host.log" | awk -v size="$(stat -c %s "$package")" \
    -v chunks="$( [[ -f "$index" ]] && stat -c %s "$index" || echo 0)" '
    $3 ~ /\/downloads\/game\// {
      n++
      if ($5 ~ /^bytes=/) { split(substr($5, 7), r, "-"); b += (r[2] == "" ? size - 1 : r[2]) - r[1] + 1 }
      else if ($3 ~ /\.chunks$/) { b += chunks } else { b += size }
    }
    END { printf "%.0f %d\n", b, n }'
}
run() {  # update|repair, install folder, manifest name: one run, measured by the host's log
  local from
  from=$(($(wc -l <"$work/host.log") + 1))
  timed ip netns exec "$ns" "$bench" "$1" --manifest-url "$base/downloads/$3" --install-dir "$work/$2"
  sleep 0.2
  read -r bytes requests < <(fetched "$from")
}
row() { printf "%-40s %14s %9s %9s %9s\n" "$@"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "  met: $2"; else echo "  NOT MET: $2"; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# 1. The package with and without chunks.
publish "$work/v1" 1.0.0 "$work/plain" --chunk-threshold none
plain_size=$(stat -c %s "$package") plain_wall=$wall
publish "$work/v1" 1.0.0 "$work/site"
chunked_size=$(stat -c %s "$package") chunked_wall=$wall
rm -rf "$work/plain"
unzip_ok=no
unzip -tq "$package" >/dev/null && unzip_ok=yes
echo
echo "Release: data/world.pak $mib MiB (half noise, half text) and two small files"
echo "package: $chunked_size bytes chunked, $plain_size bytes without ($(ratio "$chunked_size" "$plain_size")x);" \
  "vm-publish $chunked_wall s chunked, $plain_wall s without ($(ratio "$chunked_wall" "$plain_wall")x);" \
  "unzip -t: $unzip_ok"
verdict "$chunked_size <= 1.01 * $plain_size" "package size $(ratio "$chunked_size" "$plain_size") x <= 1.01 x"
verdict "$chunked_wall <= 1.3 * $plain_wall" "vm-publish time $(ratio "$chunked_wall" "$plain_wall") x <= 1.3 x"
verdict "\"$unzip_ok\" == \"yes\"" "unzip -t passes"

echo "Installing the first release..."
run update base version.json
publish "$work/v2" 1.1.0 "$work/site"
jq 'del(.chunk_index_url, .chunk_index_size_bytes, .chunk_index_sha256)' \
  "$work/site/downloads/version.json" >"$work/site/downloads/version-whole.json"
index_size=$(stat -c %s "$index")
read -r changed changed_count < <("$chunks" changed --old "$work/v1/data/world.pak" --index "$index" \
  --name data/world.pak)
tail_bytes=$((22 + 65535 + 20 + 56))
echo "update 1.0.0 -> 1.1.0: $changed_count chunks changed, $changed compressed bytes; index" \
  "$index_size bytes; central directory $directory bytes (read with the package's last $tail_bytes)"
echo
row "" "bytes fetched" requests "wall (s)" "CPU (s)"

# 2. The update, each run from its own copy of the first release.
declare -A result_wall result_cpu result_bytes
update_run() {  # label, manifest
  rm -rf "$work/run"
  cp -a --reflink=auto "$work/base" "$work/run"
  run update run "$2"
  cmp -s "$work/run/data/world.pak" "$work/v2/data/world.pak" || { echo "$1: wrong pack installed" >&2; exit 1; }
  row "$1" "$bytes" "$requests" "$wall" "$cpu"
  result_wall[$1]=$wall result_cpu[$1]=$cpu result_bytes[$1]=$bytes
}
update_run "update, loopback: chunks" version.json
update_run "update, loopback: whole entry" version-whole.json
inns tc qdisc add dev lo root tbf rate "$rate" burst 256kb latency 50ms
update_run "update, $rate line: chunks" version.json
update_run "update, $rate line: whole entry" version-whole.json
inns tc qdisc del dev lo root

# 3. The repair of one damaged block, in the middle of the pack.
offset=$((mib * 512 * 1024 + 12345))
"$chunks" damage --file "$work/run/data/world.pak" --offset "$offset"
read -r held held_count < <("$chunks" touching --index "$index" --name data/world.pak \
  --offset "$offset" --length 4096)
run repair run version.json
cmp -s "$work/run/data/world.pak" "$work/v2/data/world.pak" || { echo "repair: wrong pack" >&2; exit 1; }
row "repair of a 4 KiB block: chunks" "$bytes" "$requests" "$wall" "$cpu"
repair_bytes=$bytes
echo
chunked=${result_bytes["update, loopback: chunks"]}
goal=$((changed + index_size + tail_bytes))
verdict "$chunked <= 1.25 * $goal" "update fetched $chunked <= 1.25 x ($changed + $index_size + $tail_bytes) = $(awk -v g="$goal" 'BEGIN { printf "%d", 1.25 * g }')"
verdict "$chunked <= 16 * 1048576" "update fetched $chunked <= 16 MiB"
line_ratio=$(ratio "${result_wall["update, $rate line: chunks"]}" "${result_wall["update, $rate line: whole entry"]}")
verdict "$line_ratio <= 0.2" "update time on the $rate line $line_ratio x the whole entry's <= 0.2 x"
cpu_ratio=$(ratio "${result_cpu["update, loopback: chunks"]}" "${result_cpu["update, loopback: whole entry"]}")
verdict "$cpu_ratio <= 1.5" "update CPU on loopback $cpu_ratio x the whole entry's <= 1.5 x"
# Two chunks: the one or two that hold the block (one and its like when it lies in one).
two=$((held_count == 1 ? 2 * held : held))
verdict "$repair_bytes <= $two + $index_size + $tail_bytes" \
  "repair fetched $repair_bytes <= 2 chunks ($two; the block lies in $held_count) + $index_size + $tail_bytes"
