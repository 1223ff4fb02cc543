#!/usr/bin/env bash
# Times the game update engine against public tools on the same input, side by side in one run,
# on releases generated here and served by the local product host on loopback:
#   - full update (PerformUpdate: download, digests, unpack, install) of a release of about 1 GiB
#     in 320 files, against `unzip -o -q` of the same package to disk;
#   - the same for a release of 70,000 small files (a zip64 package);
#   - "Verify Game Files" (RepairInstallation of an intact install) of the 1 GiB release, against
#     `openssl dgst -sha256` over the same files as one process;
#   - the engine's peak RSS for a 64 MiB and the 1 GiB release.
# Each row runs BENCH_RUNS times; it prints the median and the range (the machine is shared).
#
#   bench/run_update_bench.sh [build-dir]        (default build/bench)
#   BENCH_MIB=1024 BENCH_FILES=320 BENCH_SMALL_MIB=64 BENCH_MANY_FILES=70000 BENCH_RUNS=3
#   BENCH_KEEP=1 keeps the work folder (in TMPDIR, never in the repository); BENCH_WORK=DIR uses
#   (and keeps) DIR, where releases published by an earlier run are used again
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
mib=${BENCH_MIB:-1024}
files=${BENCH_FILES:-320}
small_mib=${BENCH_SMALL_MIB:-64}
many=${BENCH_MANY_FILES:-70000}
runs=${BENCH_RUNS:-3}

# The engine is built as shipped; the bench's manager takes unsigned manifests.
cmake --preset release -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_REQUIRE_RELEASE_KEYS=OFF >/dev/null
cmake --build "$build" -j2 --target vm-update-bench vm-publish vm-host
bench_bin="$build/bench/vm-update-bench"
tools="$build/tools"

work=${BENCH_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-bench-XXXXXX")}
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  [[ "${BENCH_KEEP:-0}" == 1 || -n "${BENCH_WORK:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/site"

# Published manifests name the host's address: a kept work folder is served on the port it was
# published for.
port_args=()
[[ -s "$work/http-port" ]] && port_args=(--http-port "$(cat "$work/http-port")")
rm -f "$work/ports"
"$tools/vm-host" --root "$work/site" --cert-dir "$work/certs" --port-file "$work/ports" --quiet \
  "${port_args[@]}" &
host_pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.1; done
sed -n 's/^http=//p' "$work/ports" >"$work/http-port"
base="http://127.0.0.1:$(cat "$work/http-port")"

manifest() { echo "$base/downloads/$1/downloads/version.json"; }
package() { echo "$work/site/downloads/$1/downloads/game/Vaelmoor-1.0.0.zip"; }
# The host serves the downloads folder of its root; each release has a site of its own in it.
release() {  # name, files, MiB: generates and publishes one release
  local name=$1
  [[ -s "$(package "$name")" ]] && return  # kept from an earlier run (BENCH_WORK)
  echo "Generating and publishing $name: $2 files, $3 MiB..."
  "$bench_bin" generate --out "$work/source-$name" --files "$2" --mib "$3"
  "$tools/vm-publish" game --source "$work/source-$name" --version 1.0.0 \
    --base-url "$base/downloads/$name" --out "$work/site/downloads/$name" >/dev/null
  rm -rf "$work/source-$name"
}
release big "$files" "$mib"
release small "$files" "$small_mib"
release many "$many" $((many * 2 / 1024))

# measure NAME PREPARE COMMAND...: runs PREPARE (untimed) and COMMAND $runs times; sets WALL, CPU
# and RSS (MiB) to the medians and SPREAD to the range of wall times, and prints one row.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
measure() {
  local name=$1 prepare=$2
  shift 2
  : >"$work/times"
  for _ in $(seq "$runs"); do
    eval "$prepare"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null
    cat "$work/time" >>"$work/times"
  done
  WALL=$(awk '{ print $1 }' "$work/times" | median)
  CPU=$(awk '{ print $2 + $3 }' "$work/times" | median)
  RSS=$(awk '{ print $4 / 1024 }' "$work/times" | median)
  SPREAD=$(awk '{ print $1 }' "$work/times" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')
  printf "%-44s %8.2f %11s %8.2f %9.1f\n" "$name" "$WALL" "$SPREAD" "$CPU" "$RSS"
}
fresh() { echo "rm -rf '$work/$1' '$work/tmp'/*; mkdir -p '$work/$1'"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
awk -v b="$(stat -c %s "$(package big)")" -v m="$(stat -c %s "$(package many)")" \
  -v s="$(stat -c %s "$(package small)")" -v f="$files" -v n="$many" -v mib="$mib" -v smib="$small_mib" \
  'BEGIN { printf "Releases: %d files / %d MiB (package %.0f MiB); %d files / %d MiB (package %.0f MiB); %d small files (package %.0f MiB, zip64)\n", f, mib, b / 1048576, f, smib, s / 1048576, n, m / 1048576 }'
echo "$runs runs each; median wall, its range, median CPU and peak RSS; $(nproc) cores"
printf "%-44s %8s %11s %8s %9s\n" "" "wall (s)" "range" "CPU (s)" "RSS (MiB)"

measure "engine: full update, 1 GiB release" "$(fresh install-big)" env TMPDIR="$work/tmp" \
  "$bench_bin" update --manifest-url "$(manifest big)" --install-dir "$work/install-big"
update_big=$WALL rss_big=$RSS
measure "unzip -o -q, 1 GiB package" "$(fresh unzip-big)" unzip -o -q "$(package big)" -d "$work/unzip-big"
unzip_big=$WALL
measure "engine: full update, $many files" "$(fresh install-many)" env TMPDIR="$work/tmp" \
  "$bench_bin" update --manifest-url "$(manifest many)" --install-dir "$work/install-many"
update_many=$WALL
measure "unzip -o -q, $many files" "$(fresh unzip-many)" unzip -o -q "$(package many)" -d "$work/unzip-many"
unzip_many=$WALL
measure "engine: Verify Game Files, 1 GiB release" ":" env TMPDIR="$work/tmp" "$bench_bin" verify \
  --manifest-url "$(manifest big)" --install-dir "$work/install-big"
verify_big=$WALL
mapfile -t listed < <("$bench_bin" checklist --manifest "$work/site/downloads/big/downloads/version.json" | cut -c67-)
measure "openssl dgst -sha256, the same files" ":" \
  bash -c 'cd "$0" && exec openssl dgst -sha256 "$@"' "$work/install-big" "${listed[@]}"
openssl_big=$WALL
measure "engine: full update, $small_mib MiB release" "$(fresh install-small)" env TMPDIR="$work/tmp" \
  "$bench_bin" update --manifest-url "$(manifest small)" --install-dir "$work/install-small"
rss_small=$RSS

# Both tools must have installed the same tree.
diff -r --exclude=.vmversion --exclude=version.txt --exclude=.vmindex "$work/install-big" "$work/unzip-big" >/dev/null ||
  { echo "the engine's install differs from unzip's" >&2; exit 1; }
[[ -z "$(ls -A "$work/tmp")" ]] || { echo "temporary directories left behind" >&2; exit 1; }

echo
printf "%-58s %7s %6s\n" "goal" "ratio" "target"
printf "%-58s %7s %6s\n" "full update / unzip, 1 GiB release" "$(ratio "$update_big" "$unzip_big")" "0.50"
printf "%-58s %7s %6s\n" "full update / unzip, $many files" "$(ratio "$update_many" "$unzip_many")" "1.00"
printf "%-58s %7s %6s\n" "Verify Game Files / openssl dgst, 1 GiB release" "$(ratio "$verify_big" "$openssl_big")" "1.00"
printf "%-58s %7s %6s\n" "peak RSS, 1 GiB / $small_mib MiB release" "$(ratio "$rss_big" "$rss_small")" "1.10"
echo
"$bench_bin" inflate --package "$(package big)"
