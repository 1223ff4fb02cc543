#!/usr/bin/env bash
# The package download over several connections against the one-connection download of the same
# package, side by side in one run, served by the local product host on loopback:
#   - CPU time (user + system, GNU time) of each (goal: several connections <= 1.1x one);
#   - a speed limit of 5 MB/s over 8 connections: the average over the run and the highest
#     second (goals: average within +-5 %, no second above 1.2x the limit);
#   - the limit raised to 10 MB/s half way: how long until the rate follows (goal: <= 2 s).
# Each CPU row runs BENCH_RUNS times and prints the median (the machine is shared).
#
#   bench/run_download_bench.sh [build-dir]        (default build/bench)
#   BENCH_MIB=512 BENCH_RUNS=3
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
mib=${BENCH_MIB:-512}
runs=${BENCH_RUNS:-3}

cmake --preset release -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_REQUIRE_RELEASE_KEYS=OFF >/dev/null
cmake --build "$build" -j2 --target vm-update-bench vm-host
bench_bin="$build/bench/vm-update-bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-download-bench-XXXXXX")
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/site/downloads"
head -c $((mib << 20)) /dev/urandom >"$work/site/downloads/package.bin"
head -c 60000000 /dev/urandom >"$work/site/downloads/limited.bin"

"$build/tools/vm-host" --root "$work/site" --cert-dir "$work/certs" --port-file "$work/ports" --quiet &
host_pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(sed -n 's/^http=//p' "$work/ports")/downloads"

# fetch FILE ARGS...: one download into the work folder, timed; prints "wall cpu".
fetch() {
  local file=$1
  shift
  rm -f "$work/out.bin" "$work/out.bin.journal"
  timeout 300 /usr/bin/time -f "%e %U %S" -o "$work/time" \
    "$bench_bin" fetch --url "$base/$file" --out "$work/out.bin" "$@" >"$work/fetch.log"
  cmp -s "$work/out.bin" "$work/site/downloads/$file" || { echo "download differs" >&2; exit 1; }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$work/time"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "Package: $mib MiB, $runs runs each"
declare -A wall cpu
for connections in 1 8; do
  : >"$work/rows"
  for _ in $(seq "$runs"); do fetch package.bin --connections "$connections" >>"$work/rows"; done
  wall[$connections]=$(cut -d' ' -f1 "$work/rows" | median)
  cpu[$connections]=$(cut -d' ' -f2 "$work/rows" | median)
done
printf '| %-32s | %8s | %7s |\n' "" "wall (s)" "CPU (s)"
printf '|%s|%s|%s|\n' "----------------------------------" "---------:" "--------:"
printf '| %-32s | %8s | %7s |\n' "one connection" "${wall[1]}" "${cpu[1]}"
printf '| %-32s | %8s | %7s |\n' "8 connections" "${wall[8]}" "${cpu[8]}"
awk -v a="${cpu[8]}" -v b="${cpu[1]}" 'BEGIN { printf "CPU, 8 connections / one: %.2f (goal <= 1.10)\n", a / b }'

# A limit of 5 MB/s held for the whole download, sampled once a second.
fetch limited.bin --connections 8 --limit 5242880 --sample-ms 1000 >/dev/null
awk -v limit=5242880 '
  $1 == "sample" { t[n] = $2; b[n] = $3; n++ }
  $1 == "kept" { total = $4; seconds = $6 }
  END {
    most = 0
    for (i = 1; i < n; i++) { rate = (b[i] - b[i-1]) / ((t[i] - t[i-1]) / 1000); if (rate > most) most = rate }
    printf "Limit 5 MB/s over 8 connections: average %.3f MB/s (%.1f %% off), highest second %.3f MB/s (%.2fx)\n",
      total / seconds / 1048576, (total / seconds / limit - 1) * 100, most / 1048576, most / limit
  }' "$work/fetch.log"

# The limit raised from 5 to 10 MB/s after 3 s: when does a half second first run at 95 % of it?
fetch limited.bin --connections 8 --limit 5242880 --new-limit 10485760 --change-after-ms 3000 \
  --sample-ms 100 >/dev/null
awk -v limit=10485760 '
  $1 == "changed" { changed = $2 }
  $1 == "sample" { t[n] = $2; b[n] = $3; n++ }
  END {
    for (i = 5; i < n; i++) {
      if (t[i-5] < changed) continue
      rate = (b[i] - b[i-5]) / ((t[i] - t[i-5]) / 1000)
      if (rate >= 0.95 * limit) { printf "Limit raised to 10 MB/s: followed within %.2f s (goal <= 2 s)\n", (t[i-5] - changed) / 1000; exit }
    }
    print "Limit raised to 10 MB/s: never followed"
  }' "$work/fetch.log"
