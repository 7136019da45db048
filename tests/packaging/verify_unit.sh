#!/usr/bin/env bash
# systemd-analyze verify on the service unit, with the instance pointing at a program of
# this build. Any complaint fails: systemd only warns (status 0) about a misspelt value.
# Usage: verify_unit.sh UNIT_FILE PROGRAM_PATH      (exit 77: systemd-analyze is missing)
set -euo pipefail
unit=$1 program=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found: skipped"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$program")
sed "s|^ExecStart=/usr/bin/%i |ExecStart=$(dirname "$program")/%i |" "$unit" > "$dir/tazmer-oremill@.service"
grep -q "^ExecStart=$(dirname "$program")/%i " "$dir/tazmer-oremill@.service"
ln -s tazmer-oremill@.service "$dir/tazmer-oremill@$name.service"

out=$(systemd-analyze verify --man=no "$dir/tazmer-oremill@$name.service" 2>&1) && status=0 || status=$?
if [[ $status -ne 0 || -n "$out" ]]; then
  echo "systemd-analyze verify failed (status $status):"
  echo "$out"
  exit 1
fi
echo "systemd-analyze verify: ok"
