#!/usr/bin/env bash
# Times one whole game update of a generated release (about 1 GiB, a few hundred deflated files)
# served from the local product host on loopback: the engine's PerformUpdate against a shell
# doing the same steps with public tools (curl, sha256sum, unzip twice, sha256sum -c, mv).
#
#   bench/run_update_bench.sh [build-dir]        (default build/bench)
#   BENCH_MIB=1024 BENCH_FILES=320 BENCH_KEEP=1   size, file count, keep the work folder
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/bench}
mib=${BENCH_MIB:-1024}
files=${BENCH_FILES:-320}

cmake --preset release -B "$build" -DVAELMOOR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target vm-update-bench vm-publish vm-host
bench_bin="$build/bench/vm-update-bench"
tools="$build/tools"

work=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-bench-XXXXXX")
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/site" "$work/install-engine" "$work/install-shell"

echo "Generating $files files, $mib MiB in all..."
"$bench_bin" generate --out "$work/source" --files "$files" --mib "$mib"

"$tools/vm-host" --root "$work/site" --cert-dir "$work/certs" --port-file "$work/ports" --quiet &
host_pid=$!
for _ in $(seq 100); do [[ -s "$work/ports" ]] && break; sleep 0.1; done
port=$(sed -n 's/^http=//p' "$work/ports")
base="http://127.0.0.1:$port"

echo "Publishing the release..."
"$tools/vm-publish" game --source "$work/source" --version 1.0.0 --base-url "$base" \
  --out "$work/site" >/dev/null
manifest="$work/site/downloads/version.json"
package_url=$("$bench_bin" field --manifest "$manifest" --name download_url)
package_sha=$("$bench_bin" field --manifest "$manifest" --name sha256)
"$bench_bin" checklist --manifest "$manifest" > "$work/checklist"
package_bytes=$(stat -c %s "$work/site/downloads/game/Vaelmoor-1.0.0.zip")

# The same steps as PerformUpdate, one public tool each.
cat > "$work/baseline.sh" <<SCRIPT
set -euo pipefail
dl=\$(mktemp -d "$work/tmp/vaelmoor-download-XXXXXX")
curl -sSf -A VaelmoorLauncher/0.1.0 -o "\$dl/update.zip" "$package_url"
echo "$package_sha  \$dl/update.zip" | sha256sum -c --quiet
check=\$(mktemp -d "$work/tmp/vaelmoor-update-XXXXXX")
unzip -q "\$dl/update.zip" -d "\$check"
(cd "\$check" && sha256sum -c --quiet "$work/checklist")
stage=\$(mktemp -d "$work/tmp/vaelmoor-update-XXXXXX")
unzip -q "\$dl/update.zip" -d "\$stage"
mv "\$stage"/* "$work/install-shell/"
printf 1.0.0 > "$work/install-shell/version.txt"
rm -rf "\$check" "\$stage" "\$dl"
SCRIPT

measure() {  # name, command...: one row of wall, CPU and peak RSS
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@"
  awk -v name="$name" '{ printf "%-26s %9.2f %9.2f %14.1f\n", name, $1, $2 + $3, $4 / 1024 }' \
    "$work/time"
}

echo
awk -v f="$files" -v m="$mib" -v p="$package_bytes" \
  'BEGIN { printf "Release: %d files, %d MiB; package %.1f MiB\n", f, m, p / 1048576 }' 
printf "%-26s %9s %9s %14s\n" "" "wall (s)" "CPU (s)" "peak RSS (MiB)"
measure "engine (PerformUpdate)" env TMPDIR="$work/tmp" "$bench_bin" update \
  --manifest-url "$base/downloads/version.json" --install-dir "$work/install-engine"
measure "shell baseline" bash "$work/baseline.sh"

# Both must have installed the same tree, and left no temporary directory behind.
diff -r --exclude=.vmversion "$work/install-engine" "$work/install-shell" >/dev/null ||
  { echo "the two installs differ" >&2; exit 1; }
[[ -z "$(ls -A "$work/tmp")" ]] || { echo "temporary directories left behind" >&2; exit 1; }
