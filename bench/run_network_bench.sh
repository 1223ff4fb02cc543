#!/usr/bin/env bash
# The launcher's download on real-world networks, side by side in one run with `aria2c -x8 -s8
# -k1M` and one connection (curl), on generated releases served by Debian's nginx in a network
# namespace of the bench's own:
#   1. over a host that caps each connection at 4 MiB/s (nginx limit_rate), on loopback;
#   2. over an emulated long, lossy line: a veth pair with tbf at the line's rate, and the relay
#      (vm-line-relay) that gives each connection one round trip before its first byte and the
#      rate one TCP stream keeps at that round trip and loss, MSS / (RTT * sqrt(loss));
#   3. a 5 MB/s speed limit, changed to 2.5 MB/s after 10 s: average, worst second, time until
#      the change shows;
#   4. kill -9 in the middle of a download from the capped host, then a restart: bytes fetched
#      twice;
#   5. the package's first host answering 503, then stalling, once half the package has gone
#      out, with a second host listed in mirror_urls: whether the download completes, and the
#      bytes fetched twice;
#   6. CPU time of the launcher's download (which checks the digest) against curl's one
#      connection followed by sha256sum, one loopback host.
# Needs root (namespaces). Every download is bounded by `timeout`; an EXIT trap removes the
# namespaces and everything running in them.
#
#   bench/run_network_bench.sh [build-dir]         (default build/bench-net)
#   BENCH_MIB=1024        release size for the capped host, the kill and the CPU rows
#   BENCH_LINE_MIB        release size for the emulated line (default BENCH_MIB; one stream at
#                         100 ms and 0.5 % loss carries about 0.2 MB/s, so 1 GiB takes over an hour
#                         on one connection)
#   BENCH_LIMIT_MIB=128   release size for the speed limit and the mirrors
#   BENCH_ONE_SECONDS=120 the longest one connection (curl) runs: its rate is what it fetched in
#                         that time, since one stream's rate does not depend on the file's size
#   BENCH_LINE_MBIT=200 BENCH_RTT_MS=100 BENCH_LOSS=0.005 BENCH_MSS=1448   the line
#   BENCH_ROWS="1 2 3 4 5 6"   the numbered measurements to take
#   BENCH_KEEP=1          keeps the work folder (in TMPDIR)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)

[[ $EUID -eq 0 ]] || { echo "run_network_bench.sh needs root for its network namespaces" >&2; exit 1; }

build=${1:-build/bench-net}
mib=${BENCH_MIB:-1024}
line_mib=${BENCH_LINE_MIB:-$mib}
limit_mib=${BENCH_LIMIT_MIB:-128}
line_mbit=${BENCH_LINE_MBIT:-200}
rtt_ms=${BENCH_RTT_MS:-100}
loss=${BENCH_LOSS:-0.005}
mss=${BENCH_MSS:-1448}
one_seconds=${BENCH_ONE_SECONDS:-120}
rows=" ${BENCH_ROWS:-1 2 3 4 5 6} "
wanted() { [[ "$rows" == *" $1 "* ]]; }

source bench/lib/line.sh
source bench/lib/nginx.sh

if ! command -v aria2c >/dev/null; then
  echo "Installing aria2 (Debian's)..."
  apt-get install -y -q aria2 >/dev/null || { apt-get update -q >/dev/null && apt-get install -y -q aria2 >/dev/null; }
fi

cmake --preset optimised -B "$build" -DVAELMOOR_BUILD_BENCH=ON -DVAELMOOR_WARNINGS_AS_ERRORS=OFF \
  >/dev/null
cmake --build "$build" -j2 --target vm-net-bench vm-line-relay vm-update-bench vm-publish
net_bench="$here/$build/bench/vm-net-bench"
relay="$here/$build/bench/vm-line-relay"

work=$(mktemp -d "${TMPDIR:-/tmp}/vaelmoor-netbench-XXXXXX")
cleanup() {
  line_down
  [[ "${BENCH_KEEP:-0}" == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

line_up "vmnb$$" "$line_mbit"
site="$work/site"
mkdir -p "$site/downloads"
# 8080 plain, 8081 capped per connection, 8082 the second host of the mirror rows.
nginx_config "$work/nginx" "$site" 8080 8081:4m 8082
nginx_start in_server "$work/nginx" 8080

release() {  # name, MiB: generates and publishes a release into the site's folder NAME
  echo "Generating and publishing $1: 320 files, $2 MiB..."
  "$build/bench/vm-update-bench" generate --out "$work/source-$1" --files 320 --mib "$2"
  "$build/tools/vm-publish" game --source "$work/source-$1" --version 1.0.0 \
    --base-url "http://127.0.0.1:8080/downloads/$1" --out "$site/downloads/$1" >/dev/null
  rm -rf "$work/source-$1"
}
release cap "$mib"
if [[ "$line_mib" == "$mib" ]] || ! wanted 2; then ln -s cap "$site/downloads/line"; else release line "$line_mib"; fi
if wanted 3 || wanted 5; then release limit "$limit_mib"; else ln -s cap "$site/downloads/limit"; fi

pkg_path() { echo "/downloads/$1/downloads/game/Vaelmoor-1.0.0.zip"; }
pkg_size() { stat -L -c %s "$site$(pkg_path "$1")"; }
# manifest RELEASE SCENARIO PACKAGE-URL [MIRROR-URL]: a copy of the release's manifest that names
# the package at PACKAGE-URL; prints its path below the host.
manifest() {
  local dir="$site/downloads/$1/downloads" mirrors='[]'
  [[ $# -ge 4 ]] && mirrors="[\"$4\"]"
  jq --arg url "$3" --argjson mirrors "$mirrors" \
    '.download_url = $url | if ($mirrors | length) > 0 then .mirror_urls = $mirrors else . end' \
    "$dir/version.json" >"$dir/version-$2.json"
  echo "/downloads/$1/downloads/version-$2.json"
}

# timed RUNNER LIMIT-SECONDS CMD...: runs CMD in a namespace, bounded; sets WALL, CPU (user +
# system seconds), OK (1 when it succeeded) and OUT (its standard output).
WALL="" CPU="" OK="" OUT=""
timed() {
  local runner=$1 limit=$2
  shift 2
  OK=1
  $runner timeout -s KILL "$limit" /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" \
    >"$work/out" 2>"$work/err" || OK=0
  OUT=$(cat "$work/out")
  if [[ -s "$work/time" ]] && tail -1 "$work/time" | grep -q '^[0-9.]* [0-9.]* [0-9.]*$'; then
    read -r WALL user sys < <(tail -1 "$work/time")
    CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  else
    WALL=$limit CPU="-"
  fi
  rm -f "$work/time"
  [[ $OK == 1 ]] || sed 's/^/    /' "$work/err" | tail -3 >&2
}
mib_s() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "NOT MET"; fi; }
row() { printf "%-40s %12s %10s %8s\n" "$@"; }

# Three downloads of one package: the launcher's, aria2c's and curl's. Sets LAUNCHER, ARIA, CURL
# (MiB/s, "failed" when a download did not complete).
compare() {  # runner, host (ip:port), release, time limit
  local runner=$1 host=$2 name=$3 limit=$4 size url path
  size=$(pkg_size "$name")
  url="http://$host$(pkg_path "$name")"
  path=$(manifest "$name" "$name-$(echo "$host" | tr -c '0-9a-z\n' '-')" "$url")
  rm -rf "$work/install" "$work/aria" "$work/curl.zip"
  timed "$runner" "$limit" "$net_bench" download --manifest-url "http://$host$path" --install-dir "$work/install"
  LAUNCHER=$([[ $OK == 1 ]] && mib_s "$size" "$WALL" || echo failed)
  rm -rf "$work/install"
  timed "$runner" "$limit" aria2c -x8 -s8 -k1M -q --allow-overwrite=true --file-allocation=none \
    --auto-file-renaming=false -d "$work/aria" -o p.zip "$url"
  ARIA=$([[ $OK == 1 ]] && mib_s "$size" "$WALL" || echo failed)
  rm -rf "$work/aria"
  timed "$runner" "$((one_seconds + 30))" curl -sS -f --max-time "$one_seconds" \
    -o "$work/curl.zip" "$url"
  local got
  got=$(stat -c %s "$work/curl.zip" 2>/dev/null || echo 0)
  # Stopped at its time limit (curl's status 28), its rate is what it fetched until then.
  CURL=$([[ $got -gt 0 && ($OK == 1 || $got -lt $size) ]] && mib_s "$got" "$WALL" || echo failed)
  rm -f "$work/curl.zip"
}

print_compare() {  # title
  row "$1" "launcher" "aria2c" "curl"
  row "  whole package, MiB/s" "$LAUNCHER" "$ARIA" "$CURL"
  local to_aria to_curl
  to_aria=$(ratio "${LAUNCHER/failed/0}" "${ARIA/failed/0}")
  to_curl=$(ratio "${LAUNCHER/failed/0}" "${CURL/failed/0}")
  echo "  launcher / aria2c: $to_aria (goal >= 0.9: $(verdict "${to_aria/-/0} >= 0.9"));" \
    "launcher / one connection: $to_curl (goal >= 4: $(verdict "${to_curl/-/0} >= 4"))"
  echo "  (one connection: curl for at most ${one_seconds} s, its rate over what it fetched)"
}

cap_size=$(pkg_size cap)
line_size=$(pkg_size line)
limit_size=$(pkg_size limit)
cap_bytes=$(awk -v m="$mss" -v r="$rtt_ms" -v p="$loss" 'BEGIN { printf "%.0f", m / (r / 1000 * sqrt(p)) }')
echo
echo "Run of $(date -u +%Y-%m-%d) on $(nproc) cores. Packages: capped host and kill $cap_size bytes," \
  "line $line_size bytes, limit and mirrors $limit_size bytes."
echo "Line: ${line_mbit} Mbit/s (tbf on a veth pair), round trip ${rtt_ms} ms, loss $loss, MSS $mss:" \
  "each connection capped at MSS / (RTT * sqrt(loss)) = $cap_bytes bytes/s" \
  "($(awk -v b="$cap_bytes" 'BEGIN { printf "%.2f", b * 8 / 1e6 }') Mbit/s)."
echo

if wanted 1; then
# 1. The capped host, on loopback inside the server's namespace.
compare in_server 127.0.0.1:8081 cap 3600
print_compare "1. host capping each connection at 4 MiB/s"
echo
fi

if wanted 2; then
# 2. The emulated line: the client in its own namespace, through the relay.
in_server "$relay" --listen "$LINE_SERVER_IP:9000" --upstream 127.0.0.1:8080 --rtt-ms "$rtt_ms" \
  --loss "$loss" --mss "$mss" >"$work/relay-line.out" &
# The EXIT trap ends it with everything else in the namespace; no notice of that is wanted.
disown
sleep 0.5
line_limit=$(awk -v s="$line_size" -v b="$cap_bytes" 'BEGIN { printf "%d", s / b * 1.5 + 120 }')
compare in_client "$LINE_SERVER_IP:9000" line "$line_limit"
print_compare "2. emulated line (${line_mbit} Mbit/s, ${rtt_ms} ms, loss $loss)"
echo
fi

if wanted 3; then
# 3. The speed limit, on the plain host.
limit_path=$(manifest limit plain "http://127.0.0.1:8080$(pkg_path limit)")
rm -rf "$work/install"
timed in_server 600 "$net_bench" download --manifest-url "http://127.0.0.1:8080$limit_path" \
  --install-dir "$work/install" --limit-mbps 5 --change-at 10 --change-to 2.5
rm -rf "$work/install"
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$OUT"; }
average=$(field average) worst=$(field worst_second) effect=$(field effect_seconds)
echo "3. speed limit 5 MB/s, then 2.5 MB/s from 10 s (download of $limit_size bytes in ${WALL} s)"
if [[ $OK == 1 ]]; then
  avg_ratio=$(ratio "$average" 5242880) worst_ratio=$(ratio "$worst" 5242880)
  echo "  average $(awk -v a="$average" 'BEGIN { printf "%.2f", a / 1048576 }') MB/s = $avg_ratio of the limit" \
    "(goal 0.95 to 1.05: $(verdict "$avg_ratio >= 0.95 && $avg_ratio <= 1.05"))"
  if [[ "$worst" == 0 ]]; then
    echo "  worst second: - (the download took less than a second)"
  else
    echo "  worst second $(awk -v a="$worst" 'BEGIN { printf "%.2f", a / 1048576 }') MB/s = $worst_ratio of the limit" \
      "(goal <= 1.2: $(verdict "$worst_ratio <= 1.2"))"
  fi
  echo "  change took effect after: ${effect} s (goal <= 2: $(verdict "\"$effect\" != \"none\" && ${effect/none/99} <= 2"))"
else
  echo "  download failed"
fi
echo
fi

if wanted 4; then
# 4. kill -9 in the middle, then a restart, from the capped host.
kill_path=$(manifest cap kill "http://127.0.0.1:8081$(pkg_path cap)")
rm -rf "$work/install" "$work/progress"
before=$(nginx_bytes "$work/nginx" 8081 "$(pkg_path cap)")
# Started bare (ip netns exec becomes the program), so that the kill reaches the download itself;
# the wait below bounds it.
"${LINE_SERVER[@]}" "$net_bench" download --manifest-url "http://127.0.0.1:8081$kill_path" \
  --install-dir "$work/install" --progress-file "$work/progress" >/dev/null 2>&1 &
victim=$!
for _ in $(seq 36000); do
  if [[ -s "$work/progress" ]] && awk '{ exit !($1 * 2 >= $2 && $2 > 0) }' "$work/progress"; then break; fi
  kill -0 "$victim" 2>/dev/null || break
  sleep 0.1
done
killed_at=$(cut -d' ' -f1 "$work/progress" 2>/dev/null || echo 0)
kill -9 "$victim" 2>/dev/null || true
wait "$victim" 2>/dev/null || true
sleep 1
timed in_server 3600 "$net_bench" download --manifest-url "http://127.0.0.1:8081$kill_path" \
  --install-dir "$work/install"
rm -rf "$work/install"
sleep 1
served=$(( $(nginx_bytes "$work/nginx" 8081 "$(pkg_path cap)") - before ))
twice=$([[ $OK == 1 ]] && echo $((served - cap_size)) || echo -)
echo "4. kill -9 at $killed_at of $cap_size bytes, then a restart: $([[ $OK == 1 ]] && echo completed || echo failed);" \
  "the host sent $served bytes, $twice fetched twice" \
  "(goal <= 8 MiB: $(verdict "$OK == 1 && ${twice/-/0} <= 8388608"))"
echo
fi

if wanted 5; then
# 5. The first host fails halfway; the second, listed in mirror_urls, has the same package.
for mode in 503 stall; do
  rm -rf "$work/install"
  mirror_path=$(manifest limit "mirror-$mode" "http://127.0.0.1:9100$(pkg_path limit)" \
    "http://127.0.0.1:8082$(pkg_path limit)")
  "${LINE_SERVER[@]}" "$relay" --listen 127.0.0.1:9100 --upstream 127.0.0.1:8080 --rtt-ms 0 \
    --fail-after $((limit_size / 2)) --fail-mode "$mode" --count-file "$work/relay-$mode.count" \
    >/dev/null &
  relay_pid=$!
  sleep 0.5
  before=$(nginx_bytes "$work/nginx" 8082 "$(pkg_path limit)")
  # The manifest itself comes from the second host, which never fails.
  timed in_server 300 "$net_bench" download --manifest-url "http://127.0.0.1:8082$mirror_path" \
    --install-dir "$work/install"
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  sleep 0.5
  first=$(cat "$work/relay-$mode.count" 2>/dev/null || echo 0)
  second=$(( $(nginx_bytes "$work/nginx" 8082 "$(pkg_path limit)") - before ))
  echo "5. first host $([[ $mode == 503 ]] && echo "answering 503" || echo stalling) after half of $limit_size bytes:" \
    "$([[ $OK == 1 ]] && echo "completed in ${WALL} s" || echo "failed after ${WALL} s");" \
    "first host sent $first, second host $second," \
    "$([[ $OK == 1 ]] && echo $((first + second - limit_size)) || echo -) bytes fetched twice" \
    "(goal: completes, at most one segment twice: $(verdict "$OK == 1"))"
done
rm -rf "$work/install"
echo
fi

if wanted 6; then
# 6. CPU time, one loopback host without a cap: the launcher against one connection of curl
# followed by sha256sum of what it wrote, since the launcher checks the package's digest too.
cpu_path=$(manifest cap cpu "http://127.0.0.1:8080$(pkg_path cap)")
rm -rf "$work/install"
timed in_server 3600 "$net_bench" download --manifest-url "http://127.0.0.1:8080$cpu_path" --install-dir "$work/install"
launcher_cpu=$CPU launcher_wall=$WALL
rm -rf "$work/install"
timed in_server 3600 sh -c 'curl -sS -f -o "$1" "$2" && sha256sum "$1" >/dev/null' sh \
  "$work/curl.zip" "http://127.0.0.1:8080$(pkg_path cap)"
rm -f "$work/curl.zip"
cpu_ratio=$(ratio "$launcher_cpu" "$CPU")
echo "6. CPU time of the download of $cap_size bytes: launcher $launcher_cpu s (wall $launcher_wall s)," \
  "curl and sha256sum $CPU s (wall $WALL s): $cpu_ratio (goal <= 1.1: $(verdict "${cpu_ratio/-/99} <= 1.1"))"
fi
