#!/usr/bin/env bash
# systemd-analyze verify on the service unit, with the instance pointing at a program of
# this build, and its exposure score. Any complaint fails: systemd only warns (status 0)
# about a misspelt value.
# Usage: verify_unit.sh UNIT_FILE START_SCRIPT PROGRAM_PATH   (exit 77: no systemd-analyze)
set -euo pipefail
unit=$1 start=$2 program=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$program")
exec_line="ExecStart=$start $(dirname "$program")/%i"
sed "s|^ExecStart=/usr/libexec/tazmer-oremill/start-miner /usr/bin/%i\$|$exec_line|" "$unit" \
  > "$dir/tazmer-oremill@.service"
grep -qxF "$exec_line" "$dir/tazmer-oremill@.service"
ln -s tazmer-oremill@.service "$dir/tazmer-oremill@$name.service"

out=$(systemd-analyze verify --man=no "$dir/tazmer-oremill@$name.service" 2>&1) && status=0 || status=$?
if [[ $status -ne 0 || -n "$out" ]]; then
  echo "systemd-analyze verify failed (status $status):"
  echo "$out"
  exit 1
fi
echo "systemd-analyze verify: ok"

# The threshold counts tenths: 20 is an exposure of 2.0.
systemd-analyze security --offline=yes --threshold=20 "$dir/tazmer-oremill@$name.service" | tail -1
