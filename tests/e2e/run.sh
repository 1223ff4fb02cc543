#!/usr/bin/env bash
# Whole-system test: the real launcher, its updater, the release tools and the local product host,
# under a private X server, driven by mouse clicks at the screen's fixed layout as a player would.
# It asserts on the files, the processes and the launcher's log, and leaves screenshots of every
# step in WORK/artifacts. It runs in network and process namespaces of its own, so the fixed
# ports of the loopback host and the launcher's single-instance guard meet nothing else on the
# machine, and nothing it started outlives it.
set -euo pipefail

# shellcheck source=tests/lib/system_test.sh
source "$(dirname "$0")/../lib/system_test.sh"
system_test_parse "$@"
system_test_enter_namespaces "$0" "$@"
signed=0
[[ -n "$DEMO_SIGNING_KEY" ]] && signed=1
ip link set lo up

export DEMO_ROOT=$WORK
rm -rf "$DEMO_ROOT"
mkdir -p "$DEMO_ROOT"
# shellcheck source=scripts/lib/demo.sh
source "$(dirname "$0")/../../scripts/lib/demo.sh"
ARTIFACTS=$DEMO_ROOT/artifacts
LAUNCHER_LOG=$DEMO_GAME_DIR/logs/launcher.log
UPDATER_LOG=$DEMO_LAUNCHER_DIR/updater.log
NEW_LAUNCHER_VERSION=0.7.1
mkdir -p "$ARTIFACTS"

# A fresh home: the web view's storage (the launcher changelog's "seen" mark) starts empty.
export HOME=$DEMO_ROOT/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$HOME/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
# The launcher and the updater trust the host's own CA through libcurl's bundle setting, so the
# test leaves the system's trust store alone. The web view does not read it: the launcher
# changelog it fetches falls back to its "Unable to load" text, which the test dismisses.
export CURL_CA_BUNDLE=$DEMO_CERTS/ca.pem
export VAELMOOR_DEMO_GAME_SECONDS=4

step_number=0
current_step="setting up"
shot_number=0

step() {
  step_number=$((step_number + 1))
  current_step="$step_number. $*"
  printf '\n=== %s (%ds)\n' "$current_step" "$SECONDS"
}
note() { printf '    %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

screenshot() {
  shot_number=$((shot_number + 1))
  local file
  file=$ARTIFACTS/$(printf '%02d' "$shot_number")-$1.png
  import -display "$DISPLAY" -window root "$file" 2>/dev/null && note "screenshot $file"
}

log_count() { grep -cF -- "$1" "$LAUNCHER_LOG" 2>/dev/null || true; }
# log_grown TEXT BEFORE: the log holds more lines with TEXT than the BEFORE counted earlier. Lines
# that an earlier step left must not pass for the one awaited, so each wait counts before its cause.
log_grown() { (($(log_count "$1") > $2)); }
file_is() { [[ -f "$1" && "$(cat "$1")" == "$2" ]]; }
log_has() { [[ -f "$LAUNCHER_LOG" ]] && grep -qF -- "$1" "$LAUNCHER_LOG"; }
launcher_pids() { demo_pids_of "$DEMO_LAUNCHER_DIR/VaelmoorLauncher"; }
game_pids() { demo_pids_of "$DEMO_GAME_DIR/Vaelmoor"; }
launcher_runs() { [[ -n "$(launcher_pids)" ]]; }
game_runs() { [[ -n "$(game_pids)" ]]; }
game_stopped() { ! game_runs; }
launcher_window() { demo_launcher_window; }
window_shown() { [[ -n "$(launcher_window)" ]]; }
window_hidden() { ! window_shown; }
has_pid() { grep -qx -- "$2" <<<"$1"; }
old_launcher_gone() { ! has_pid "$(launcher_pids)" "$1"; }
new_launcher_runs() {
  local pid
  for pid in $(launcher_pids); do [[ "$pid" != "$1" ]] && return 0; done
  return 1
}

expect_log() {
  log_has "$1" || fail "the launcher log lacks \"$1\""
  note "ok: log line \"$1\""
}

# The version record: version.txt holds VERSION, .vmversion its SHA-256 in lower-case hex.
expect_version_record() {
  file_is "$DEMO_GAME_DIR/version.txt" "$1" || fail "version.txt does not hold $1"
  local digest
  digest=$(sha256sum "$DEMO_GAME_DIR/version.txt" | cut -d' ' -f1)
  file_is "$DEMO_GAME_DIR/.vmversion" "$digest" || fail ".vmversion is not the digest of version.txt"
  note "ok: version.txt = $1, .vmversion = its digest"
}

# The release's own files, as demo_publish_game made them.
expect_game_files() {
  [[ -x "$DEMO_GAME_DIR/Vaelmoor" ]] || fail "the game executable is missing or not executable"
  cmp -s "$DEMO_GAME_DIR/Vaelmoor" "$VM_DEMO_GAME_EXE" || fail "the game executable differs"
  file_is "$DEMO_GAME_DIR/data/release.txt" "$1" || fail "data/release.txt does not hold $1"
  file_is "$DEMO_GAME_DIR/data/readme.txt" "Vaelmoor demo release $1" ||
    fail "data/readme.txt is not release $1's"
  note "ok: game files of release $1"
}

# fetched_less_than_package VERSION FROM WHAT: the host's log from line FROM on shows that WHAT
# fetched some of the package of VERSION by range requests, and less than all of it.
fetched_less_than_package() {
  local path=/downloads/game/Vaelmoor-$1.zip size fetched
  size=$(stat -c %s "$DEMO_SITE$path")
  fetched=$(tail -n +"$2" "$DEMO_ROOT/host.log" | awk -v path="$path" -v size="$size" '
    $3 == path { if ($5 ~ /^bytes=/) { split(substr($5, 7), r, "-"); b += r[2] - r[1] + 1 } else { b += size } }
    END { print b + 0 }')
  ((fetched > 0 && fetched < size)) || fail "$3 fetched $fetched of the package's $size bytes"
  note "ok: $3 fetched $fetched of the package's $size bytes"
}
host_log_lines() { wc -l <"$DEMO_ROOT/host.log"; }

page_idle() { demo_pixel_lit 1065 650; }
launcher_changelog_shown() { demo_launcher_notes_shown; }
page_drawn() { page_idle || launcher_changelog_shown; }

# click NAME X Y: a left click at X,Y of the launcher's 1280x720 page (the layout is fixed).
click() {
  demo_click "$2" "$3" || fail "no launcher window to click $1 in"
  note "clicked $1"
  sleep 0.4
}
# Where the buttons sit on the page (frontend markup and style; the browser layout test holds them).
click_update_button() { click '"Check for Updates"' 1150 605; }
click_play() { click '"PLAY"' 1150 675; }
click_settings() { click 'the settings button' 1145 35; }
click_dismiss_launcher_changelog() { click '"Got it!"' "$DEMO_GOT_IT_X" "$DEMO_GOT_IT_Y"; }
# The settings dialog before a launcher update is known, and with "Update Launcher" shown.
click_check_launcher_updates() { click '"Check for Launcher Updates"' 640 257; }
click_verify_files() { click '"Verify Game Files"' 640 423; }
click_close_settings() { click 'the settings close button' 852 166; }
click_update_launcher() { click '"Update Launcher"' 640 284; }
# The left of the "Update Launcher" button, undimmed: the check has found the new launcher (before
# it, and while it runs, nothing lit lies there).
launcher_update_offered() { demo_pixel_lit 470 284; }

start_launcher() {
  (cd "$DEMO_LAUNCHER_DIR" && exec ./VaelmoorLauncher) >>"$ARTIFACTS/launcher.output" 2>&1 &
}

finish() {
  local status=$?
  trap - EXIT
  if ((status != 0)); then
    echo "FAILED in step \"$current_step\" (exit status $status)" >&2
    [[ -n "${DISPLAY:-}" ]] && screenshot failure
    echo "--- launcher log ($LAUNCHER_LOG)" >&2
    tail -n 60 "$LAUNCHER_LOG" >&2 2>/dev/null || echo "(none)" >&2
    echo "--- launcher output" >&2
    tail -n 30 "$ARTIFACTS/launcher.output" >&2 2>/dev/null || echo "(none)" >&2
    echo "--- updater log ($UPDATER_LOG)" >&2
    cat "$UPDATER_LOG" >&2 2>/dev/null || echo "(none)" >&2
    echo "--- host log" >&2
    tail -n 20 "$DEMO_ROOT/host.log" >&2 2>/dev/null || true
  fi
  local pid
  for pid in $(launcher_pids) $(game_pids) $(demo_pids_of "$DEMO_LAUNCHER_DIR/VMUpdater"); do
    kill "$pid" 2>/dev/null || true
  done
  demo_stop_host
  demo_stop_display
  if ((status == 0)); then
    printf '\nPASSED in %ds; screenshots in %s\n' "$SECONDS" "$ARTIFACTS"
  else
    printf '\nFAILED after %ds; screenshots in %s\n' "$SECONDS" "$ARTIFACTS" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM

if ((signed)); then
  note "releases are signed with $DEMO_SIGNING_KEY"
else
  note "the programs were built without release keys: releases go out unsigned"
fi

step "local host, releases 1.0.0 of the game and $DEMO_LAUNCHER_VERSION of the launcher, a launcher folder"
DEMO_HOST_LOG_REQUESTS=1 demo_start_host
demo_publish_game 1.0.0
demo_publish_launcher "$DEMO_LAUNCHER_VERSION" "$VM_LAUNCHER_EXE"
demo_make_launcher_folder
demo_start_display || fail "the X server did not start"

step "first start installs game 1.0.0"
start_launcher
wait_until 90 "the launcher window appears" window_shown
# A fresh profile has not seen this launcher version's notes; the web view can't reach the
# host (see CURL_CA_BUNDLE above), so the dialog shows its fallback text.
wait_until 90 "the page shows the launcher's \"What's New\"" launcher_changelog_shown
wait_until 60 "the game is installed" test -s "$DEMO_GAME_DIR/.vmversion"
wait_until 20 "the launcher logs the finished update" log_has "Game update completed successfully"
expect_version_record 1.0.0
expect_game_files 1.0.0
expect_log "Checking for game updates"
expect_log "Update available: 1.0.0"
screenshot first-start-whats-new
click_dismiss_launcher_changelog
wait_until 10 "the dialog closes" page_idle
# The launcher checks once as it starts and the page once more a second after it loads; both must
# have finished, so that only the click can find the next release.
check_ends() { grep -cE -- "Update available: |Game is up to date|Update check failed" "$LAUNCHER_LOG" || true; }
own_checks_done() {
  local started
  started=$(log_count "Checking for game updates")
  ((started >= 2 && $(check_ends) >= started))
}
wait_until 30 "the launcher's and the page's own update checks have ended" own_checks_done
screenshot first-start-installed
checks_before=$(log_count "Checking for game updates")
updates_before=$(log_count "Game update completed successfully")

step "publish game 1.1.0; \"Check for Updates\" installs it"
demo_publish_game 1.1.0
log_from=$(($(host_log_lines) + 1))
click_update_button
# version.txt is written before .vmversion, and the first start logged a finished update already.
wait_until 60 "the launcher logs another finished update" \
  log_grown "Game update completed successfully" "$updates_before"
expect_log "Update available: 1.1.0"
log_grown "Checking for game updates" "$checks_before" || fail "the click ran no update check"
note "ok: the click ran an update check"
expect_version_record 1.1.0
expect_game_files 1.1.0
# Only the two text files changed: the update reads the package's directory and their entries.
fetched_less_than_package 1.1.0 "$log_from" "the update"
screenshot updated-to-1.1.0

if ((signed)); then
  step "a game manifest signed by another key is refused"
  [[ -s "$DEMO_GAME_DIR/.vmserial" ]] || fail "the install recorded no signature serial"
  other_key=$DEMO_ROOT/other-key
  minisign -G -W -p "$other_key.pub" -s "$other_key.key" >/dev/null
  DEMO_SIGNING_KEY=$other_key.key demo_publish_game 1.2.0
  checks_before=$(log_count "Checking for game updates")
  click_update_button
  wait_until 30 "the launcher refuses the manifest" log_has \
    "Update check failed: failed to fetch manifest: manifest signature refused: signature is by an unknown key"
  log_grown "Checking for game updates" "$checks_before" || fail "the click ran no update check"
  sleep 0.5
  screenshot refused-foreign-signature
  expect_version_record 1.1.0
  expect_game_files 1.1.0
  # The studio's own release again, for the steps that follow.
  demo_publish_game 1.1.0
fi

step "a damaged game file is repaired by \"Verify Game Files\""
printf 'damaged' >"$DEMO_GAME_DIR/data/readme.txt"
log_from=$(($(host_log_lines) + 1))
click_settings
screenshot settings
click_verify_files
wait_until 60 "the verification ends" log_has "Game files verification completed successfully"
expect_log "Starting game files verification"
expect_log "Repairing game files"
expect_game_files 1.1.0
expect_version_record 1.1.0
fetched_less_than_package 1.1.0 "$log_from" "the repair"
screenshot repaired
click_close_settings

step "PLAY starts the game, the launcher hides and comes back when it ends"
click_play
wait_until 20 "the game process runs" game_runs
note "game process: $(game_pids)"
wait_until 10 "the launcher window hides" window_hidden
expect_log "Game started successfully"
screenshot game-running
wait_until 30 "the game ends by itself" game_stopped
wait_until 15 "the launcher window is back" window_shown
wait_until 10 "the launcher logs the game's end" log_has "Game closed, launcher restored"
screenshot launcher-back

step "launcher $NEW_LAUNCHER_VERSION is published and installed from the settings dialog"
old_launcher=$(launcher_pids)
note "running launcher: $old_launcher"
# Counted before the click: the updater starts the new launcher as soon as launcher.version is
# written, and that one may open its log before this script sees the new version.
starts_before=$(log_count "Logger initialized")
demo_publish_launcher "$NEW_LAUNCHER_VERSION" "$VM_LAUNCHER_EXE"
click_settings
click_check_launcher_updates
wait_until 30 "the settings dialog offers \"Update Launcher\"" launcher_update_offered
screenshot launcher-update-offered
click_update_launcher
wait_until 30 "the launcher sees the updater's signal" \
  log_has "Update signal detected, closing launcher for update"
wait_until 30 "the old launcher quits" old_launcher_gone "$old_launcher"
wait_until 60 "launcher.version says $NEW_LAUNCHER_VERSION" \
  file_is "$DEMO_LAUNCHER_DIR/launcher.version" "$NEW_LAUNCHER_VERSION"
# A relaunched launcher that ends before it opens its log met the single-instance guard of the old
# one, still being torn down, or found no display; it says so only on its standard error, which
# the updater discards.
new_launcher_started() { log_grown "Logger initialized" "$starts_before"; }
wait_until 30 "the updater starts the new launcher" \
  eval 'new_launcher_runs "$old_launcher" || new_launcher_started'
note "new launcher: $(launcher_pids)"
new_launcher_ended_early() { ! new_launcher_started && ! launcher_runs; }
wait_until 90 "the new launcher opens its log or ends" eval 'new_launcher_started || new_launcher_ended_early'
new_launcher_started ||
  fail "the relaunched launcher ended before it opened its log (the old one still held the single-instance name?)"
wait_until 90 "the new launcher's window appears" window_shown
wait_until 90 "the new launcher's page is drawn" page_drawn
wait_until 30 "the new launcher proves itself" \
  file_is "$DEMO_LAUNCHER_DIR/launcher.proof" "$NEW_LAUNCHER_VERSION"
[[ ! -e "$DEMO_LAUNCHER_DIR/launcher.pending" ]] || fail "the launcher update's trial was left open"
[[ -f "$UPDATER_LOG" ]] || fail "the updater wrote no updater.log"
[[ ! -e "$DEMO_LAUNCHER_DIR/.update-signal" ]] || fail "the signal file was left behind"
cmp -s "$DEMO_LAUNCHER_DIR/VaelmoorLauncher" "$VM_LAUNCHER_EXE" ||
  fail "the installed launcher is not the published one"
note "ok: updater.log written, signal file gone, launcher replaced"
if ((signed)); then
  [[ -s "$DEMO_LAUNCHER_DIR/launcher.serial" ]] || fail "the updater recorded no signature serial"
  note "ok: launcher.serial holds $(cat "$DEMO_LAUNCHER_DIR/launcher.serial")"
fi
screenshot new-launcher
