# Debian's nginx serving a published release tree with the repository's site configuration
# (tools/nginx/vaelmoor.conf), every file it writes kept in a work folder. Sourced by the
# benchmarks.
#
#   nginx_config WORK SITE PORT[:LIMIT]...   writes WORK/nginx.conf: one server per PORT on all
#                                            addresses, each logging to WORK/access-PORT.log as
#                                            "uri status body_bytes range"; LIMIT (nginx size,
#                                            such as 4m) caps each connection's rate
#   nginx_start RUNNER WORK PORT             starts it under RUNNER (a command prefix such as
#                                            in_server, or "" for none) and waits until PORT
#                                            answers, 20 s at most; sets NGINX_PID
#   nginx_bytes WORK PORT PATH               bytes sent for PATH so far by the server on PORT

NGINX_PID=""
NGINX_SITE_FILE=${NGINX_SITE_FILE:-$(dirname "${BASH_SOURCE[0]}")/../../tools/nginx/vaelmoor.conf}

nginx_config() {
  local work=$1 site=$2
  shift 2
  mkdir -p "$work"
  {
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $work/nginx.pid; error_log $work/error.log;"
    echo "events { worker_connections 512; }"
    echo "http {"
    echo "  log_format bench '\$uri \$status \$body_bytes_sent \"\$http_range\"';"
    echo "  client_body_temp_path $work/body; proxy_temp_path $work/proxy;"
    echo "  fastcgi_temp_path $work/fastcgi; uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;"
    local entry port limit
    for entry in "$@"; do
      port=${entry%%:*}
      limit=""
      [[ "$entry" == *:* ]] && limit=${entry#*:}
      sed -e "s|listen 80;|listen $port;|" -e "s|root /srv/vaelmoor;|root $site;|" \
        -e "s|location /downloads/ {|location /downloads/ {\n        access_log $work/access-$port.log bench;${limit:+\n        limit_rate $limit;}|" \
        "$NGINX_SITE_FILE" >"$work/site-$port.conf"
      echo "  include $work/site-$port.conf;"
    done
    echo "}"
  } >"$work/nginx.conf"
}

nginx_start() {
  local runner=$1 work=$2 port=$3
  $runner nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" >"$work/output.log" 2>&1 &
  NGINX_PID=$!
  local i
  for i in $(seq 200); do
    if $runner curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/downloads/"; then return 0; fi
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/output.log" "$work/error.log" >&2
  return 1
}

nginx_bytes() {
  local work=$1 port=$2 path=$3
  [[ -s "$work/access-$port.log" ]] || { echo 0; return; }
  awk -v p="$path" '$1 == p { b += $3 } END { printf "%d\n", b }' "$work/access-$port.log"
}
