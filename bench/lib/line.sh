# An emulated line between two network namespaces of the bench's own: a veth pair whose two ends
# each send through a `tbf` at the line's total rate. Sourced by the benchmarks; needs root.
#
#   line_up NAME RATE_MBIT     makes "$NAME-s" (server, 10.77.0.1) and "$NAME-c" (client,
#                              10.77.0.2), both with loopback up
#   in_server CMD... / in_client CMD...   runs CMD in that namespace
#   "${LINE_SERVER[@]}" CMD... &          the same for a command started in the background whose
#                                         pid ($!) must be the command's own (a function in the
#                                         background runs in a subshell of its own)
#   line_down                  removes both namespaces and with them the pair (idempotent)
#
# line_down is what the caller's EXIT trap calls; the pair's ends live inside the namespaces, so
# nothing of the line outlives them.

LINE_NAME=""
LINE_SERVER=()
LINE_SERVER_IP=10.77.0.1
LINE_CLIENT_IP=10.77.0.2

line_up() {
  local name=$1 rate=$2
  LINE_NAME=$name
  LINE_SERVER=(ip netns exec "$name-s")
  ip netns add "$name-s"
  ip netns add "$name-c"
  # Interface names are at most 15 characters; the namespaces keep them apart.
  ip link add vmline-s netns "$name-s" type veth peer name vmline-c netns "$name-c"
  ip -n "$name-s" addr add "$LINE_SERVER_IP/30" dev vmline-s
  ip -n "$name-c" addr add "$LINE_CLIENT_IP/30" dev vmline-c
  local side
  for side in s c; do
    ip -n "$name-$side" link set lo up
    ip -n "$name-$side" link set "vmline-$side" up
    # A burst of a few milliseconds of the rate, and a queue of about one round trip.
    ip netns exec "$name-$side" tc qdisc add dev "vmline-$side" root tbf rate "${rate}mbit" \
      burst "$((rate * 1000 / 8 * 4 / 1000 + 16))kb" latency 100ms
  done
}

in_server() { ip netns exec "$LINE_NAME-s" "$@"; }
in_client() { ip netns exec "$LINE_NAME-c" "$@"; }

line_down() {
  [[ -n "$LINE_NAME" ]] || return 0
  local side pid
  # Whatever still runs inside goes first, so the namespaces can go.
  for side in s c; do
    for pid in $(ip netns pids "$LINE_NAME-$side" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  ip netns del "$LINE_NAME-s" 2>/dev/null || true
  ip netns del "$LINE_NAME-c" 2>/dev/null || true
  LINE_NAME=""
}
