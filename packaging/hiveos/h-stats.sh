#!/usr/bin/env bash
# Sourced (not run) by the HiveOS agent every few seconds: sets khs (kH/s over all GPUs)
# and stats (JSON) from the miner's /api/v1/summary; khs=0 and stats=null while the miner
# does not answer. Leaves nothing else behind in the agent's shell.
# shellcheck disable=SC2034  # khs and stats are for the agent
tazmer_hive_stats() {
  local dir port summary
  dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  port=$(. "$dir/h-manifest.conf" && echo "$TAZMER_API_PORT")
  khs=0
  stats=null
  summary=$(curl --silent --fail --max-time 2 "http://127.0.0.1:$port/api/v1/summary") || return 0
  { read -r khs && read -r stats; } < <(jq -r -L "$dir" 'include "gpus";
      (total_khs | tostring),
      ({hs: gpu_khs, hs_units: "khs", temp: gpu_temps, fan: gpu_fans, uptime: .uptime_s,
        ar: (share_counts | [.accepted, .rejected, .invalid]), bus_numbers: gpu_buses,
        algo: "blake3", ver: .version} | tojson)' <<<"$summary" 2>/dev/null) || { khs=0; stats=null; }
}
tazmer_hive_stats
unset -f tazmer_hive_stats
