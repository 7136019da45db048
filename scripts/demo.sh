#!/usr/bin/env bash
# Mines for real on this GPU-less machine: the local test pool and the miner built on the
# stand-in CUDA runtime (kernels on CPU threads) run for a bounded time, then the miner is
# stopped with SIGINT and the pool's verdict on every share is printed.
#
# Usage: scripts/demo.sh [SECONDS]      (default 30; also DEMO_SECONDS)
# DEMO_BUILD_DIR picks another build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_TO_MINE=${1:-${DEMO_SECONDS:-30}}
BUILD=${DEMO_BUILD_DIR:-$ROOT/build}
# One share in 2^18 hashes: about a dozen a second at the stand-in's speed.
TARGET=00003fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
ADDRESS=demo-reward-address

if ! [[ "$SECONDS_TO_MINE" =~ ^[0-9]+$ ]] || ((SECONDS_TO_MINE < 1)); then
  echo "usage: $0 [SECONDS]   (a whole number of seconds, at least 1)" >&2
  exit 2
fi

bash scripts/install-deps.sh
if [[ ! -f "$BUILD/build.ninja" ]]; then
  echo "== configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
fi
echo "== building the test pool and the simulated miner"
cmake --build "$BUILD" --target tazmer_testpool tazmer_gpu_oremill_sim

source "$ROOT/scripts/lib/local_pool.sh"
start_local_pool "$BUILD/tazmer_testpool" --target "$TARGET"
echo "== test pool listening on 127.0.0.1:$PORT (target $TARGET)"

echo "== mining for $SECONDS_TO_MINE s: $BUILD/tazmer_gpu_oremill_sim --pool 127.0.0.1:$PORT --address $ADDRESS"
"$BUILD/tazmer_gpu_oremill_sim" --pool "127.0.0.1:$PORT" --address "$ADDRESS" 2>"$WORK/miner.log" &
MINER_PID=$!
sleep "$SECONDS_TO_MINE"

echo "== stopping the miner with SIGINT (it says goodbye after a 5 s grace)"
kill -INT "$MINER_PID"
MINER_STATUS=0
wait "$MINER_PID" || MINER_STATUS=$?
MINER_PID=""
kill -TERM "$POOL_PID"
wait "$POOL_PID" || true
POOL_PID=""

echo "== the miner's log (first lines, then the last)"
grep -v 'Found shares' "$WORK/miner.log" | grep -v '^[IWE][0-9]\{4\} ' | head -3 || true
echo "   ..."
tail -n 4 "$WORK/miner.log"
echo
echo "miner exit status: $MINER_STATUS"
LAST_RATE=$(grep -E 'Found shares|Hash Rate' "$WORK/miner.log" | tail -n 1 |
  sed -n 's/.*\(\[5s\] .*\)$/\1/p')
echo "last hash rate:    ${LAST_RATE:-none (no share found)}"
if [[ -f "$WORK/pool.json" ]]; then
  python3 - "$WORK/pool.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"pool verdict:      {s['valid']} valid, {s['invalid']} invalid, {s['duplicate']} duplicate,"
      f" {s['unknown_work']} for unknown work")
PY
else
  echo "pool verdict:      missing (the pool wrote no summary)"
fi
grep -q 'goodbye' "$WORK/miner.log" && [[ "$MINER_STATUS" -eq 0 ]]
