#!/usr/bin/env bash
# The mining OSes' stats scripts, from the packages: against a miner that reports
# temperatures, fans and PCI buses (a fixed summary), then against the stand-in miner with
# two devices, started by each OS's start script and mining against the test pool, and
# once the miner is gone.
# Usage: mining_os_stats_test.sh BUILD_DIR PACKAGE_SCRIPT SIM_PROGRAM TESTPOOL
set -euo pipefail
build=$1 package=$2 sim=$3 testpool=$4
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for log in "$dir"/*.log; do echo "== $log"; tail -n 20 "$log"; done; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.1; done
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The HiveOS agent sources h-stats.sh: print what it set, and show the shell survived.
hive_stats() {
  bash -c 'cd /; source "$1"; printf "%s\n%s\nsurvived\n" "$khs" "$stats"' _ "$hive/h-stats.sh"
}
# jq -e over JSON, failing with the JSON in the message.
expect() {  # expect WHAT JSON FILTER
  jq -e "$3" >/dev/null <<<"$2" || fail "$1: $3 does not hold for $2"
}

TAZMER_NVIDIA_PROGRAM=$sim "$package" "$build" "$dir/out" >/dev/null 2>"$dir/package.log" ||
  fail "packaging"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
mkdir "$dir/hive" "$dir/mmp"
tar -xzf "$dir/out/tazmer_oremill-$version.tar.gz" -C "$dir/hive"
tar -xzf "$dir/out/tazmer_oremill-$version-mmpos.tar.gz" -C "$dir/mmp"
hive=$dir/hive/tazmer_oremill mmp=$dir/mmp/tazmer_oremill
# Installed here rather than under /hive, on a free port.
port=$(free_port)
sed -i -e "s|/hive/miners/custom|$dir/hive|" -e "s|^CUSTOM_LOG_BASENAME=.*|CUSTOM_LOG_BASENAME=$dir/hive-miner|" \
       -e "s|^TAZMER_API_PORT=.*|TAZMER_API_PORT=$port|" "$hive/h-manifest.conf"
sed -i "s|^TAZMER_API_PORT=.*|TAZMER_API_PORT=$port|" "$mmp/mmp-external.conf"

# 1. A miner that knows its cards: temperatures, fans and buses land in the arrays in the
# order of the hash rates; what one GPU lacks is null and the lengths stay equal.
mkdir -p "$dir/fixed/api/v1"
cat > "$dir/fixed/api/v1/summary" <<'JSON'
{"version":"9.8.7","uptime_s":42,"hashrate":{"5s":3000000.0,"1m":3500000.0},
 "shares":{"found":12,"submitted":11,"dropped":{}},"hardware_errors":2,
 "gpus":[{"index":0,"hashrate":{"5s":1000000.0,"1m":1250000.4},"shares":7,"hardware_errors":2,
          "temperature_celsius":61,"fan_percent":40,"pci_bus":"0000:0a:00.0"},
         {"index":1,"hashrate":{"5s":2000000.0,"1m":2249999.6},"shares":4,"hardware_errors":0,
          "pci_bus":3}]}
JSON
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dir/fixed" >"$dir/http.log" 2>&1 &
pids+=($!)
wait_for 10 curl -sf "http://127.0.0.1:$port/api/v1/summary" -o /dev/null || fail "no fixed summary"
out=$(hive_stats)
[[ $(sed -n 1p <<<"$out") == 3500 && $(sed -n 3p <<<"$out") == survived ]] || fail "khs: $out"
expect "h-stats.sh" "$(sed -n 2p <<<"$out")" \
  '. == {hs: [1250, 2250], hs_units: "khs", temp: [61, null], fan: [40, null], uptime: 42,
         ar: [11, 0, 2], bus_numbers: [10, 3], algo: "blake3", ver: "9.8.7"}'
out=$(cd / && "$mmp/mmp-stats.sh" 2 "$dir/mmp.log") || fail "mmp-stats.sh: status $?"
expect "mmp-stats.sh" "$out" \
  '. == {busid: [10, 3], hash: [1250, 2250], units: "khs", air: ["11", "2", "0"],
         shares: {accepted: [7, 4], rejected: [0, 0], invalid: [2, 0]},
         miner_name: "tazmer_oremill", miner_version: "9.8.7"}'
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

# 2. The stand-in miner with two devices, started as each OS starts it.
"$testpool" --port 0 --target "00003fff$(printf 'f%.0s' {1..56})" >"$dir/pool.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q 'listening on 127.0.0.1:' "$dir/pool.log" || fail "the test pool did not start"
pool_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$dir/pool.log" | head -n1)

# Mining once the stats show a submitted share and a rate for every GPU.
hive_submitted() { jq -e '.ar[0] >= 1 and all(.hs[]; . > 0)' >/dev/null 2>&1 <<<"$(hive_stats | sed -n 2p)"; }
mmp_submitted() { (cd / && "$mmp/mmp-stats.sh" 2 x) 2>/dev/null | jq -e '(.air[0] | tonumber >= 1) and all(.hash[]; . > 0)' >/dev/null; }
# The tests' shorter shutdown grace, through the start scripts' clean environment.
grace=()
if [[ -n ${TAZMER_TEST_GRACE_MS:-} ]]; then grace=("TAZMER_TEST_GRACE_MS=$TAZMER_TEST_GRACE_MS"); fi
stop_miner() {  # stop_miner PID: SIGTERM ends the start script and the miner with it
  kill -TERM "$1"
  wait "$1" || true
  ! pgrep -f "$2/tazmer_gpu_oremill" >/dev/null || fail "the miner outlived its start script"
}

# HiveOS: h-config.sh from the flight sheet, then h-run.sh.
env -i PATH="$PATH" CUSTOM_URL="stratum+tcp://127.0.0.1:$pool_port"$'\n'"stratum+ssl://backup.example:443 backup2.example:1" \
  CUSTOM_TEMPLATE=reward-address WORKER_NAME=rig-7 CUSTOM_USER_CONFIG="--verbosity 1" \
  "$hive/h-config.sh" || fail "h-config.sh: status $?"
settings=$("$hive/tazmer_gpu_oremill_amd" --config "$hive/miner.toml" --print_config)
for line in "pool = \"tcp://127.0.0.1:$pool_port\"" 'backup_pool = ["tls://backup.example:443", "backup2.example:1"]' \
            'address = "reward-address"' 'worker_name = "rig-7"'; do
  grep -qxF "$line" <<<"$settings" || fail "h-config.sh: no '$line' in $settings"
done
env -i PATH="$PATH" TAZMER_SIM_DEVICES=2 TAZMER_PROGRAM=tazmer_gpu_oremill "${grace[@]}" "$hive/h-run.sh" &
hive_run=$!
pids+=("$hive_run")
wait_for 60 hive_submitted || fail "HiveOS: no submitted share in the stats"
# --verbosity 1 from the flight sheet's extra options.
grep -q ' DEBUG tazmer_oremill' "$dir/hive-miner.log" || fail "h-run.sh left out the flight sheet's extra options"
out=$(hive_stats)
khs=$(sed -n 1p <<<"$out") stats=$(sed -n 2p <<<"$out")
expect "h-stats.sh khs" "$khs" '. > 0'
expect "h-stats.sh" "$stats" \
  '(.hs | length == 2 and all(. > 0)) and .hs_units == "khs"
   and (.temp | length == 2) and (.fan | length == 2) and (.bus_numbers | length == 2)
   and (.uptime | type == "number") and (.ar | length == 3 and .[0] >= 1 and .[1] == 0 and .[2] == 0)
   and .algo == "blake3" and .ver == "'"$version"'"'
stop_miner "$hive_run" "$hive"

# Gone: HiveOS gets zero and null, mmpOS nothing and a failure.
out=$(hive_stats)
[[ $out == $'0\nnull\nsurvived' ]] || fail "h-stats.sh without a miner: $out"
status=0; out=$("$mmp/mmp-stats.sh" 2 x) || status=$?
[[ $status == 1 && -z $out ]] || fail "mmp-stats.sh without a miner: status $status: $out"

# mmpOS: the profile's arguments to mmp-start.sh.
(cd / && exec env -i PATH="$PATH" TAZMER_SIM_DEVICES=2 TAZMER_PROGRAM=tazmer_gpu_oremill "${grace[@]}" \
  "$mmp/mmp-start.sh" --pool "127.0.0.1:$pool_port" --address reward-address >"$dir/mmp-miner.log" 2>&1) &
mmp_run=$!
pids+=("$mmp_run")
wait_for 60 mmp_submitted || fail "mmpOS: no submitted share in the stats"
out=$(cd / && "$mmp/mmp-stats.sh" 2 "$dir/mmp-miner.log")
expect "mmp-stats.sh" "$out" \
  '(.hash | length == 2 and all(. > 0)) and (.busid | length == 2) and .units == "khs"
   and (.air | length == 3 and all(type == "string") and (.[0] | tonumber >= 1) and .[1] == "0" and .[2] == "0")
   and (.shares.accepted | length == 2) and .miner_name == "tazmer_oremill" and .miner_version == "'"$version"'"'
stop_miner "$mmp_run" "$mmp"
echo "mining OS stats: ok"
