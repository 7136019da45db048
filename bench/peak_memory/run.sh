#!/usr/bin/env bash
# Peak resident memory of the miner against a hostile pool: the simulated miner (real
# kernels on CPU threads) mines a target that makes one nonce in 16 a share, against a
# pool that sends a burst of 5,000 jobs, then a new job every second, and stops reading after
# 20 lines while keeping the connection open. Whatever the pool does, the front end's
# queues are bounded, so the resident size levels off instead of growing.
#
# Usage: bench/peak_memory/run.sh [SECONDS]   (default 60; BENCH_BUILD_DIR, default build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECONDS_TOTAL=${1:-60}
BUILD=${BENCH_BUILD_DIR:-$ROOT/build}

if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
fi
cmake --build "$BUILD" --target tazmer_testpool tazmer_gpu_oremill_sim >/dev/null

source "$ROOT/scripts/lib/local_pool.sh"
start_local_pool "$BUILD/tazmer_testpool" --target "0fff$(printf 'f%.0s' $(seq 60))" \
  --burst 5000 --work-interval-ms 1000 --stop-reading-after 20

"$BUILD/tazmer_gpu_oremill_sim" --pool "127.0.0.1:$PORT" --address bench 2>"$WORK/miner.log" &
MINER_PID=$!

kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$MINER_PID/status"; }
echo "seconds  resident (MiB)"
for ((t = 5; t <= SECONDS_TOTAL; t += 5)); do
  sleep 5
  awk -v t="$t" -v k="$(kib VmRSS)" 'BEGIN { printf "%7d  %.1f\n", t, k / 1024 }'
done
PEAK=$(kib VmHWM)

kill -INT "$MINER_PID"
wait "$MINER_PID" || true
MINER_PID=""

awk -v s="$SECONDS_TOTAL" -v k="$PEAK" \
  'BEGIN { printf "peak resident memory over %d s: %.1f MiB\n", s, k / 1024 }'
printf 'dropped-nonce lines: %d; connections closed for not reading: %d\n' \
  "$(grep -c 'found nonces: queue full' "$WORK/miner.log" || true)" \
  "$(grep -c 'Pool stopped reading' "$WORK/miner.log" || true)"
