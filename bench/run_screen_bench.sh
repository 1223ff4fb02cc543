#!/usr/bin/env bash
# What the launcher's screen costs while it rests, side by side with a bare GTK/WebKit window
# (vm-screen-window) that shows the same built page in the same state, under a private Xvfb
# (software rendering) in private network and process namespaces (the local product host's fixed
# ports and the launcher's single-instance guard meet nothing else on the machine).
#
#   bench/run_screen_bench.sh [build-dir [before-build-dir]]      (default build/bench-screen)
#   BENCH_STARTS=5 BENCH_PAINTS=10 BENCH_SECONDS=4 BENCH_RUNS=3 BENCH_SETTLE=5 BENCH_KEEP=1
#       starts of each side, further starts for the first paint alone, length and number of the
#       measuring windows in each start, pause before them, keep the work folder
#
# Each side is started BENCH_STARTS times in every state: what the web engine's page process holds
# after a start varies by tens of MiB from one start to the next, for the same page in the same
# state, so one start of each side says little about either. In every state the two sides' starts
# come right after each other, the launcher's first in odd starts and the bare window's in even
# ones, so that whatever else the machine does during a run weighs on both alike. In each start it
# measures, over BENCH_RUNS windows of BENCH_SECONDS after BENCH_SETTLE seconds of rest, and the
# table gives the median over the starts of each start's median (the CPU range spans every window,
# and shows how noisy the machine was):
#   CPU   % of one core, /proc/<pid>/stat summed over the window's process and its WebKit
#         children (WebKitWebProcess, WebKitNetworkProcess);
#   PSS   /proc/<pid>/smaps_rollup summed likewise, at the end of each window;
#   paint first paint: from the start of the process until PLAY shows lit on screen (starts
#         whose page opens with a dialog over PLAY have none). It varies by a few hundred ms
#         from one start to the next, for either side, so after the measured starts each side is
#         started BENCH_PAINTS more times in each state that has one, for its first paint alone,
#         and the median is taken over all of them;
#   upd/s screen updates per second (X Damage), whatever CPU the window gets: on a busy machine a
#         window can be starved below the rate it asks for, and then shows less CPU than it needs.
# States: the launcher's first start, which installs the game with "What's New" open over the
# screen; the screen after that install (dialog dismissed); a fresh start with the game current;
# a launcher update available (the settings badge pulses); and hidden while the game runs (the
# bare window has no such state). The bare window gets the same status, texts and events from a
# small stand-in for the core (screen_stub_bridge.js), the check the page asks for a second after
# it loads included, and comes to each state the same way: its state after the install is its
# "What's New" window, dismissed by the same click (the dialog's fetch of the release notes and
# its blurred layers are part of both sides' history). Next to the screenshots, for each start,
# each measured process's PSS and the clock ticks it used while measured (*.processes) and its
# smaps (*.smaps.NAME), for seeing where the memory and the time go. A second build directory (a
# build of an earlier tree) is measured the same way in the same run, for a before/after table.
#
# The release build with -DVAELMOOR_BUILD_BENCH=ON, made for the local host
# https://127.0.0.1:47443, lands in build-dir. Needs Xvfb, xdotool and ImageMagick's import
# (scripts/setup installs them), and unshare (root or user namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [[ -z "${VM_SCREEN_BENCH_NAMESPACED:-}" ]]; then
  build=${1:-build/bench-screen}
  cmake --preset release -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_REQUIRE_RELEASE_KEYS=OFF \
    -DVAELMOOR_WEB_HOST=https://127.0.0.1:47443 >/dev/null
  cmake --build "$build" -j2 --target VaelmoorLauncher vm-publish vm-host vaelmoor-demo-game \
    vm-screen-window vm-screen-probe
  builds=("$(realpath "$build")")
  [[ $# -ge 2 ]] && builds+=("$(realpath "$2")")
  export VM_SCREEN_BENCH_NAMESPACED=1
  exec unshare --net --pid --mount-proc --kill-child bash "$0" "${builds[@]}"
fi
ip link set lo up

SECONDS_MEASURED=${BENCH_SECONDS:-4}
RUNS=${BENCH_RUNS:-3}
STARTS=${BENCH_STARTS:-5}
PAINTS=${BENCH_PAINTS:-10}
SETTLE=${BENCH_SETTLE:-5}
TOOLS=$1/tools
BENCH=$1/bench
HZ=$(getconf CLK_TCK)
# The launcher's window is centred on the 1920x1080 screen; PLAY's blue lies at 1065,650 of it.
WINDOW_X=320
WINDOW_Y=180
PLAY_X=$((WINDOW_X + 1065))
PLAY_Y=$((WINDOW_Y + 650))
GOT_IT_X=$((WINDOW_X + 640))
GOT_IT_Y=$((WINDOW_Y + 467))
PLAY_CLICK_X=$((WINDOW_X + 1150))
PLAY_CLICK_Y=$((WINDOW_Y + 675))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-screen-bench-XXXXXX")
SHOTS=$1/screen-bench
rm -rf "$SHOTS" && mkdir -p "$SHOTS"
export HOME=$WORK/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/runtime NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

say() { printf '[screen-bench] %s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  exit 1
}

# wait_until SECONDS WHAT COMMAND...
wait_until() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what did not happen within the time allowed"
    sleep 0.2
  done
}

source "$ROOT/bench/lib/xvfb.sh"
start_private_xvfb "$WORK" || fail "the X server start"

# --- measuring ---------------------------------------------------------------------------------

# The process and all its descendants, but none running EXCLUDE (the game).
tree_pids() {
  local root=$1 exclude=${2:-} pid
  ps -e -o pid=,ppid= | awk -v root="$root" '
    { parent[$1] = $2; order[NR] = $1 }
    END {
      keep[root] = 1
      for (changed = 1; changed; ) {
        changed = 0
        for (i in order) { p = order[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      }
      for (p in keep) print p
    }' | while read -r pid; do
    [[ -n "$exclude" && "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$exclude" ]] || echo "$pid"
  done
}

# Clock ticks (user + system) used so far by the processes named.
cpu_ticks() {
  local total=0 pid stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

pss_kib() {
  local total=0 pid value
  for pid in "$@"; do
    value=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# window_cpu PIDS... -> CPU % of one core over one measuring window, and updates per second.
window_cpu() {
  local ticks0 ticks1 ns0 ns1 probe
  "$BENCH/vm-screen-probe" updates --seconds "$SECONDS_MEASURED" >"$WORK/updates" &
  probe=$!
  ticks0=$(cpu_ticks "$@")
  ns0=$(date +%s%N)
  sleep "$SECONDS_MEASURED"
  ticks1=$(cpu_ticks "$@")
  ns1=$(date +%s%N)
  wait "$probe"
  awk -v ticks=$((ticks1 - ticks0)) -v ns=$((ns1 - ns0)) -v hz="$HZ" -v updates="$(cut -d' ' -f1 "$WORK/updates")" \
    'BEGIN { printf "%.1f %s\n", ticks / hz / (ns / 1e9) * 100, updates }'
}

# median_of FIELD: the median of one field over the measuring windows.
median_of() {
  cut -d' ' -f"$1" "$WORK/windows" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# measure PID [EXCLUDE_EXE] -> "cpu% cpu-range pss_mib updates_per_s": the medians of RUNS windows
# (the machine is shared, so one window says little) and the lowest and highest CPU.
measure() {
  local pids pid run
  local -A ticks_before
  sleep "$SETTLE"
  mapfile -t pids < <(tree_pids "$@")
  for pid in "${pids[@]}"; do ticks_before[$pid]=$(cpu_ticks "$pid"); done
  # PSS at the end of every window, not once: another program on the machine that maps the same
  # libraries for a moment takes a share of their pages, whichever side is being measured.
  for ((run = 0; run < RUNS; run++)); do
    printf '%s %s\n' "$(window_cpu "${pids[@]}")" "$(pss_kib "${pids[@]}")"
  done >"$WORK/windows"
  rm -f "$WORK"/smaps.*
  for pid in "${pids[@]}"; do
    printf '%s %s %s\n' "$(cat "/proc/$pid/comm" 2>/dev/null)" "$(pss_kib "$pid")" \
      "$(($(cpu_ticks "$pid") - ticks_before[$pid]))"
    cp "/proc/$pid/smaps" "$WORK/smaps.$(cat "/proc/$pid/comm" 2>/dev/null)" 2>/dev/null || true
  done >"$WORK/processes"
  local updates pss
  updates=$(median_of 2)
  pss=$(median_of 3)
  cut -d' ' -f1 "$WORK/windows" | sort -n | awk -v pss="$pss" -v updates="$updates" '
    { v[NR] = $1 }
    END { printf "%s %s-%s %.0f %s\n", v[int((NR + 1) / 2)], v[1], v[NR], pss / 1024, updates }'
}

# start_probe: watches for PLAY to light up; first_paint START_MS sets paint to the time it took.
start_probe() {
  rm -f "$WORK/painted"
  "$BENCH/vm-screen-probe" first-paint --x "$PLAY_X" --y "$PLAY_Y" --timeout 120 \
    >"$WORK/painted" 2>/dev/null &
  probe_pid=$!
}
first_paint() {
  paint="-"
  if wait "$probe_pid" && [[ -s "$WORK/painted" ]]; then
    paint=$(($(cat "$WORK/painted") - $1))
  fi
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

screenshot() {
  import -display "$DISPLAY" -window root -crop "1280x720+$WINDOW_X+$WINDOW_Y" +repage \
    "$SHOTS/$1.png" 2>/dev/null || true
}

click() {
  xdotool mousemove --sync "$1" "$2" click 1
  # The pointer leaves the window, so that nothing rests in a hover state.
  xdotool mousemove --sync 5 5
}

window_shown() { [[ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]]; }
window_hidden() { ! window_shown "$1"; }

results=()
# record LABEL STATE WHICH "CPU CPU-RANGE PSS UPD PAINT", and the measured processes of this start
# (name, PSS KiB, clock ticks used over the measuring windows).
record() {
  results+=("$1|$2|$3|$4")
  cp "$WORK/processes" "$SHOTS/$1-$2-$3-start$start.processes"
  local smaps
  for smaps in "$WORK"/smaps.*; do
    [[ -e "$smaps" ]] && cp "$smaps" "$SHOTS/$1-$2-$3-start$start.${smaps##*/}"
  done
}

# --- the local product host and the launcher folder ---------------------------------------------

start_host() {
  mkdir -p "$WORK/site" "$WORK/certs"
  "$TOOLS/vm-host" --root "$WORK/site" --cert-dir "$WORK/certs" --quiet \
    --http-port 47080 --https-port 47443 --port-file "$WORK/host.ports" >"$WORK/host.log" 2>&1 &
  started+=($!)
  wait_until 20 "the local host start" test -s "$WORK/host.ports"
  export CURL_CA_BUNDLE=$WORK/certs/ca.pem
}

publish_game() {
  local source=$WORK/game-$1
  mkdir -p "$source/data"
  cp "$TOOLS/vaelmoor-demo-game" "$source/Vaelmoor"
  printf '%s' "$1" >"$source/data/release.txt"
  "$TOOLS/vm-publish" game --source "$source" --version "$1" --base-url https://127.0.0.1:47443 \
    --out "$WORK/site" --release-date today >/dev/null
}

publish_launcher() {
  "$TOOLS/vm-publish" launcher --launcher "$2" --version "$1" --base-url https://127.0.0.1:47443 \
    --out "$WORK/site" >/dev/null
}

# make_folder BUILD: a launcher folder with an empty game folder.
make_folder() {
  folder=$WORK/launcher
  rm -rf "$folder" "$HOME/.local/share/vaelmoor-launcher" "$HOME/.cache/vaelmoor-launcher"
  mkdir -p "$folder"
  cp "$1/src/VaelmoorLauncher" "$folder/"
  printf '%s' "$version" >"$folder/launcher.version"
  cat >"$folder/launcher_config.json" <<JSON
{
  "install_dir": "$folder/Game",
  "version_url": "https://127.0.0.1:47443/downloads/version.json",
  "game_exe": "Vaelmoor",
  "auto_update": true,
  "launcher_version": "$version"
}
JSON
}

start_launcher() {
  start_probe
  launched_at=$(now_ms)
  (cd "$folder" && exec ./VaelmoorLauncher) >>"$WORK/launcher.output" 2>&1 &
  launcher_pid=$!
  started+=("$launcher_pid")
  wait_until 120 "the launcher's window" window_shown '^Vaelmoor Launcher$'
}

stop_launcher() {
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
}

log_has() { grep -qF -- "$1" "$folder/Game/logs/launcher.log" 2>/dev/null; }
game_pid() {
  local pid
  for pid in $(pgrep -x Vaelmoor); do
    [[ "$(readlink "/proc/$pid/exe")" == "$folder/Game/Vaelmoor" ]] && echo "$pid"
  done
}
game_runs() { [[ -n "$(game_pid)" ]]; }
badge_shown() {
  # The badge's red dot on the settings button (top right of the window).
  local r g b
  read -r r g b < <(import -display "$DISPLAY" -window root \
    -crop "1x1+$((WINDOW_X + 1155))+$((WINDOW_Y + 25))" -depth 8 txt:- 2>/dev/null |
    sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p')
  [[ -n "${b:-}" ]] && ((r >= 150 && r > b + 60))
}

# --- the bare window -----------------------------------------------------------------------------

# start_bare BUILD JSON: starts the bare window with the built page of BUILD and the core's
# stand-in in the state JSON, and a watch for its first paint; sets bare_pid and bare_at.
start_bare() {
  {
    cat "$ROOT/bench/screen_stub_bridge.js"
    printf '(%s);\n' "$2"
  } >"$WORK/stub.js"
  rm -rf "$WORK/bare-data"
  start_probe
  bare_at=$(now_ms)
  "$BENCH/vm-screen-window" --root "$1/frontend-dist" --script "$WORK/stub.js" \
    --data-dir "$WORK/bare-data" >>"$WORK/bare.output" 2>&1 &
  bare_pid=$!
  started+=("$bare_pid")
  wait_until 120 "the bare window" window_shown '^Vaelmoor Bench Window$'
}

# bare STATE PAINTED [NEXT]: the bare window with the built page of the build measured in a state;
# with NEXT, the dialog over the page is then dismissed as the launcher's is, and the same window
# is measured once more in state NEXT, so that both sides come to it by the same way.
bare() {
  local state=$1 painted=$2 next=${3:-} pid paint="-"
  say "$label, start $start: the bare window, $state"
  start_bare "$build" "{$(bare_state "$state")}"
  pid=$bare_pid
  if [[ "$painted" == yes ]]; then
    first_paint "$bare_at"
  else
    kill "$probe_pid" 2>/dev/null || true
    sleep 3
  fi
  local figures
  figures=$(measure "$pid")
  screenshot "$label-$state-bare"
  record "$label" "$state" bare "$figures $paint"
  if [[ -n "$next" ]]; then
    click "$GOT_IT_X" "$GOT_IT_Y"
    record "$label" "$next" bare "$(measure "$pid") -"
    screenshot "$label-$next-bare"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- one build, every state ---------------------------------------------------------------------

# run_build BUILD LABEL: every state of both sides, STARTS times, and the further starts for the
# first paint alone; the functions below read BUILD as $build.
run_build() {
  local build=$1
  label=$2
  version=$(sed -n 's/^VAELMOOR_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
  say "$label: $build (launcher $version)"
  rm -rf "$WORK/site"
  publish_game 1.0.0
  export VAELMOOR_DEMO_GAME_SECONDS=$((SETTLE + SECONDS_MEASURED * RUNS + 30))
  for ((start = 1; start <= STARTS; start++)); do
    publish_launcher "$version" "$build/src/VaelmoorLauncher"
    make_folder "$build"
    in_turn launcher_installs "bare whats-new no after-install"
    in_turn launcher_fresh_start "bare fresh-start yes"
    publish_launcher 99.0.0 "$build/src/VaelmoorLauncher"
    in_turn launcher_update_available "bare update-available yes"
  done
  for ((start = 1; start <= PAINTS; start++)); do
    say "$label, first paint alone, start $start of $PAINTS"
    publish_launcher "$version" "$build/src/VaelmoorLauncher"
    in_turn "launcher_paint fresh-start" "bare_paint fresh-start"
    publish_launcher 99.0.0 "$build/src/VaelmoorLauncher"
    in_turn "launcher_paint update-available" "bare_paint update-available"
  done
}

# in_turn "LAUNCHER COMMAND" "BARE COMMAND" (words without spaces): one side's start right after
# the other's, the launcher first in odd starts and the bare window first in even ones, so that
# whatever else the machine does over a run weighs on both sides alike.
in_turn() {
  if ((start % 2 == 1)); then
    $1
    $2
  else
    $2
    $1
  fi
}

# launcher_installs: the launcher's first start, from a folder without the game: it
# installs the game with "What's New" open; then the dialog is dismissed.
launcher_installs() {
  say "$label, start $start of $STARTS: first start: the launcher installs the game, \"What's New\" open"
  start_launcher
  kill "$probe_pid" 2>/dev/null || true
  wait_until 180 "the install" test -s "$folder/Game/.vmversion"
  wait_until 30 "the logged end of the install" log_has "Game update completed successfully"
  record "$label" whats-new launcher "$(measure "$launcher_pid") -"
  screenshot "$label-whats-new-launcher"
  click "$GOT_IT_X" "$GOT_IT_Y"
  say "$label, start $start: after the install"
  record "$label" after-install launcher "$(measure "$launcher_pid") -"
  screenshot "$label-after-install-launcher"
  stop_launcher
}

# launcher_fresh_start: a start with the game current, then hidden while the game runs.
launcher_fresh_start() {
  say "$label, start $start: fresh start, game current"
  start_launcher
  first_paint "$launched_at"
  record "$label" fresh-start launcher "$(measure "$launcher_pid") $paint"
  screenshot "$label-fresh-start-launcher"

  say "$label, start $start: hidden while the game runs"
  click "$PLAY_CLICK_X" "$PLAY_CLICK_Y"
  wait_until 30 "the game start" game_runs
  wait_until 30 "the launcher hiding" window_hidden '^Vaelmoor Launcher$'
  record "$label" hidden launcher "$(measure "$launcher_pid" "$folder/Game/Vaelmoor") -"
  kill "$(game_pid)" 2>/dev/null || true
  stop_launcher
}

# launcher_update_available: a start with a launcher update published.
launcher_update_available() {
  say "$label, start $start: a launcher update available"
  start_launcher
  first_paint "$launched_at"
  wait_until 30 "the update badge" badge_shown
  record "$label" update-available launcher "$(measure "$launcher_pid") $paint"
  screenshot "$label-update-available-launcher"
  stop_launcher
}

# launcher_paint STATE and bare_paint STATE: one more start of a side in a state that shows
# PLAY lit, for its first paint alone, with the game installed and "What's New" seen as the
# measured starts leave them.
launcher_paint() {
  start_launcher
  first_paint "$launched_at"
  sleep 1
  stop_launcher
  results+=("$label|$1|launcher|- - - - $paint")
}
bare_paint() {
  start_bare "$build" "{$(bare_state "$1")}"
  first_paint "$bare_at"
  sleep 1
  kill "$bare_pid" 2>/dev/null || true
  wait "$bare_pid" 2>/dev/null || true
  results+=("$label|$1|bare|- - - - $paint")
}

# bare_state STATE: what the bare window's stand-in for the core answers and sends in STATE, as
# the launcher's core does in it (the page's own check a second after it loads included).
bare_state() {
  local launcher="\"launcherVersion\": \"$version\""
  # The core's check has ended by the time the page first asks for the status.
  local checked="$launcher, \"status\": \"Up to date!\", \"checkEvents\": [[\"statusUpdate\", \"Checking for updates...\"], [\"statusUpdate\", \"Up to date!\"]]"
  case $1 in
  whats-new) echo "$launcher, \"status\": \"Ready to play\", \"seen\": null, \"events\": [[\"downloadProgress\", {\"percent\": 100, \"speedBytes\": 0, \"etaSeconds\": 0}], [\"updateComplete\"]]" ;;
  fresh-start) echo "$checked" ;;
  update-available) echo "$checked, \"launcherUpdate\": true" ;;
  esac
}

start_host
run_build "$1" now
[[ $# -ge 2 ]] && run_build "$2" before

# --- the table -----------------------------------------------------------------------------------

# Every start's figures ("build|state|side|CPU CPU-range PSS upd/s paint"), for reading the spread.
printf '%s\n' "${results[@]}" >"$SHOTS/starts"

printf '%s\n' "${results[@]}" | awk -F'|' -v load="$(cut -d' ' -f1-3 /proc/loadavg)" \
  -v runs="$RUNS" -v seconds="$SECONDS_MEASURED" -v starts="$STARTS" '
  function ratio(a, b) { return (a == "-" || b == "-" || b + 0 == 0) ? "-" : sprintf("%.2f", a / b) }
  # The median of the values kept under (k, side, field), "-" when none was measured.
  function median(k, side, field,    count, i, j, v, t) {
    count = 0
    for (i = 1; i <= got[k, side]; i++) {
      if (value[k, side, field, i] == "-") continue
      v[++count] = value[k, side, field, i] + 0
    }
    if (count == 0) return "-"
    for (i = 2; i <= count; i++)
      for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return v[int((count + 1) / 2)]
  }
  {
    split($4, f, " ")
    key = $1 "|" $2
    if (!(key in seen)) { seen[key] = 1; keys[++n] = key }
    i = ++got[key, $3]
    value[key, $3, "cpu", i] = f[1]; value[key, $3, "pss", i] = f[3]
    value[key, $3, "upd", i] = f[4]; value[key, $3, "paint", i] = f[5]
    # A start for its first paint alone has no other figures.
    if (f[2] == "-") next
    split(f[2], r, "-")
    if (!((key, $3) in low) || r[1] + 0 < low[key, $3]) low[key, $3] = r[1] + 0
    if (!((key, $3) in high) || r[2] + 0 > high[key, $3]) high[key, $3] = r[2] + 0
  }
  END {
    printf "\nScreen at rest under Xvfb, %s starts of each side: CPU %% of one core (median over the\n", starts
    printf "starts of each start'"'"'s median of %s windows of %s s, and the range of every window), screen\n", runs, seconds
    printf "updates per second, PSS in MiB and first paint in ms (medians over the starts, and for\n"
    printf "the first paint over the further starts for it alone);\n"
    printf "load average at the end: %s\n\n", load
    printf "| build | state | launcher CPU | bare CPU | ratio | launcher upd/s | bare upd/s | launcher PSS | bare PSS | ratio | launcher paint | bare paint | ratio |\n"
    printf "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    for (i = 1; i <= n; i++) {
      k = keys[i]; split(k, parts, "|")
      for (s = 1; s <= 2; s++) {
        side = s == 1 ? "launcher" : "bare"
        if (!((k, side) in got)) { c[side] = "-"; cr[side] = "-"; p[side] = "-"; u[side] = "-"; fp[side] = "-"; continue }
        c[side] = median(k, side, "cpu"); cr[side] = c[side] " (" low[k, side] "-" high[k, side] ")"
        p[side] = median(k, side, "pss"); u[side] = median(k, side, "upd"); fp[side] = median(k, side, "paint")
      }
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", parts[1], parts[2],
        cr["launcher"], cr["bare"], ratio(c["launcher"], c["bare"]), u["launcher"], u["bare"],
        p["launcher"], p["bare"], ratio(p["launcher"], p["bare"]), fp["launcher"], fp["bare"],
        ratio(fp["launcher"], fp["bare"])
    }
  }'
say "screenshots of every state and every start's figures (starts): $SHOTS"
