# shellcheck shell=bash
# Shared steps of the demo (scripts/demo) and of the whole-system test: build, publish releases
# to a folder, serve it on loopback, lay out a launcher folder. Source this file; it defines
# functions only. Everything lives below $DEMO_ROOT (default build/demo). The programs come from
# $VAELMOOR_BUILD_DIR (default build/dev, the dev preset's tree); each may also be named on its
# own (VM_*_EXE, DEMO_LAUNCHER_VERSION).

VM_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEMO_ROOT=${DEMO_ROOT:-$VM_ROOT/build/demo}
BUILD_DIR=${VAELMOOR_BUILD_DIR:-$VM_ROOT/build/dev}
VM_LAUNCHER_EXE=${VM_LAUNCHER_EXE:-$BUILD_DIR/src/VaelmoorLauncher}
VM_UPDATER_EXE=${VM_UPDATER_EXE:-$BUILD_DIR/updater-tool/VMUpdater}
VM_PUBLISH_EXE=${VM_PUBLISH_EXE:-$BUILD_DIR/tools/vm-publish}
VM_HOST_EXE=${VM_HOST_EXE:-$BUILD_DIR/tools/vm-host}
VM_DEMO_GAME_EXE=${VM_DEMO_GAME_EXE:-$BUILD_DIR/tools/vaelmoor-demo-game}
# The key the releases are signed with: the development key pair that a build made with
# VAELMOOR_DEV_RELEASE_KEY=ON keeps in its tree, and whose public half its programs accept.
# Without that file (or with DEMO_SIGNING_KEY set empty) releases are published unsigned.
DEMO_SIGNING_KEY=${DEMO_SIGNING_KEY-$BUILD_DIR/dev-release-key/minisign.key}
# The name under which the host's CA joins the system trust store (see demo_trust_host_ca).
DEMO_CA_NAME=${DEMO_CA_NAME:-vaelmoor-demo-ca}
# The development builds are made for this host (CMakePresets.json, VAELMOOR_WEB_HOST).
DEMO_HTTPS_PORT=47443
DEMO_HTTP_PORT=47080
DEMO_HOST=https://127.0.0.1:$DEMO_HTTPS_PORT
DEMO_SITE=$DEMO_ROOT/site
DEMO_CERTS=$DEMO_ROOT/certs
DEMO_LAUNCHER_DIR=$DEMO_ROOT/launcher
DEMO_GAME_DIR=$DEMO_LAUNCHER_DIR/Game

demo_say() { printf '\033[1m[demo]\033[0m %s\n' "$*"; }

demo_build() {
  demo_say "building the launcher, the updater and the release tools (preset dev, signed releases)"
  # The first configure makes the build's development key pair (minisign -G -W) and builds its
  # public key into the launcher and the updater; the demo signs what it publishes with it.
  cmake --preset dev -B "$BUILD_DIR" -DVAELMOOR_DEV_RELEASE_KEY=ON >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target VaelmoorLauncher VMUpdater vm-publish vm-host vaelmoor-demo-game
}

# demo_publish ARGS...: vm-publish, signing with DEMO_SIGNING_KEY when there is one.
demo_publish() {
  local signing=()
  [[ -n "${DEMO_SIGNING_KEY:-}" && -f "$DEMO_SIGNING_KEY" ]] && signing=(--sign-key "$DEMO_SIGNING_KEY")
  "$VM_PUBLISH_EXE" "$@" "${signing[@]}" >/dev/null
}

# demo_publish_game VERSION: the demo game, published as release VERSION.
demo_publish_game() {
  local version=$1 source=$DEMO_ROOT/game-source-$1
  rm -rf "$source" && mkdir -p "$source/data"
  cp "$VM_DEMO_GAME_EXE" "$source/Vaelmoor"
  printf '%s' "$version" >"$source/data/release.txt"
  printf 'Vaelmoor demo release %s\n' "$version" >"$source/data/readme.txt"
  demo_publish game --source "$source" --version "$version" \
    --base-url "$DEMO_HOST" --out "$DEMO_SITE" --release-date today
  demo_say "published game $version at $DEMO_HOST/downloads/version.json"
}

# demo_publish_launcher VERSION EXECUTABLE: a launcher release.
demo_publish_launcher() {
  demo_publish launcher --launcher "$2" --version "$1" \
    --base-url "$DEMO_HOST" --out "$DEMO_SITE"
  demo_say "published launcher $1 at $DEMO_HOST/downloads/launcher-manifest.json"
}

# The launcher and its web view check certificates against the system's trust store, so the
# local host's own CA goes there (replaced in place on every run, never duplicated).
demo_trust_host_ca() {
  local target=/usr/local/share/ca-certificates/$DEMO_CA_NAME.crt
  if ! cmp -s "$DEMO_CERTS/ca.pem" "$target" 2>/dev/null; then
    demo_say "adding the local host's CA to the system trust store ($target)"
    local sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" install -m 0644 "$DEMO_CERTS/ca.pem" "$target"
    "${sudo_cmd[@]}" update-ca-certificates >/dev/null
  fi
}

demo_start_host() {
  mkdir -p "$DEMO_SITE" "$DEMO_CERTS"
  if [[ -f "$DEMO_ROOT/host.pid" ]] && kill -0 "$(cat "$DEMO_ROOT/host.pid")" 2>/dev/null; then
    kill "$(cat "$DEMO_ROOT/host.pid")" && sleep 0.5
  fi
  rm -f "$DEMO_ROOT/host.ports"
  # DEMO_HOST_LOG_REQUESTS=1: a line per request in host.log, with its range.
  local quiet=(--quiet)
  [[ ${DEMO_HOST_LOG_REQUESTS:-0} == 1 ]] && quiet=()
  "$VM_HOST_EXE" --root "$DEMO_SITE" --cert-dir "$DEMO_CERTS" "${quiet[@]}" \
    --http-port "$DEMO_HTTP_PORT" --https-port "$DEMO_HTTPS_PORT" \
    --port-file "$DEMO_ROOT/host.ports" >"$DEMO_ROOT/host.log" 2>&1 &
  echo $! >"$DEMO_ROOT/host.pid"
  for _ in $(seq 100); do
    [[ -f "$DEMO_ROOT/host.ports" ]] && break
    kill -0 "$(cat "$DEMO_ROOT/host.pid")" 2>/dev/null || { cat "$DEMO_ROOT/host.log"; return 1; }
    sleep 0.1
  done
  [[ -f "$DEMO_ROOT/host.ports" ]] || { echo "the local host did not start" >&2; return 1; }
  demo_say "local product host serves $DEMO_SITE at $DEMO_HOST (log: $DEMO_ROOT/host.log)"
}

demo_stop_host() {
  [[ -f "$DEMO_ROOT/host.pid" ]] && kill "$(cat "$DEMO_ROOT/host.pid")" 2>/dev/null
  rm -f "$DEMO_ROOT/host.pid"
}

# A launcher folder as a player has it: both programs, launcher.version and the settings file.
demo_make_launcher_folder() {
  rm -rf "$DEMO_LAUNCHER_DIR" && mkdir -p "$DEMO_LAUNCHER_DIR"
  cp "$VM_LAUNCHER_EXE" "$VM_UPDATER_EXE" "$DEMO_LAUNCHER_DIR/"
  printf '%s' "$(demo_built_launcher_version)" >"$DEMO_LAUNCHER_DIR/launcher.version"
  cat >"$DEMO_LAUNCHER_DIR/launcher_config.json" <<JSON
{
  "install_dir": "$DEMO_GAME_DIR",
  "version_url": "$DEMO_HOST/downloads/version.json",
  "game_exe": "Vaelmoor",
  "auto_update": true,
  "minimize_to_tray": true,
  "launcher_version": "0.1.0"
}
JSON
}

demo_built_launcher_version() {
  [[ -n "${DEMO_LAUNCHER_VERSION:-}" ]] && { echo "$DEMO_LAUNCHER_VERSION"; return; }
  sed -n 's/^VAELMOOR_LAUNCHER_VERSION:STRING=//p' "$BUILD_DIR/CMakeCache.txt"
}

# demo_pids_of EXECUTABLE: ids of the processes running that very file (by its path).
demo_pids_of() {
  local wanted proc exe
  wanted=$(readlink -f "$1")
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ "$exe" == "$wanted" || "$exe" == "$wanted (deleted)" ]] && echo "${proc#/proc/}"
  done
  return 0
}

# Stops launchers (and a game) started from the demo's launcher folder, by process id.
demo_stop_launcher() {
  local pid
  for pid in $(demo_pids_of "$DEMO_LAUNCHER_DIR/VaelmoorLauncher") \
             $(demo_pids_of "$DEMO_GAME_DIR/Vaelmoor"); do
    kill "$pid" 2>/dev/null || true
  done
}

# Gives the session an X display: the user's own, or a private Xvfb.
demo_ensure_display() {
  [[ -n "${DISPLAY:-}" ]] || demo_start_display
}

# Starts a private Xvfb on a display number it picks itself (it writes the number once it
# accepts clients) and points DISPLAY at it. Without -noreset the server resets when its last
# client leaves, as the launcher does when it closes for its own update or is killed, and a
# launcher started during that reset has been seen to wait for its display for 90 s and fail.
demo_start_display() {
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$DEMO_ROOT/display" \
    >"$DEMO_ROOT/xvfb.log" 2>&1 &
  echo $! >"$DEMO_ROOT/xvfb.pid"
  local _
  for _ in $(seq 200); do
    if [[ -s "$DEMO_ROOT/display" ]]; then
      DISPLAY=":$(head -n1 "$DEMO_ROOT/display")"
      export DISPLAY
      return 0
    fi
    sleep 0.1
  done
  echo "the X server did not start within 20 s (see $DEMO_ROOT/xvfb.log)" >&2
  return 1
}

demo_stop_display() {
  [[ -f "$DEMO_ROOT/xvfb.pid" ]] && kill "$(cat "$DEMO_ROOT/xvfb.pid")" 2>/dev/null
  rm -f "$DEMO_ROOT/xvfb.pid"
}

# The launcher's window while it is on screen (none while hidden or closed).
demo_launcher_window() {
  xdotool search --onlyvisible --name '^Vaelmoor Launcher$' 2>/dev/null | head -n1
}

# True once the page shows in the window: the web view draws a while after the window appears,
# and until then the window is one flat colour.
demo_page_drawn() {
  local window spread
  window=$(demo_launcher_window)
  [[ -n "$window" ]] || return 1
  spread=$(import -display "$DISPLAY" -window "$window" -colorspace gray \
    -format '%[fx:int(1000*standard_deviation)]' info: 2>/dev/null) || return 1
  ((${spread:-0} > 20))
}

# demo_pixel_lit X Y: the page shows one of its blue buttons, undimmed, at X,Y of the window (the
# page's layout is fixed at 1280x720; a dialog dims what lies behind it).
demo_pixel_lit() {
  # shellcheck disable=SC2034 # getwindowgeometry sets all six; only X and Y count here
  local window r b X Y WIDTH HEIGHT SCREEN WINDOW
  window=$(demo_launcher_window)
  [[ -n "$window" ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  read -r r _ b < <(import -display "$DISPLAY" -window root -crop "1x1+$((X + $1))+$((Y + $2))" \
    -depth 8 txt:- 2>/dev/null | sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p')
  [[ -n "${b:-}" ]] && ((b >= 110 && b > r + 60))
}

# The "Got it!" button of the launcher's "What's New" dialog, which opens by itself once per
# launcher version; the point lies on it whether the notes loaded or the short fallback shows.
DEMO_GOT_IT_X=640
DEMO_GOT_IT_Y=467
demo_launcher_notes_shown() { demo_pixel_lit $((DEMO_GOT_IT_X - 50)) $DEMO_GOT_IT_Y; }

# demo_click X Y: a left click at X,Y of the launcher's window.
demo_click() {
  # shellcheck disable=SC2034 # getwindowgeometry sets all six; only X and Y count here
  local window X Y WIDTH HEIGHT SCREEN WINDOW
  window=$(demo_launcher_window)
  [[ -n "$window" ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --sync $((X + $1)) $((Y + $2)) click 1
}

# demo_wait_until_drawn SECONDS: waits until the launcher's page shows.
demo_wait_until_drawn() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    demo_page_drawn && return 0
    sleep 0.5
  done
  return 1
}

# demo_wait_for FILE SECONDS: waits until FILE exists.
demo_wait_for() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    [[ -e "$1" ]] && return 0
    sleep 0.25
  done
  return 1
}
