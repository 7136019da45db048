#!/usr/bin/env bash
# Takes docs/dashboard.png: the simulated miner mines against the local test pool with
# --api, and headless chromium photographs the dashboard once the chart has some history.
# Usage: scripts/dashboard-screenshot.sh [SECONDS_OF_HISTORY]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
HISTORY=${1:-30}
cmake --build "$BUILD" --target tazmer_testpool tazmer_gpu_oremill_sim >/dev/null

source "$ROOT/scripts/lib/local_pool.sh"
start_local_pool "$BUILD/tazmer_testpool" --target 00003fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
TAZMER_SIM_DEVICES=2 "$BUILD/tazmer_gpu_oremill_sim" --pool "127.0.0.1:$PORT" \
  --address demo-reward-address --api 127.0.0.1:0 2>"$WORK/miner.log" &
MINER_PID=$!
for _ in $(seq 100); do
  grep -q 'listening on http' "$WORK/miner.log" && break
  sleep 0.1
done
URL=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$WORK/miner.log" | head -1)
[[ -n "$URL" ]] || { cat "$WORK/miner.log" >&2; exit 1; }
echo "== dashboard at $URL; letting the rates build up for $HISTORY s"
sleep "$HISTORY"
# Virtual time lets the page poll several times without waiting for real.
chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$WORK/chromium" --window-size=1100,900 --virtual-time-budget=90000 \
  --screenshot="$ROOT/docs/dashboard.png" "$URL" 2>/dev/null
echo "== wrote docs/dashboard.png"
