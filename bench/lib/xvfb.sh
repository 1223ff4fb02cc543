# The private X server of a benchmark run, sourced by the bench scripts.
#
#   start_private_xvfb WORK
#
# Starts Xvfb on a free display (1920x1080x24, no TCP listener, and never reset: a launcher that
# connects as the last client leaving would otherwise wait for its display for good), adds its
# pid to the caller's `started` array so that the caller's clean-up ends it, waits up to 20 s for
# it to take its display and exports DISPLAY. WORK gets its display number and its log.
start_private_xvfb() {
  local work=$1 _
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
  started+=($!)
  for _ in $(seq 100); do
    [[ -s "$work/display" ]] && break
    sleep 0.2
  done
  if [[ ! -s "$work/display" ]]; then
    printf 'the X server did not start within 20 s (see %s)\n' "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
}
