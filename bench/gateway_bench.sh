#!/usr/bin/env bash
# Storage gateway against nginx on loopback, same files on the same disk:
#   - GET of a 4 KiB object: requests per second
#   - GET of a 64 MiB object: throughput
#   - PUT of a 1 GiB file with curl, against sha256sum of the same file
# Builds nothing: give it the build directory that holds gateway_bench_main
# (or set GATEWAY_BENCH_BIN). Knobs: DURATION (wrk seconds, default 10),
# NGINX_WORKERS (default: processor count), WRK_THREADS (default 2).
set -euo pipefail

build_dir=$(cd "${1:?usage: gateway_bench.sh <build-dir>}" && pwd)
duration=${DURATION:-10}
cores=$(nproc)
nginx_workers=${NGINX_WORKERS:-$cores}
wrk_threads=${WRK_THREADS:-2}

find_gateway() {
  if [[ -n ${GATEWAY_BENCH_BIN:-} ]]; then
    echo "$GATEWAY_BENCH_BIN"
    return
  fi
  local candidate
  for candidate in "$build_dir/gateway_bench_main" "$build_dir/bench/gateway_bench_main"; do
    if [[ -x $candidate ]]; then
      echo "$candidate"
      return
    fi
  done
  find "$build_dir" -type f -name gateway_bench_main -perm -u+x -print -quit
}

gateway_bin=$(find_gateway)
if [[ -z $gateway_bin || ! -x $gateway_bin ]]; then
  echo "gateway_bench_main not found under $build_dir; build it first (cmake --build BUILD_DIR --target benchmarks)" >&2
  exit 2
fi
if ! command -v wrk >/dev/null; then
  echo "installing wrk" >&2
  apt-get install -y wrk >/dev/null
fi
for tool in curl sha256sum /usr/sbin/nginx python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

# The temporary directory sits in the build directory: same disk for both servers.
work=$(mktemp -d "$build_dir/gateway-bench.XXXXXX")
gateway_pid=""
nginx_pid=""
cleanup() {
  [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  local port=$1
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $port" >&2
  return 1
}

# Secrets stay in files: the key file, a curl header file, a wrk script.
umask 077
head -c 24 /dev/urandom | base64 | tr -d '\n' >"$work/key"
key=$(cat "$work/key")
printf 'X-Ondrel-Storage-Key: %s\n' "$key" >"$work/key-header"
printf 'wrk.headers["X-Ondrel-Storage-Key"] = "%s"\n' "$key" >"$work/key.lua"

root="$work/root"
objects="$root/bench/objects"
mkdir -p "$objects"
head -c 4096 /dev/urandom >"$objects/small.blob"
head -c $((64 << 20)) /dev/urandom >"$objects/large.blob"
chmod 0644 "$objects"/*.blob
chmod 0755 "$work" "$root" "$root/bench" "$objects"

gateway_port=$(free_port)
"$gateway_bin" "127.0.0.1:$gateway_port" "$root" "$work/key" >"$work/gateway.log" 2>&1 &
gateway_pid=$!

nginx_port=$(free_port)
mkdir -p "$work/nginx"
if [[ $nginx_workers -le 1 ]]; then master=off; else master=on; fi
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process $master;
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    location ~ ^/v1/storage/([A-Za-z0-9._-]+)/object/([A-Za-z0-9._-]+)\$ {
      if (\$http_x_ondrel_storage_key != "$key") { return 401; }
      alias $root/\$1/objects/\$2.blob;
    }
  }
}
EOF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

wait_for_port "$gateway_port"
wait_for_port "$nginx_port"

# Both must serve the same bytes before their speed means anything.
small_sum=$(sha256sum <"$objects/small.blob" | cut -d' ' -f1)
for port in "$gateway_port" "$nginx_port"; do
  got=$(curl -sf -H @"$work/key-header" "http://127.0.0.1:$port/v1/storage/bench/object/small" | sha256sum | cut -d' ' -f1)
  if [[ $got != "$small_sum" ]]; then
    echo "port $port does not serve the object" >&2
    exit 1
  fi
done

# wrk prints "Requests/sec:  1234.56" and "Transfer/sec:  1.23GB".
run_wrk() {
  local port=$1 object=$2 connections=$3
  wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" -s "$work/key.lua" \
    "http://127.0.0.1:$port/v1/storage/bench/object/$object" >"$work/wrk.out" 2>&1
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "wrk saw error replies from port $port:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
}
requests_per_second() { awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"; }
mib_per_second() {
  awk '/^Transfer\/sec:/ {
    value = $2; unit = value; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", value)
    factor = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
    printf "%.1f", value * factor
  }' "$work/wrk.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

echo "GET 4 KiB, 64 connections, ${duration}s each..." >&2
run_wrk "$gateway_port" small 64
gateway_small=$(requests_per_second)
run_wrk "$nginx_port" small 64
nginx_small=$(requests_per_second)

echo "GET 64 MiB, 4 connections, ${duration}s each..." >&2
run_wrk "$gateway_port" large 4
gateway_large=$(mib_per_second)
run_wrk "$nginx_port" large 4
nginx_large=$(mib_per_second)

echo "PUT 1 GiB..." >&2
upload="$work/upload.bin"
head -c $((1 << 30)) /dev/urandom >"$upload"
seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
sha256sum "$upload" >/dev/null  # warm the page cache for both
hash_seconds=$(seconds_of sha256sum "$upload")
put_seconds=$(seconds_of curl -sf -H @"$work/key-header" -T "$upload" \
  "http://127.0.0.1:$gateway_port/v1/storage/bench/object/upload")
expected=$(sha256sum <"$upload" | cut -d' ' -f1)
stored=$(sha256sum <"$objects/upload.blob" | cut -d' ' -f1)
if [[ $stored != "$expected" ]]; then
  echo "the uploaded object differs from the file sent" >&2
  exit 1
fi
put_rate=$(awk -v s="$put_seconds" 'BEGIN { printf "%.1f", 1024 / s }')
hash_rate=$(awk -v s="$hash_seconds" 'BEGIN { printf "%.1f", 1024 / s }')

printf '\n%-28s %14s %14s %8s\n' "benchmark" "gateway" "reference" "ratio"
printf '%-28s %14s %14s %8s\n' "GET 4 KiB (requests/s)" "$gateway_small" "$nginx_small" "$(ratio "$gateway_small" "$nginx_small")"
printf '%-28s %14s %14s %8s\n' "GET 64 MiB (MiB/s)" "$gateway_large" "$nginx_large" "$(ratio "$gateway_large" "$nginx_large")"
printf '%-28s %14s %14s %8s\n' "PUT 1 GiB vs sha256sum (MiB/s)" "$put_rate" "$hash_rate" "$(ratio "$put_rate" "$hash_rate")"
echo "(reference: nginx with $nginx_workers worker(s) for GET, sha256sum of the same file for PUT; $cores cores)"
