#!/usr/bin/env bash
# Called by the mmpOS agent with the device count and the log file (neither needed: the
# miner's API knows both). Prints one JSON object from the miner's /api/v1/summary; prints
# nothing and exits 1 while the miner does not answer.
set -euo pipefail
dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$dir/mmp-external.conf"
summary=$(curl --silent --fail --max-time 2 "http://127.0.0.1:$TAZMER_API_PORT/api/v1/summary") || exit 1
jq -c -L "$dir" --arg name "$EXTERNAL_NAME" 'include "gpus";
  share_counts as $shares
  | {busid: gpu_buses, hash: gpu_khs, units: "khs",
     air: ([$shares.accepted, $shares.invalid, $shares.rejected] | map(tostring)),
     shares: {accepted: [.gpus[] | .shares // 0], rejected: [.gpus[] | 0],
              invalid: [.gpus[] | .hardware_errors // 0]},
     miner_name: $name, miner_version: .version}' <<<"$summary"
