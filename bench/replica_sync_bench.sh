#!/usr/bin/env bash
# Replica sync of 1 GiB in 64 MiB objects from a peer gateway on loopback,
# against curl downloading the same objects to files followed by sha256sum
# over them, alternating, in one run. Prints the medians, their ratio
# (reference time / sync time: 1.0 means as fast as curl + sha256sum) and
# the sync's resident memory before and at its peak.
# Builds nothing: give it the build directory. Knobs: ROUNDS (default 3),
# OBJECTS (default 16), OBJECT_MIB (default 64).
set -euo pipefail

build_dir=$(cd "${1:?usage: replica_sync_bench.sh <build-dir>}" && pwd)
rounds=${ROUNDS:-3}
object_count=${OBJECTS:-16}
object_mib=${OBJECT_MIB:-64}

gateway_bin=$(find "$build_dir" -type f -name gateway_bench_main -perm -u+x -print -quit)
sync_bin=$(find "$build_dir" -type f -name replica_sync_bench -perm -u+x -print -quit)
if [[ -z $gateway_bin || -z $sync_bin ]]; then
  echo "gateway_bench_main or replica_sync_bench not found under $build_dir; build them first (cmake --build BUILD_DIR --target benchmarks)" >&2
  exit 2
fi
for tool in curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

# Same disk for the gateway's objects and both destinations.
work=$(mktemp -d "$build_dir/replica-sync-bench.XXXXXX")
gateway_pid=""
cleanup() {
  [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The key stays in files: the gateway's key file and curl's header file.
umask 077
head -c 24 /dev/urandom | base64 | tr -d '\n' >"$work/key"
printf 'X-Ondrel-Storage-Key: %s\n' "$(cat "$work/key")" >"$work/key-header"

objects="$work/source/bench/objects"
mkdir -p "$objects"
for i in $(seq -w 1 "$object_count"); do
  head -c "$((object_mib << 20))" /dev/urandom >"$objects/obj-$i.blob"
done

"$gateway_bin" 127.0.0.1:0 "$work/source" "$work/key" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
for _ in $(seq 100); do
  grep -q "listening on port" "$work/gateway.out" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/listening on port \([0-9]*\)/\1/p' "$work/gateway.out")
[[ -n $port ]] || { echo "the gateway did not start" >&2; cat "$work/gateway.out" >&2; exit 1; }
base="http://127.0.0.1:$port"

now() { date +%s.%N; }

run_reference() {
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  local start
  start=$(now)
  for file in "$objects"/*.blob; do
    local name
    name=$(basename "$file" .blob)
    curl -sf -H @"$work/key-header" -o "$work/curl/$name.blob" "$base/v1/storage/bench/object/$name"
  done
  sha256sum "$work/curl"/*.blob >/dev/null
  awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
}

run_sync() {
  rm -rf "$work/node"
  "$sync_bin" "$base" "$work/key" "$objects" "$work/node" 1
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

sync_times=()
ref_times=()
rss_lines=()
for round in $(seq "$rounds"); do
  line=$(run_sync)
  sync_times+=("$(echo "$line" | awk '{ print $2 }')")
  rss_lines+=("$line")
  ref_times+=("$(run_reference)")
  echo "round $round: sync ${sync_times[-1]} s, curl + sha256sum ${ref_times[-1]} s" >&2
done

sync_median=$(printf '%s\n' "${sync_times[@]}" | median)
ref_median=$(printf '%s\n' "${ref_times[@]}" | median)
total_mib=$((object_count * object_mib))
echo "objects: $object_count x $object_mib MiB ($total_mib MiB), rounds: $rounds"
printf 'replica sync:          %.3f s  (%.0f MiB/s)\n' "$sync_median" "$(awk -v a="$total_mib" -v b="$sync_median" 'BEGIN { print a / b }')"
printf 'curl + sha256sum:      %.3f s  (%.0f MiB/s)\n' "$ref_median" "$(awk -v a="$total_mib" -v b="$ref_median" 'BEGIN { print a / b }')"
printf 'ratio (reference/sync): %.2fx\n' "$(awk -v a="$ref_median" -v b="$sync_median" 'BEGIN { print a / b }')"
for line in "${rss_lines[@]}"; do
  read -r _ _ before peak after <<<"$line"
  echo "sync resident memory: before $((before / 1024)) MiB, peak $((peak / 1024)) MiB, after $((after / 1024)) MiB"
done
