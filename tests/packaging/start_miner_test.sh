#!/usr/bin/env bash
# The service's start script with a program of this build: the settings of the older
# environment file win over the config file's, an empty one leaves the file's in place, and
# a run that needs no pool works from the file alone.
# Usage: start_miner_test.sh START_SCRIPT PROGRAM_PATH
set -euo pipefail
start=$1 program=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() { echo "FAIL: $*"; exit 1; }

cat > miner.toml <<'TOML'
pool = "file.example:1"
address = "file-address"
worker_name = "file worker"
api = "127.0.0.1:9100"
TOML

# Runs the script with a clean environment plus the given variables; prints the settings.
settings() { env -i PATH="$PATH" TAZMER_CONFIG="$dir/miner.toml" "$@" \
  TAZMER_EXTRA_ARGS="${EXTRA:---print_config}" "$start" "$program"; }

out=$(settings TAZMER_POOL=env.example:2 TAZMER_ADDRESS=env-address TAZMER_API=127.0.0.1:9200)
grep -qx 'pool = "env.example:2"' <<<"$out" || fail "the environment's pool: $out"
grep -qx 'address = "env-address"' <<<"$out" || fail "the environment's address: $out"
grep -qx 'api = "127.0.0.1:9200"' <<<"$out" || fail "the environment's API: $out"
grep -qx 'worker_name = "file worker"' <<<"$out" || fail "the file's worker name: $out"

# Empty and unset variables leave the file's settings; before, an empty API was status 2.
out=$(settings TAZMER_POOL= TAZMER_API=)
grep -qx 'pool = "file.example:1"' <<<"$out" || fail "empty pool: $out"
grep -qx 'api = "127.0.0.1:9100"' <<<"$out" || fail "empty API: $out"

# Extra arguments are split into words but never expanded as file names.
touch rig-a rig-b
out=$(EXTRA="--worker_name rig-* --print_config" settings)
grep -qx 'worker_name = "rig-\*"' <<<"$out" || fail "extra arguments: $out"

# Without the config file, the environment alone, as before the file existed.
mv miner.toml gone.toml
out=$(settings TAZMER_POOL=env.example:2 TAZMER_ADDRESS=env-address)
grep -qx 'pool = "env.example:2"' <<<"$out" || fail "no config file: $out"
grep -q '^api' <<<"$out" && fail "no config file, no API: $out"

# Listing the GPUs from the file alone: no pool, exit 0, the stand-in devices listed.
printf 'list_devices = true\n' > miner.toml
out=$(EXTRA="" settings) || fail "--list_devices from the file: status $?"
[[ -n "$out" ]] || fail "--list_devices from the file printed nothing"
echo "start-miner: ok"
