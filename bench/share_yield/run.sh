#!/usr/bin/env bash
# Share yield: the valid shares a verifying pool receives from a miner program, against
# the shares its own capacity promises. Capacity comes from the program's --benchmark
# (the mean of one run before the mining and one after, as a shared machine's speed
# drifts); the program mines against the local test pool, which sends new work every
# NOTIFY_MS and accepts one nonce in 2^14 as a share. The figure is
#   (valid shares between the first and the last - 1) / (capacity x their time span / 2^14)
# so 1.00 means every hash the device can do reached the pool as work.
#
# Usage: bench/share_yield/run.sh PROGRAM [SECONDS] [NOTIFY_MS]
#   PROGRAM    the miner, e.g. build/tazmer_gpu_oremill_sim (environment passes through,
#              so TAZMER_SIM_DEVICES or POCL settings apply to both phases)
#   SECONDS    mining time against the pool (default 30)
#   NOTIFY_MS  new work every so many ms (default 500)
# BENCH_SECONDS (default 10) is the --benchmark length; BENCH_POOL is the test pool
# program (default: tazmer_testpool beside PROGRAM).
set -euo pipefail
if [[ $# -lt 1 ]]; then
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
PROGRAM=$(realpath "$1")
SECONDS_MINING=${2:-30}
NOTIFY_MS=${3:-500}
BENCH_SECONDS=${BENCH_SECONDS:-10}
POOL=${BENCH_POOL:-$(dirname "$PROGRAM")/tazmer_testpool}
[[ -x "$PROGRAM" ]] || { echo "no program at $PROGRAM" >&2; exit 2; }
[[ -x "$POOL" ]] || { echo "no test pool at $POOL (set BENCH_POOL)" >&2; exit 2; }

exec python3 - "$PROGRAM" "$POOL" "$SECONDS_MINING" "$NOTIFY_MS" "$BENCH_SECONDS" <<'PY'
import re, signal, subprocess, sys, threading, time

program, pool_program = sys.argv[1], sys.argv[2]
mining_s, notify_ms, bench_s = float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
SHARE_BITS = 14
target = "0003" + "f" * 60  # one nonce in 2^14
units = {"H/s": 1, "KH/s": 1e3, "MH/s": 1e6, "GH/s": 1e9, "TH/s": 1e12}

def benchmark():
    run = subprocess.run([program, "--benchmark", str(bench_s)], capture_output=True, text=True)
    total = re.search(r"^Total: ([0-9.]+) ([KMGT]?H/s)", run.stdout, re.M)
    if not total:
        sys.exit("the benchmark reported no capacity:\n" + run.stdout + run.stderr)
    return float(total.group(1)) * units[total.group(2)]

before = benchmark()

pool = subprocess.Popen([pool_program, "--port", "0", "--target", target,
                         "--work-interval-ms", str(notify_ms)],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
first = pool.stdout.readline()
port = re.match(r"listening on 127\.0\.0\.1:(\d+)", first)
if not port:
    pool.kill()
    sys.exit("the test pool did not start: " + first)

verdicts = []  # (arrival time, verdict)
def read_pool():
    for line in pool.stdout:
        fields = line.split()
        if len(fields) == 4 and fields[0] == "share":
            verdicts.append((time.monotonic(), fields[3]))
reader = threading.Thread(target=read_pool, daemon=True)
reader.start()

miner = subprocess.Popen([program, "--pool", "127.0.0.1:" + port.group(1), "--address", "bench"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(mining_s)
miner.send_signal(signal.SIGINT)
miner.wait()
pool.send_signal(signal.SIGTERM)
pool.wait()
reader.join(timeout=5)

# On a shared machine the speed drifts: the capacity brackets the mining.
after = benchmark()
capacity = (before + after) / 2
print(f"capacity ({bench_s} s of --benchmark before and after): {before / 1e6:.3f} and"
      f" {after / 1e6:.3f} MH/s, {capacity / 1e6:.3f} on average")
valid = [t for t, verdict in verdicts if verdict == "valid"]
others = len(verdicts) - len(valid)
print(f"mining {mining_s:.0f} s, new work every {notify_ms} ms: {len(valid)} valid shares,"
      f" {others} not valid")
if len(valid) < 2:
    sys.exit("too few valid shares to measure a yield")
span = valid[-1] - valid[0]
expected = capacity * span / 2 ** SHARE_BITS
print(f"between the first and the last valid share ({span:.1f} s):"
      f" {len(valid) - 1} shares, {expected:.1f} expected from capacity")
print(f"share yield: {(len(valid) - 1) / expected:.2f}")
PY
