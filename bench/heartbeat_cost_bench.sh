#!/usr/bin/env bash
# Memory and CPU of a heartbeat cycle, side by side with Debian's
# prometheus-node-exporter scraped once a second. Installs the node exporter
# here (not in install-deps: only this benchmark needs it) and runs it by PID
# from the benchmark program.
#   bash bench/heartbeat_cost_bench.sh          # 100 cycles, about four minutes
#   HEARTBEAT_BENCH_CYCLES=20 bash bench/heartbeat_cost_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

exporter=/usr/bin/prometheus-node-exporter
if [ ! -x "$exporter" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "heartbeat_cost_bench: $exporter is missing (run as root to install it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends prometheus-node-exporter
  # The package may start its own service; this benchmark runs its own copy.
  if command -v systemctl >/dev/null && systemctl is-active -q prometheus-node-exporter 2>/dev/null; then
    systemctl stop prometheus-node-exporter
  fi
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target heartbeat_cost_bench ondrel-server-agent
build/bench/heartbeat_cost_bench "$exporter"
