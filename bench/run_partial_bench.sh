#!/usr/bin/env bash
# Partial updates against the whole-package path, on a generated release (about 1 GiB in 320
# deflated files, the first one 10 MiB) served by the local product host on loopback. The host's
# request log gives the bytes and requests of each run; both paths run in the same build and the
# same run, each on its own copy of the install:
#   1. an update in which 3 files changed,
#   2. the repair of one damaged 10 MiB file,
#   3. an update in which every file changed.
# The whole-package path is the same engine given a manifest without `package_size_bytes`, which
# it needs for range reads.
#
#   bench/run_partial_bench.sh [build-dir]        (default build/bench-partial)
#   BENCH_MIB=1024 BENCH_FILES=320 BENCH_KEEP=1   size, file count, keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench-partial}
mib=${BENCH_MIB:-1024}
files=${BENCH_FILES:-320}

# GCC 12 at -O2 warns of a null dereference inside libstdc++'s stream iterators; a benchmark
# build need not stop for it.
cmake --preset optimised -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_WARNINGS_AS_ERRORS=OFF \
  >/dev/null
cmake --build "$build" -j2 --target vm-update-bench vm-publish vm-host
bench="$build/bench/vm-update-bench"
tools="$build/tools"

work=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-bench-XXXXXX")
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/site" "$work/partial"
export TMPDIR="$work/tmp"

echo "Generating $files files, $mib MiB in all..."
"$bench" generate --out "$work/source" --files "$files" --mib "$mib" --first-mib 10

"$tools/vm-host" --root "$work/site" --cert-dir "$work/certs" --port-file "$work/ports" \
  >"$work/host.log" &
host_pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.1; done
port=$(sed -n 's/^http=//p' "$work/ports")
base="http://127.0.0.1:$port"

package="" directory=""
publish() {  # version: publishes the source tree, and beside its manifest one without the size
  "$tools/vm-publish" game --source "$work/source" --version "$1" --base-url "$base" \
    --out "$work/site" >"$work/publish.out"
  package="$work/site/downloads/game/Vaelmoor-$1.zip"
  directory=$(sed -n 's/^package central directory \([0-9]*\) bytes$/\1/p' "$work/publish.out")
  jq 'del(.package_size_bytes)' "$work/site/downloads/version.json" \
    >"$work/site/downloads/version-whole.json"
}

bytes="" requests="" wall=""
# The bytes are those asked for: exact for the partial path's closed ranges; for a whole package
# over several connections an upper bound, since a connection whose stretch was split for another
# stops before the end it asked for.
run() {  # update|repair, install folder, manifest name: one run, measured by the host's log
  local from
  from=$(($(wc -l <"$work/host.log") + 1))
  local start end
  start=$(date +%s.%N)
  "$bench" "$1" --manifest-url "$base/downloads/$3" --install-dir "$work/$2"
  end=$(date +%s.%N)
  sleep 0.2
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  read -r bytes requests < <(tail -n +"$from" "$work/host.log" | awk -v size="$(stat -c %s "$package")" '
    $3 ~ /\/downloads\/game\// {
      n++
      if ($5 ~ /^bytes=/) { split(substr($5, 7), r, "-"); b += (r[2] == "" ? size - 1 : r[2]) - r[1] + 1 } else { b += size }
    }
    END { printf "%.0f %d\n", b, n }')
}

row() { printf "%-34s %14s %9s %9s\n" "$@"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "  met: $2"; else echo "  NOT MET: $2"; fi; }

publish 1.0.0
echo "Installing the first release..."
run update partial version.json
cp -a "$work/partial" "$work/whole"
echo
echo "Release: $files files, $mib MiB; package $(stat -c %s "$package") bytes, central directory $directory bytes"
row "" "bytes fetched" requests "wall (s)"

# 1. Three files changed.
names=()
for i in 5 $((files / 2)) $((files - 20)); do
  name=$(printf "data/pack%02d/asset%04d.pak" $((i % 16)) "$i")
  "$bench" rewrite --file "$work/source/$name" --seed $((i + 7))
  names+=("$name")
done
publish 1.1.0
read -r compressed _ < <("$bench" entries --package "$package" --names "$(IFS=,; echo "${names[*]}")")
run update partial version.json
partial_bytes=$bytes partial_requests=$requests
row "3 of $files changed: partial" "$bytes" "$requests" "$wall"
run update whole version-whole.json
row "3 of $files changed: whole package" "$bytes" "$requests" "$wall"
verdict "$partial_bytes <= 1.05 * $compressed + $directory + 65536" \
  "$partial_bytes <= 1.05 x $compressed + $directory + 65536"
verdict "$partial_requests <= 8" "$partial_requests requests <= 8"

# 2. One damaged 10 MiB file.
damaged="data/pack00/asset0000.pak"
for install in partial whole; do
  dd if=/dev/urandom of="$work/$install/$damaged" bs=4096 count=16 seek=100 conv=notrunc status=none
done
read -r compressed _ < <("$bench" entries --package "$package" --names "$damaged")
run repair partial version.json
partial_bytes=$bytes
row "repair of 10 MiB file: partial" "$bytes" "$requests" "$wall"
run repair whole version-whole.json
row "repair of 10 MiB file: whole" "$bytes" "$requests" "$wall"
verdict "$partial_bytes <= $compressed + $directory + 65536" \
  "$partial_bytes <= $compressed + $directory + 65536"

# 3. Every file changed.
rm -rf "$work/source"
"$bench" generate --out "$work/source" --files "$files" --mib "$mib" --first-mib 10 --seed 99
publish 1.2.0
# Both paths now take a few seconds, and the first update after publishing is slower whichever
# path it takes (by up to a second here): an update of a spare copy goes first, unmeasured. Then
# each path runs twice, in the order partial, whole, whole, partial, each from its own copy of the
# install and after a sync, and the sums are compared.
cp -a "$work/partial" "$work/partial-2"
cp -a "$work/whole" "$work/whole-2"
cp -a "$work/whole" "$work/warm-up"
sync
run update warm-up version-whole.json
rm -rf "$work/warm-up"
partial_sum=0 whole_sum=0
for turn in partial whole whole-2 partial-2; do
  sync
  case $turn in
    partial*) run update "$turn" version.json
              partial_sum=$(awk -v a="$partial_sum" -v b="$wall" 'BEGIN { print a + b }')
              row "all changed: partial path" "$bytes" "$requests" "$wall" ;;
    whole*) run update "$turn" version-whole.json
            whole_sum=$(awk -v a="$whole_sum" -v b="$wall" 'BEGIN { print a + b }')
            row "all changed: whole package" "$bytes" "$requests" "$wall" ;;
  esac
done
verdict "$partial_sum <= 1.05 * $whole_sum" "$partial_sum s <= 1.05 x $whole_sum s (two runs each)"
rm -rf "$work/partial-2" "$work/whole-2"

diff -r --exclude=.vmindex "$work/partial" "$work/whole" >/dev/null ||
  { echo "the two installs differ" >&2; exit 1; }
