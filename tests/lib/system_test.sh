# shellcheck shell=bash
# What the whole-system test (tests/e2e/run.sh) and the kill suite (tests/kill/run.sh) share:
# their command line, which names the programs of the build tree and a work folder, and their move
# into network and process namespaces of their own, where the fixed ports of the loopback host and
# the launcher's single-instance guard meet nothing else and nothing started outlives the test.
# Source this file; it defines functions only.

# system_test_parse ARGS...: sets VM_LAUNCHER_EXE, VM_UPDATER_EXE, VM_PUBLISH_EXE, VM_HOST_EXE,
# VM_DEMO_GAME_EXE (absolute), DEMO_LAUNCHER_VERSION and WORK (absolute) from --launcher,
# --updater, --publish, --host, --demo-game, --launcher-version and --work, and DEMO_SIGNING_KEY
# (absolute) from --signing-key: the minisign secret key whose public half the programs were built
# with, empty when they were built without keys and releases go out unsigned. Any other option
# "--name value" lands in the array SYSTEM_TEST_OPTIONS as "name=value".
system_test_parse() {
  SYSTEM_TEST_OPTIONS=()
  DEMO_SIGNING_KEY=""
  while (($# > 0)); do
    [[ $# -ge 2 && $1 == --* ]] || system_test_usage
    case $1 in
      --launcher) VM_LAUNCHER_EXE=$2 ;;
      --updater) VM_UPDATER_EXE=$2 ;;
      --publish) VM_PUBLISH_EXE=$2 ;;
      --host) VM_HOST_EXE=$2 ;;
      --demo-game) VM_DEMO_GAME_EXE=$2 ;;
      --launcher-version) DEMO_LAUNCHER_VERSION=$2 ;;
      --work) WORK=$2 ;;
      --signing-key) DEMO_SIGNING_KEY=$(realpath -m "$2") ;;
      *) SYSTEM_TEST_OPTIONS+=("${1#--}=$2") ;;
    esac
    shift 2
  done
  local required
  for required in VM_LAUNCHER_EXE VM_UPDATER_EXE VM_PUBLISH_EXE VM_HOST_EXE VM_DEMO_GAME_EXE \
    DEMO_LAUNCHER_VERSION WORK; do
    [[ -n "${!required:-}" ]] || system_test_usage
  done
  WORK=$(realpath -m "$WORK")
  local program
  for program in VM_LAUNCHER_EXE VM_UPDATER_EXE VM_PUBLISH_EXE VM_HOST_EXE VM_DEMO_GAME_EXE; do
    printf -v "$program" '%s' "$(realpath -m "${!program}")"
  done
  export VM_LAUNCHER_EXE VM_UPDATER_EXE VM_PUBLISH_EXE VM_HOST_EXE VM_DEMO_GAME_EXE \
    DEMO_LAUNCHER_VERSION DEMO_SIGNING_KEY
}

system_test_usage() {
  echo "usage: $(basename "$0") --launcher EXE --updater EXE --publish EXE --host EXE" \
    "--demo-game EXE --launcher-version V [--signing-key FILE] --work DIR [--name value]..." >&2
  exit 2
}

# system_test_enter_namespaces SCRIPT ARGS...: runs SCRIPT again with ARGS in network and process
# namespaces of its own and does not come back; returns at once when already inside them. Exits
# with 77 (skipped) where no such namespaces can be made.
system_test_enter_namespaces() {
  [[ -n "${VM_SYSTEM_TEST_NAMESPACED:-}" ]] && return 0
  if unshare --net --pid --mount-proc --kill-child true 2>/dev/null; then
    export VM_SYSTEM_TEST_NAMESPACED=1
    exec unshare --net --pid --mount-proc --kill-child bash "$@"
  fi
  echo "SKIP: no private network and process namespaces can be made here" >&2
  exit 77
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds; calls the script's `fail`
# when SECONDS pass first, and its `note` once it succeeded.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what did not happen within ${limit}s"
    sleep 0.2
  done
  note "ok: $what"
}
