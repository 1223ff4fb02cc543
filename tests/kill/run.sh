#!/usr/bin/env bash
# Kill suite: the real launcher under a private X server installs a release of a few hundred MB
# from the loopback product host and is killed (SIGKILL) at 20 points spread over the download,
# the unpacking (and checking) into the install directory and the moves into place.
# After every kill it is started again, and the update it then finishes by itself must leave:
# the release's files verifying against the manifest, the version record, no working folder of
# ours (temporary directory, install directory), and, for a kill during the download, a
# continued download in the host's request log (a Range request guarded by If-Range) rather than
# one from zero; a kill after the download fetches nothing again. It runs in network and process
# namespaces of its own, like the whole-system test (tests/e2e/run.sh).
set -euo pipefail

# shellcheck source=tests/lib/system_test.sh
source "$(dirname "$0")/../lib/system_test.sh"
system_test_parse "$@"
system_test_enter_namespaces "$0" "$@"
SIZE_MB=256
POINTS=""
for option in "${SYSTEM_TEST_OPTIONS[@]}"; do
  case ${option%%=*} in
    size-mb) SIZE_MB=${option#*=} ;;
    points) POINTS=${option#*=} ;;
    *) system_test_usage ;;
  esac
done
for tool in Xvfb jq sha256sum; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing" >&2; exit 77; }
done
ip link set lo up

export DEMO_ROOT=$WORK
rm -rf "$DEMO_ROOT"
mkdir -p "$DEMO_ROOT"
# shellcheck source=scripts/lib/demo.sh
source "$(dirname "$0")/../../scripts/lib/demo.sh"
LAUNCHER_LOG=$DEMO_GAME_DIR/logs/launcher.log
HOST_LOG=$DEMO_ROOT/host.log
VERSION=2.0.0

export TMPDIR=$DEMO_ROOT/tmp
export HOME=$DEMO_ROOT/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/runtime
mkdir -p "$TMPDIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
export CURL_CA_BUNDLE=$DEMO_CERTS/ca.pem

note() { printf '    %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  echo "--- launcher log" >&2
  tail -n 40 "$LAUNCHER_LOG" >&2 2>/dev/null || true
  echo "--- host log" >&2
  tail -n 20 "$HOST_LOG" >&2 2>/dev/null || true
  exit 1
}

launcher_pids() { demo_pids_of "$DEMO_LAUNCHER_DIR/VaelmoorLauncher"; }
# A launcher counts as gone once no process of its id is left at all: its executable's name goes
# with its memory, before its last thread has ended and its descriptors (the single-instance
# socket among them) are closed, so a start in between would find it still there.
signalled_pids=()
no_launcher() {
  local pid
  [[ -z "$(launcher_pids)" ]] || return 1
  for pid in "${signalled_pids[@]}"; do [[ ! -e /proc/$pid ]] || return 1; done
}
signal_launchers() {
  local pid
  signalled_pids=($(launcher_pids))
  for pid in "${signalled_pids[@]}"; do kill "$1" "$pid" 2>/dev/null || true; done
}
start_launcher() {
  # On a machine busy with other X servers the suite's own has been seen to vanish between two
  # starts, which would leave the launcher waiting for its display for ever; that is no fault of
  # the launcher's, so the suite gets a new display and says so.
  if ! kill -0 "$(cat "$DEMO_ROOT/xvfb.pid")" 2>/dev/null; then
    note "the X server has gone; starting another"
    demo_start_display || fail "the X server did not start"
  fi
  (cd "$DEMO_LAUNCHER_DIR" && exec ./VaelmoorLauncher) >>"$DEMO_ROOT/launcher.output" 2>&1 &
}
kill_launcher() {
  local pid
  signal_launchers -KILL
  wait_until 20 "the killed launcher is gone" no_launcher
}

# The host logs every request (with its Range and If-Range) to HOST_LOG.
start_host() {
  mkdir -p "$DEMO_SITE" "$DEMO_CERTS"
  "$VM_HOST_EXE" --root "$DEMO_SITE" --cert-dir "$DEMO_CERTS" \
    --http-port "$DEMO_HTTP_PORT" --https-port "$DEMO_HTTPS_PORT" \
    --port-file "$DEMO_ROOT/host.ports" >"$HOST_LOG" 2>&1 &
  wait_until 20 "the host serves" test -f "$DEMO_ROOT/host.ports"
}

# A release of SIZE_MB: the demo game, incompressible packs and many small files, so that every
# phase lasts long enough to be hit.
publish_large_release() {
  local source=$DEMO_ROOT/game-source
  mkdir -p "$source/data/packs" "$source/data/small"
  cp "$VM_DEMO_GAME_EXE" "$source/Vaelmoor"
  printf '%s' "$VERSION" >"$source/data/release.txt"
  printf 'Vaelmoor demo release %s\n' "$VERSION" >"$source/data/readme.txt"
  head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom |
    split --bytes=8M --numeric-suffixes --suffix-length=3 - "$source/data/packs/pack-"
  head -c $((3000 * 2048)) /dev/urandom |
    split --bytes=2048 --numeric-suffixes --suffix-length=4 - "$source/data/small/s-"
  "$VM_PUBLISH_EXE" game --source "$source" --version "$VERSION" \
    --base-url "$DEMO_HOST" --out "$DEMO_SITE" --release-date today >/dev/null
  PACKAGE_PATH=$(jq -r .download_url "$DEMO_SITE/downloads/version.json" | sed 's|^https://[^/]*||')
  PACKAGE_BYTES=$(stat -c %s "$DEMO_SITE$PACKAGE_PATH")
  FILE_COUNT=$(jq '.files | length' "$DEMO_SITE/downloads/version.json")
  note "published $VERSION: $((PACKAGE_BYTES / 1024 / 1024)) MiB package, $FILE_COUNT files"
}

# --- where the install stands ----------------------------------------------------------------
partial_bytes() { stat -c %s "$DEMO_GAME_DIR/.vaelmoor-download/update.zip" 2>/dev/null || echo 0; }
files_below() {
  local dir
  for dir in "$@"; do [[ -d "$dir" ]] && find "$dir" -type f | wc -l && return; done
  echo 0
}
staged_unpacked() { files_below "$DEMO_GAME_DIR"/.vaelmoor-install-*; }
marker_present() { [[ -e "$DEMO_GAME_DIR/.vminstalling" ]]; }
moved_small_files() { find "$DEMO_GAME_DIR/data/small" -type f 2>/dev/null | wc -l; }

# reached POINT: whether the install has come as far as POINT ("download 35" = 35 % of the
# package on the disk, "stage 50" = half the files unpacked (and checked) into the install
# directory, "move 0" = the marker is there, "move 40" = and 40 % of
# the small files have moved).
reached() {
  local phase=${1% *} percent=${1#* }
  case $phase in
    download) (($(partial_bytes) * 100 >= PACKAGE_BYTES * percent)) ;;
    stage) (($(staged_unpacked) * 100 >= FILE_COUNT * percent)) ;;
    move) marker_present && (($(moved_small_files) * 100 >= 3000 * percent)) ;;
  esac
}

# What the install is doing right now, for the report.
phase_now() {
  if installed; then echo "nothing: the update had finished"
  elif marker_present; then echo "moving files into place"
  elif [[ -n "$(compgen -G "$DEMO_GAME_DIR/.vaelmoor-install-*")" ]]; then echo "unpacking into the install directory"
  elif (($(partial_bytes) == PACKAGE_BYTES)); then echo "checking the package's digest"
  else echo "downloading ($(($(partial_bytes) * 100 / PACKAGE_BYTES)) %)"
  fi
}

installed() {
  [[ -f "$DEMO_GAME_DIR/version.txt" && "$(cat "$DEMO_GAME_DIR/version.txt")" == "$VERSION" ]] &&
    ! marker_present && [[ ! -e "$DEMO_GAME_DIR/.vaelmoor-download" ]]
}

expect_clean_install() {
  local digest
  digest=$(sha256sum "$DEMO_GAME_DIR/version.txt" | cut -d' ' -f1)
  [[ "$(cat "$DEMO_GAME_DIR/.vmversion")" == "$digest" ]] || fail ".vmversion does not match"
  jq -r '.files[] | "\(.sha256)  \(.path)"' "$DEMO_SITE/downloads/version.json" |
    (cd "$DEMO_GAME_DIR" && sha256sum --check --quiet --strict) ||
    fail "installed files do not verify against the manifest"
  local ours
  ours=$( (compgen -G "$TMPDIR/vaelmoor-*"; compgen -G "$DEMO_GAME_DIR/.vaelmoor-*"; \
    compgen -G "$DEMO_GAME_DIR/.vminstalling") || true)
  [[ -z "$ours" ]] || fail "left behind: $ours"
  note "ok: files verify, record $VERSION, nothing of ours left (0 bytes in the temporary directory)"
}

# The requests for the package since log line FROM.
package_requests_since() { tail -n +"$1" "$HOST_LOG" | grep -F " GET $PACKAGE_PATH " || true; }

reset_install() {
  signal_launchers -TERM
  wait_until 20 "the launcher has closed" no_launcher
  find "$DEMO_GAME_DIR" -mindepth 1 -maxdepth 1 ! -name logs -exec rm -rf {} +
}

# An earlier install whose every file differs from the release's (for the points in the unpacking
# and the install): the update then moves each
# file into a folder that is there already, one by one, and the move takes long enough to be cut
# short. Into an empty install directory whole folders move in one rename each.
seed_old_install() {
  local list
  list=$(jq -r '.files[].path' "$DEMO_SITE/downloads/version.json")
  (cd "$DEMO_GAME_DIR" && xargs -d '\n' dirname <<<"$list" | sort -u | xargs -d '\n' mkdir -p &&
    xargs -d '\n' touch <<<"$list")
}

# --- the suite --------------------------------------------------------------------------------
demo_start_display || fail "the X server did not start"
start_host
publish_large_release
demo_make_launcher_folder
mkdir -p "$DEMO_GAME_DIR"

if [[ -z "$POINTS" ]]; then
  POINTS="download 5,download 15,download 25,download 35,download 45,download 55,download 65"
  POINTS+=",download 75,download 85,download 95,stage 5,stage 10,stage 20,stage 35,stage 50"
  POINTS+=",stage 60,stage 75,stage 85,stage 92,move 0"
fi
IFS=, read -r -a points <<<"$POINTS"
passed=0
for point in "${points[@]}"; do
  printf '\n=== kill at "%s" (%ds)\n' "$point" "$SECONDS"
  reset_install
  [[ $point == move* || $point == stage* ]] && seed_old_install
  start_launcher
  deadline=$((SECONDS + 600))
  until reached "$point"; do
    ((SECONDS < deadline)) || fail "the install did not reach \"$point\" within 600s"
    installed && fail "the install went past \"$point\" before it could be seen"
    sleep 0.02
  done
  kill_launcher
  # What the kill interrupted, read from the disk once the launcher is gone: the last steps of
  # an install take milliseconds, so a look just before the kill can be out of date.
  hit=$(phase_now)
  kept=$(partial_bytes)
  note "killed while $hit; package on disk: $kept of $PACKAGE_BYTES bytes"

  from=$(($(wc -l <"$HOST_LOG") + 1))
  log_from=$(($(wc -l <"$LAUNCHER_LOG" 2>/dev/null || echo 0) + 1))
  start_launcher
  wait_until 900 "the restarted launcher finishes the update" installed
  expect_clean_install
  requests=$(package_requests_since "$from")
  if [[ "$hit" == "moving files into place" ]]; then
    tail -n +"$log_from" "$LAUNCHER_LOG" | grep -qF "The last game install did not finish" ||
      fail "the restarted launcher did not notice the interrupted install"
    note "ok: the restarted launcher finished the interrupted install first"
  fi
  # A kill in the last moment of the download can find the whole package on the disk already;
  # the restart then has nothing left to fetch.
  ((kept < PACKAGE_BYTES)) || hit="downloaded whole"
  case $hit in
    downloading*)
      grep -qE " 206 bytes=[1-9][0-9]*- If-Range: " <<<"$requests" ||
        fail "the download did not continue with a guarded Range request: $requests"
      note "ok: continued: $(grep -m1 -E " 206 bytes=" <<<"$requests")"
      ;;
    *)
      if grep -q " 200" <<<"$requests"; then
        fail "the package was downloaded again: $requests"
      fi
      note "ok: nothing downloaded again ($(wc -l <<<"$requests" | tr -d ' ') package requests)"
      ;;
  esac
  passed=$((passed + 1))
done
reset_install
printf '\nkill suite: %d of %d kill points passed (%ds)\n' "$passed" "${#points[@]}" "$SECONDS"
