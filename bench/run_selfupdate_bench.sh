#!/usr/bin/env bash
# Self-updates of the real launcher on a busy machine: COUNT launcher releases in a row (default
# 20), each installed by the updater while the previous launcher runs, with every core kept busy
# by a spinning shell. Counts the proofs (the new launcher showed its page and the page called in)
# and the roll-backs; a healthy launcher must never be rolled back, however slowly its window
# comes up.
#
#   bench/run_selfupdate_bench.sh [build-dir] [count]
#
# build-dir: a tree built with tests (default build/dev: VaelmoorLauncher, VMUpdater_testhost).
# Runs under a private Xvfb in network and process namespaces of its own (unshare: root or user
# namespaces), serving the releases from loopback with python3's http.server. The updater watches
# with its shipped limit (60 s).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${VM_SELFUPDATE_BENCH_NAMESPACED:-}" ]]; then
  build=$(realpath "${1:-build/dev}")
  export VM_SELFUPDATE_BENCH_NAMESPACED=1
  exec unshare --net --pid --mount-proc --kill-child --map-root-user bash "$0" "$build" "${2:-20}"
fi
ip link set lo up

BUILD=$1
COUNT=$2
PORT=47181
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-selfupdate-bench-XXXXXX")
APP=$WORK/launcher
SITE=$WORK/site
export HOME=$WORK/home NO_AT_BRIDGE=1
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$APP" \
  "$SITE/downloads"
chmod 0700 "$XDG_RUNTIME_DIR"

started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT
say() { printf '[selfupdate-bench] %s\n' "$*" >&2; }

source bench/lib/xvfb.sh
start_private_xvfb "$WORK"
(cd "$SITE" && exec python3 -m http.server "$PORT" --bind 127.0.0.1) >"$WORK/host.log" 2>&1 &
started+=($!)

cp "$BUILD/src/VaelmoorLauncher" "$APP/VaelmoorLauncher"
cp "$BUILD/updater-tool/VMUpdater_testhost" "$APP/VMUpdater"
printf '0.7.0\n' >"$APP/launcher.version"
# The launcher's own checks find no host: its game manifest address leads nowhere.
printf '{\n  "install_dir": "%s",\n  "version_url": "http://127.0.0.1:1/version.json"\n}\n' \
  "$APP/Game" >"$APP/launcher_config.json"

# Every core busy for the whole run.
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  started+=($!)
done

# A release: the same launcher under version 0.7.<n>.
publish() {
  local version=$1
  python3 - "$APP/VaelmoorLauncher.orig" "$SITE/downloads" "$version" "$PORT" <<'PY'
import hashlib, json, os, sys, zipfile
exe, out, version, port = sys.argv[1:5]
package = os.path.join(out, f"launcher-{version}.zip")
with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.write(exe, "VaelmoorLauncher")
data = open(package, "rb").read()
manifest = {"product": "Vaelmoor Launcher", "version": version,
            "url": f"http://127.0.0.1:{port}/downloads/launcher-{version}.zip",
            "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
open(os.path.join(out, "launcher-manifest.json"), "w").write(json.dumps(manifest))
PY
}
cp "$APP/VaelmoorLauncher" "$APP/VaelmoorLauncher.orig"

(cd "$APP" && exec ./VaelmoorLauncher) >"$WORK/first-launcher.log" 2>&1 &
started+=($!)
proofs=0 rollbacks=0 other=0
for n in $(seq "$COUNT"); do
  version=0.7.$n
  publish "$version"
  start=$SECONDS
  status=0
  VMUPDATER_TEST_MANIFEST_URL=http://127.0.0.1:$PORT/downloads/launcher-manifest.json \
    VMUPDATER_TEST_RELEASE_KEYS="" "$APP/VMUpdater" --check --apply --silent \
    >"$WORK/updater-$n.out" 2>&1 || status=$?
  if grep -q "Launcher $version started and showed its page" "$APP/updater.log"; then
    proofs=$((proofs + 1))
    result=proved
  elif grep -q "was put back" "$APP/updater.log"; then
    rollbacks=$((rollbacks + 1))
    result="ROLLED BACK: $(tail -n1 "$APP/updater.log")"
    cp "$APP/Game/logs/launcher.log" "$WORK/launcher-$n.log" 2>/dev/null || true
    say "the launcher's log, last lines:"
    tail -n 15 "$WORK/launcher-$n.log" >&2 || true
  else
    other=$((other + 1))
    result="status $status: $(tail -n1 "$APP/updater.log")"
  fi
  say "$version: $result ($((SECONDS - start)) s)"
done
printf 'self-updates: %d, proofs: %d, roll-backs: %d, other ends: %d (%d busy cores)\n' \
  "$COUNT" "$proofs" "$rollbacks" "$other" "$(nproc)"
((proofs == COUNT))
