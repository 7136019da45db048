# Shared by the scripts that mine against the local test pool (source it).
# Sets WORK (a temporary folder), POOL_PID, MINER_PID and PORT; removes everything on exit.

WORK=$(mktemp -d)
POOL_PID=""
MINER_PID=""
PORT=""
local_pool_cleanup() {
  [[ -n "$MINER_PID" ]] && kill -KILL "$MINER_PID" 2>/dev/null || true
  [[ -n "$POOL_PID" ]] && kill -KILL "$POOL_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap local_pool_cleanup EXIT

# start_local_pool POOL_PROGRAM [pool options...]: starts the pool on a free loopback port
# (writing $WORK/pool.out, pool.err and the JSON summary $WORK/pool.json) and sets PORT.
start_local_pool() {
  local program=$1; shift
  "$program" --port 0 --json-summary "$WORK/pool.json" "$@" >"$WORK/pool.out" 2>"$WORK/pool.err" &
  POOL_PID=$!
  for _ in $(seq 100); do
    grep -q '^listening on ' "$WORK/pool.out" 2>/dev/null && break
    sleep 0.1
  done
  PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/pool.out" | head -1)
  if [[ -z "$PORT" ]]; then
    echo "the test pool did not start:" >&2
    cat "$WORK/pool.out" "$WORK/pool.err" >&2
    return 1
  fi
}
