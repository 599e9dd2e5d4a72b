#!/usr/bin/env bash
# The agent's cost at rest on a busy host, side by side in one run with the
# floor of what it must read and with prometheus-node-exporter:
#   - the agent, with the dev Manager, 10 adaptive networks of 10 direct
#     peers and a relay each on wireguard-go, and 20 running allocations on
#     a Docker engine of the benchmark's own; heartbeat 60 s, path loop 4 s;
#   - the floor: a loop that runs `wg show all dump` every 4 s and one
#     `docker ps` listing every 60 s, and nothing else;
#   - prometheus-node-exporter scraped every 15 s.
# CPU is utime+stime+cutime+cstime of each process from /proc (programs it
# ran and waited for included); spawns are the forks below it, counted from
# the kernel's process events by bench/spawn_counter.
#
# Everything the agent touches lives in namespaces made here: the agent, the
# dev Manager, the floor and the agent's interfaces in network namespace H
# (and a mount namespace whose /run/wireguard holds only H's interfaces, so
# `wg show all` sees no one else's); answering peers in P, the relay in R;
# endpoints are addresses on the benchmark's own veths. It stops by itself
# and removes all it made on any exit, Ctrl-C included.
#
#   sudo bash bench/idle_cost_bench.sh                      # 5 minutes at rest
#   sudo IDLE_BENCH_SECONDS=60 bash bench/idle_cost_bench.sh  # a quick try
# IDLE_BENCH_NO_BUILD=1 uses the programs already in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${IDLE_BENCH_SECONDS:-300}
networks=10
direct_peers=10
answering_peers=3  # per network; the other direct peers never answer
allocations=20
scrape_every=15

say() { echo "== $*" >&2; }
die() {
  echo "idle_cost_bench: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, dockerd, process events)"
for tool in ip wg wireguard-go iptables sysctl dockerd jq curl unshare nsenter setsid mkfifo; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
docker_client=/usr/bin/docker
busybox=/bin/busybox
[ -x "$docker_client" ] && [ -x "$busybox" ] || die "docker.io or busybox-static is missing (scripts/install-deps)"

exporter=/usr/bin/prometheus-node-exporter
if [ ! -x "$exporter" ]; then
  # Only this benchmark and heartbeat_cost_bench.sh need it, as in that script.
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends prometheus-node-exporter
  if command -v systemctl >/dev/null && systemctl is-active -q prometheus-node-exporter 2>/dev/null; then
    systemctl stop prometheus-node-exporter
  fi
fi

if [ "${IDLE_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2 --target ondrel-server-agent ondrel-dev-manager spawn_counter >/dev/null
fi
agent_program=$repo/build/ondrel-server-agent
manager_program=$repo/build/ondrel-dev-manager
counter_program=$repo/build/bench/spawn_counter

# Short paths: dockerd's sockets must fit in a unix socket address.
work=$(mktemp -d /tmp/ondrel-idle-XXXXXX)
tag=$(printf '%04x' $(($$ % 65536)))
ns_h=ondrel-idle-$tag-h
ns_p=ondrel-idle-$tag-p
ns_r=ondrel-idle-$tag-r
namespaces=()
wireguards=()  # wireguard-go processes, H's and the peers'
holder="" dockerd_pid="" manager_pid="" agent_pid="" floor_pid="" exporter_pid="" counter_pid=""
docker_socket=$work/docker.sock

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  say "cleaning up"
  stop_pid "$counter_pid"
  stop_pid "$agent_pid"
  stop_pid "$floor_pid"
  stop_pid "$exporter_pid"
  stop_pid "$manager_pid"
  if [ -n "$dockerd_pid" ] && kill -0 "$dockerd_pid" 2>/dev/null; then
    ids=$("$docker_client" -H "unix://$docker_socket" ps --all --quiet 2>/dev/null)
    [ -n "$ids" ] && "$docker_client" -H "unix://$docker_socket" rm --force $ids >/dev/null 2>&1
    stop_pid "$dockerd_pid"
  fi
  for pid in "${wireguards[@]}"; do stop_pid "$pid"; done
  stop_pid "$holder"
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  # dockerd may leave its exec root mounted when it was killed.
  grep -o " $work/[^ ]*" /proc/self/mounts | sort -r | while read -r mounted; do umount -l "$mounted"; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- namespaces, veths and the mount namespace of H's WireGuard sockets
for ns in "$ns_h" "$ns_p" "$ns_r"; do
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
# The holder keeps a mount namespace with a private /run/wireguard alive.
mkdir -p /run/wireguard
unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=0700 tmpfs /run/wireguard && exec sleep infinity' &
holder=$!
# A prefix, not a function: started in the background, the program itself
# keeps the PID (nsenter and ip netns exec both exec it).
enter_h=(nsenter -t "$holder" -m ip netns exec "$ns_h")
in_h() { "${enter_h[@]}" "$@"; }
for _ in $(seq 1 50); do
  nsenter -t "$holder" -m sh -c 'grep -q " /run/wireguard tmpfs " /proc/self/mounts' 2>/dev/null && break
  sleep 0.1
done
nsenter -t "$holder" -m sh -c 'grep -q " /run/wireguard tmpfs " /proc/self/mounts' || die "no private /run/wireguard"

link() {  # name, namespace a, address a, namespace b, address b
  ip link add "$1a" type veth peer name "$1b"
  ip link set "$1a" netns "$2"
  ip link set "$1b" netns "$4"
  ip -n "$2" address add "$3" dev "$1a"
  ip -n "$2" link set "$1a" up
  ip -n "$4" address add "$5" dev "$1b"
  ip -n "$4" link set "$1b" up
}
link "obi${tag}g" "$ns_h" 192.0.2.1/24 "$ns_p" 192.0.2.2/24        # answering peers
link "obi${tag}d" "$ns_h" 198.51.100.1/24 "$ns_p" 198.51.100.2/24  # first candidates: dead
ip -n "$ns_p" link set "obi${tag}db" down
link "obi${tag}r" "$ns_h" 203.0.113.1/24 "$ns_r" 203.0.113.3/24    # the relay

# ---- the Docker engine and its image (as tests/support/dockerd.cpp)
say "starting dockerd"
# A session of its own: Ctrl-C must not stop it before its containers are removed.
setsid dockerd --iptables=false --ip6tables=false --bridge=none --data-root="$work/data" --exec-root="$work/exec" \
  --pidfile="$work/dockerd.pid" --host="unix://$docker_socket" >"$work/dockerd.log" 2>&1 &
dockerd_pid=$!
docker_cmd() { "$docker_client" -H "unix://$docker_socket" "$@"; }
for _ in $(seq 1 300); do
  docker_cmd version --format '{{.Server.Version}}' >/dev/null 2>&1 && break
  kill -0 "$dockerd_pid" 2>/dev/null || break
  sleep 0.2
done
docker_cmd version --format '{{.Server.Version}}' >/dev/null 2>&1 || { tail -20 "$work/dockerd.log" >&2; die "dockerd did not start"; }
image=127.0.0.1:1/ondrel-bench/busybox:1
mkdir -p "$work/rootfs/bin" "$work/rootfs/usr/local/bin" "$work/rootfs/tmp"
cp "$busybox" "$work/rootfs/bin/busybox"
for applet in sh sleep; do ln -s busybox "$work/rootfs/bin/$applet"; done
printf '#!/bin/sh\nexec "$@"\n' >"$work/rootfs/usr/local/bin/ondrel-node-entrypoint"
chmod 755 "$work/rootfs/usr/local/bin/ondrel-node-entrypoint"
tar -C "$work/rootfs" -c . | docker_cmd import - "$image" >/dev/null
rm -rf "$work/rootfs"

# ---- the dev Manager in H
say "starting the dev Manager"
mkdir -p "$work/manager" "$work/agent"
"${enter_h[@]}" "$manager_program" serve --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --data-dir "$work/manager" \
  --pool bench >"$work/manager.log" 2>&1 &
manager_pid=$!
for _ in $(seq 1 200); do
  grep -qs "listening on" "$work/manager.log" && break
  sleep 0.1
done
line=$(grep "listening on" "$work/manager.log") || { cat "$work/manager.log" >&2; die "the dev Manager did not start"; }
manager_url=$(echo "$line" | awk '{print $4}')
admin_url=$(echo "$line" | awk '{print $6}')
ca=$(echo "$line" | awk '{print $8}')
admin() { in_h "$manager_program" admin --admin "$admin_url" "$@"; }

# ---- H's interfaces: wireguard-go serves them, the agent configures them
interface_name() { printf 'ondrelwgb%s%02d' "$tag" "$1"; }
start_wireguard() {  # the namespace-entering prefix, then the interface name
  local name=${*: -1}
  WG_PROCESS_FOREGROUND=1 "$@" >"$work/wg-$name.log" 2>&1 &
  wireguards+=($!)
}
for n in $(seq 1 "$networks"); do
  start_wireguard "${enter_h[@]}" wireguard-go "$(interface_name "$n")"
done

# ---- keys of the peers: P answers for the first few direct peers of every
# network (one interface per peer position), R is every network's relay.
key_pair() {  # writes NAME.key (0600) and prints the public key
  (umask 077 && wg genkey >"$work/$1.key")
  wg pubkey <"$work/$1.key"
}
declare -a peer_keys
for j in $(seq 1 "$direct_peers"); do peer_keys[j]=$(key_pair "peer$j"); done
relay_key=$(key_pair relay)

network_json() {
  local n=$1 nn octet peers j
  nn=$(printf '%02d' "$n")
  octet=$((100 + n))
  peers=""
  for j in $(seq 1 "$direct_peers"); do
    peers+=$(printf '{"attachment_id":"peer-%s-%d","public_key":"%s","allowed_ips":["10.%d.0.%d/32"],"endpoint":"198.51.100.2:%d","endpoint_candidates":["192.0.2.2:%d"],"path":"direct","persistent_keepalive_seconds":25},' \
      "$nn" "$j" "${peer_keys[j]}" "$octet" $((10 + j)) $((51900 + j)) $((51900 + j)))
  done
  peers+=$(printf '{"attachment_id":"relay-%s","public_key":"%s","allowed_ips":["10.%d.0.0/16","10.%d.0.3/32"],"relay_host_routes":["10.%d.0.3/32"],"endpoint":"203.0.113.3:51820","path":"relay","persistent_keepalive_seconds":25}' \
    "$nn" "$relay_key" "$octet" "$octet" "$octet")
  printf '{"network_domain_id":"nd-bench-%s","generation":1,"interface_name":"%s","addresses":["10.%d.0.1/16"],"cidrs":["10.%d.0.0/16"],"mtu":1420,"listen_port":%d,"role":"peer","desired_state":"present","primary_relay_attachment_id":"relay-%s","relay_order":["relay-%s"],"peers":[%s]}' \
    "$nn" "$(interface_name "$n")" "$octet" "$octet" $((51820 + n)) "$nn" "$nn" "$peers"
}
{
  echo "["
  for n in $(seq 1 "$networks"); do
    network_json "$n"
    [ "$n" -lt "$networks" ] && echo ","
  done
  echo "]"
} >"$work/networks.json"
{
  echo "["
  for i in $(seq 1 "$allocations"); do
    printf '{"id":"bench-%02d","pool_id":"bench","kind":"ondrel","status":"placed","desired_state":"running","placement_epoch":1,"resources":{"cpu_cores":1,"memory_bytes":67108864,"disk_bytes":0},"spec":{"version":"v1","runtime":"docker","image":"%s","runtime_name":"ondrel-deploy-bench-%02d","entrypoint":"/usr/local/bin/ondrel-node-entrypoint","arguments":["sleep","86400"]}}' \
      "$i" "$image" "$i"
    [ "$i" -lt "$allocations" ] && echo ","
  done
  echo "]"
} >"$work/allocations.json"
jq -e 'length == '"$networks" "$work/networks.json" >/dev/null || die "the desired networks do not decode"
jq -e 'length == '"$allocations" "$work/allocations.json" >/dev/null || die "the desired allocations do not decode"

for n in $(seq 1 "$networks"); do
  name=$(interface_name "$n")
  for _ in $(seq 1 100); do
    in_h ip link show dev "$name" >/dev/null 2>&1 && break
    sleep 0.1
  done
  in_h ip link show dev "$name" >/dev/null 2>&1 || die "wireguard-go did not make $name"
done

# ---- the agent in H
say "starting the agent"
DOCKER_HOST=unix://$docker_socket ONDREL_CLUSTER_DOCKER_CERTS_D=$work/certs.d \
  "${enter_h[@]}" "$agent_program" --manager "$manager_url" --tls-ca "$ca" --pool bench --hostname idle-bench \
  --state "$work/agent/state.json" --status-file "$work/agent/status.json" --heartbeat 60s --storage-node=false \
  --executor --allocation-state "$work/agent/allocations.json" --docker-binary "$docker_client" \
  --network-agent --network-state "$work/agent/networks.json" --network-path-interval 4s \
  --wireguard-binary "$(command -v wg)" --ip-binary "$(command -v ip)" \
  --iptables-binary "$(command -v iptables)" --sysctl-binary "$(command -v sysctl)" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
agent_alive() { kill -0 "$agent_pid" 2>/dev/null || { tail -30 "$work/agent.log" >&2; die "the agent stopped"; }; }

server_id=""
for _ in $(seq 1 60); do
  agent_alive
  server_id=$(admin servers --json 2>/dev/null | jq -r '.servers[0].id // empty' 2>/dev/null || true)
  [ -n "$server_id" ] && break
  sleep 1
done
[ -n "$server_id" ] || die "the agent did not enroll"
admin set-desired "$server_id" networks "$work/networks.json" >/dev/null
admin set-desired "$server_id" allocations "$work/allocations.json" >/dev/null
say "desired state set for $server_id; it arrives with the next heartbeat (up to a minute)"

# ---- the peers, once the agent published its keys
keys_known() {
  admin networks "$server_id" 2>/dev/null | jq -e --argjson n "$networks" '(.public_keys // {}) | length == $n' >/dev/null 2>&1
}
for _ in $(seq 1 150); do
  agent_alive
  keys_known && break
  sleep 1
done
keys_known || die "the agent did not publish its network keys"
admin networks "$server_id" | jq -r '.public_keys | to_entries[] | "\(.key) \(.value)"' >"$work/host-keys"

configure_peer() {  # namespace, interface, key name, listen port, address-of-H octet
  local ns=$1 name=$2 key=$3 port=$4 set n nn host_key
  start_wireguard ip netns exec "$ns" wireguard-go "$name"
  for _ in $(seq 1 100); do
    ip -n "$ns" link show dev "$name" >/dev/null 2>&1 && break
    sleep 0.1
  done
  set=(set "$name" private-key "$work/$key.key" listen-port "$port")
  for n in $(seq 1 "$networks"); do
    nn=$(printf '%02d' "$n")
    host_key=$(awk -v id="nd-bench-$nn" '$1 == id {print $2}' "$work/host-keys")
    set+=(peer "$host_key" allowed-ips "10.$((100 + n)).0.1/32")
  done
  ip netns exec "$ns" wg "${set[@]}"
  ip -n "$ns" link set "$name" up
}
for j in $(seq 1 "$answering_peers"); do
  configure_peer "$ns_p" "obp${tag}$j" "peer$j" $((51900 + j))
done
configure_peer "$ns_r" "obr${tag}" relay 51820

# ---- at rest: every allocation running, every network ready, the
# answering peers and relays locked; the others keep probing.
running() { docker_cmd ps --quiet --filter label=ondrel-cluster.allocation-id --filter status=running | wc -l; }
ready() { admin networks "$server_id" 2>/dev/null | jq '[.observations[]? | select(.status == "ready")] | length' 2>/dev/null || echo 0; }
handshakes() { in_h wg show all latest-handshakes | awk '$3 != 0' | wc -l; }
wanted_handshakes=$((networks * (answering_peers + 1)))
say "waiting for $allocations running allocations, $networks ready networks and $wanted_handshakes handshakes"
# Probing peers lock at their own pace; after four minutes the run goes on
# with what it has and says so.
for round in $(seq 1 48); do
  agent_alive
  [ "$(running)" -ge "$allocations" ] && [ "$(ready)" -ge "$networks" ] && [ "$(handshakes)" -ge "$wanted_handshakes" ] && break
  [ $((round % 12)) -eq 0 ] && say "so far: allocations running $(running), networks ready $(ready), handshakes $(handshakes)"
  sleep 5
done
at_rest="allocations running $(running)/$allocations, networks ready $(ready)/$networks, handshakes $(handshakes)/$wanted_handshakes"
say "$at_rest"

# ---- the floor and the node exporter
cat >"$work/floor.sh" <<EOF
# What the agent must read at rest and nothing else. read -t on a FIFO that
# is never written waits without starting a program.
mkfifo "$work/floor.fifo"
exec 3<>"$work/floor.fifo"
while :; do
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    wg show all dump >/dev/null
    read -t 4 -u 3 || true
  done
  "$docker_client" ps --all --no-trunc --filter label=ondrel-cluster.allocation-id \
    --format '{{.ID}} {{.Names}} {{.State}} {{.Labels}}' >/dev/null
done
EOF
DOCKER_HOST=unix://$docker_socket "${enter_h[@]}" bash "$work/floor.sh" >"$work/floor.log" 2>&1 &
floor_pid=$!
exporter_port=$((19100 + $$ % 800))
"$exporter" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter_pid=$!
scrape() { curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$exporter_port/metrics"; }
for _ in $(seq 1 50); do
  scrape && break
  sleep 0.2
done
scrape || { cat "$work/exporter.log" >&2; die "the node exporter does not answer"; }

# ---- the measurement
ticks() { awk '{ s = $0; sub(/.*\) /, "", s); split(s, f, " "); print f[12] + f[13] + f[14] + f[15] }' "/proc/$1/stat"; }
memory() { awk '/^VmRSS:/ {rss = $2} /^RssAnon:/ {anon = $2} END {printf "%.1f %.1f", rss / 1024, anon / 1024}' "/proc/$1/status"; }
"$counter_program" "$agent_pid" "$floor_pid" >"$work/spawns" &
counter_pid=$!
for _ in $(seq 1 100); do
  grep -qs '^ready' "$work/spawns" && break
  sleep 0.1
done
grep -q '^ready' "$work/spawns" || die "the spawn counter did not start"

start=$(date +%s.%N)
declare -A t0 t1 mem0 mem1
for who in agent floor exporter dockerd; do
  pid_var=${who}_pid
  t0[$who]=$(ticks "${!pid_var}")
  mem0[$who]=$(memory "${!pid_var}")
done
say "measuring ${seconds}s at rest"
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
  scrape || true
  agent_alive
  kill -0 "$floor_pid" 2>/dev/null || die "the floor loop stopped"
  wait_for=$((seconds - elapsed < scrape_every ? seconds - elapsed : scrape_every))
  sleep "$wait_for"
  elapsed=$((elapsed + wait_for))
done
for who in agent floor exporter dockerd; do
  pid_var=${who}_pid
  t1[$who]=$(ticks "${!pid_var}")
  mem1[$who]=$(memory "${!pid_var}")
done
end=$(date +%s.%N)
kill -TERM "$counter_pid"
wait "$counter_pid" || true
counter_pid=""

# ---- the report
hz=$(getconf CLK_TCK)
window=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
per_hour() { awk -v d=$((${t1[$1]} - ${t0[$1]})) -v hz="$hz" -v w="$window" 'BEGIN {printf "%.1f", d / hz * 3600 / w}'; }
forks() { awk -v pid="$1" '$1 == pid {print $2}' "$work/spawns"; }
per_minute() { awk -v n="$1" -v w="$window" 'BEGIN {printf "%.1f", n * 60 / w}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.1f", a / b; else print "n/a"}'; }
agent_cpu=$(per_hour agent)
floor_cpu=$(per_hour floor)
exporter_cpu=$(per_hour exporter)
agent_spawns=$(per_minute "$(forks "$agent_pid")")
floor_spawns=$(per_minute "$(forks "$floor_pid")")
read -r agent_rss0 agent_anon0 <<<"${mem0[agent]}"
read -r agent_rss1 agent_anon1 <<<"${mem1[agent]}"
read -r exporter_rss1 exporter_anon1 <<<"${mem1[exporter]}"

cat <<EOF

Agent at rest beside its floor and prometheus-node-exporter, $(awk -v w="$window" 'BEGIN {printf "%.0f", w}') s measured
($networks adaptive networks x $direct_peers direct peers + 1 relay, $answering_peers answering per network;
$allocations allocations; heartbeat 60 s, path interval 4 s; $at_rest)

                          CPU s/hour   spawns/min   RSS MiB start -> end   anon MiB start -> end
agent (+ its programs)    $(printf '%10s   %10s   %8s -> %-8s     %8s -> %s' "$agent_cpu" "$agent_spawns" "$agent_rss0" "$agent_rss1" "$agent_anon0" "$agent_anon1")
floor (wg 4 s, ps 60 s)   $(printf '%10s   %10s' "$floor_cpu" "$floor_spawns")
node-exporter (15 s)      $(printf '%10s   %10s   %8s               %8s' "$exporter_cpu" 0 "$exporter_rss1" "$exporter_anon1")
dockerd (serves both)     $(printf '%10s' "$(per_hour dockerd)")

agent/floor CPU           $(ratio "$agent_cpu" "$floor_cpu")   (target <= 1.5)
agent/node-exporter CPU   $(ratio "$agent_cpu" "$exporter_cpu")
agent spawns per minute   $agent_spawns   (target <= 20)

What the agent ran, per minute:
EOF
awk -v pid="$agent_pid" -v w="$window" '$1 == "program" && $2 == pid {
  words = $4; for (i = 5; i <= NF; ++i) words = words " " $i
  printf "  %8.1f  %s\n", $3 * 60 / w, words
}' "$work/spawns" | sort -rn
grep '^lost' "$work/spawns" | sed 's/^/process events /' || true
