#!/usr/bin/env bash
# Host CPU cost of the front end while mining, without the engine's hashing: the miner
# program linked with an engine that only sleeps (10 ms per "launch", a nonce now and
# then) mines against the local test pool; its user+system CPU time over the measured
# window is printed as a percentage of one core. The goal is under 1%.
#
# Usage: bench/frontend_cpu/run.sh [SECONDS]   (default 20; BENCH_BUILD_DIR, default build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
MEASURE_S=${1:-20}
WARMUP_S=2
BUILD=${BENCH_BUILD_DIR:-$ROOT/build}

if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
fi
cmake --build "$BUILD" --target tazmer_testpool tazmer_frontend_cpu_bench_miner >/dev/null

source "$ROOT/scripts/lib/local_pool.sh"
# Every nonce meets this target, so the idle engine's nonces pass the miner's CPU check
# and travel the whole share path (a GPU whose results keep failing it is taken down).
start_local_pool "$BUILD/tazmer_testpool" --target "$(printf 'f%.0s' {1..64})"

"$BUILD/tazmer_frontend_cpu_bench_miner" --pool "127.0.0.1:$PORT" --address bench \
  ${BENCH_MINER_ARGS:-} 2>"$WORK/miner.log" &
MINER_PID=$!

# utime + stime of the whole process (all threads), in clock ticks: fields 14 and 15 of
# /proc/PID/stat, counted after the command name, which may contain spaces.
cpu_ticks() { sed 's/^.*) //' "/proc/$MINER_PID/stat" | awk '{print $12 + $13}'; }

sleep "$WARMUP_S"
T0=$(date +%s.%N)
C0=$(cpu_ticks)
sleep "$MEASURE_S"
C1=$(cpu_ticks)
T1=$(date +%s.%N)

kill -INT "$MINER_PID"
wait "$MINER_PID" || true
MINER_PID=""
kill -TERM "$POOL_PID"
wait "$POOL_PID" || true
POOL_PID=""

HZ=$(getconf CLK_TCK)
python3 - "$C0" "$C1" "$T0" "$T1" "$HZ" "$WORK/pool.json" "$WORK/miner.log" <<'PY'
import json, sys
c0, c1, t0, t1, hz = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
cpu_s = (c1 - c0) / hz
wall_s = t1 - t0
shares = json.load(open(sys.argv[6]))
found = sum(1 for line in open(sys.argv[7], errors="replace") if "Found shares" in line)
print(f"front-end CPU while mining: {cpu_s:.2f} s of CPU over {wall_s:.1f} s"
      f" = {100 * cpu_s / wall_s:.2f}% of one core (goal: under 1%)")
print(f"shares received by the pool: {shares['valid'] + shares['invalid'] + shares['unknown_work']}"
      f" ({shares['valid']} valid); found-share lines: {found}")
PY
