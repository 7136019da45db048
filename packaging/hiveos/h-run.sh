#!/usr/bin/env bash
# HiveOS starts the miner with this: the config file h-config.sh wrote, the extra options
# from the flight sheet, the API on the manifest's port, everything into the log the OS
# rotates.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
. ./h-manifest.conf

options=()
if [[ -f $CUSTOM_CONFIG_FILENAME ]]; then options+=(--config "$CUSTOM_CONFIG_FILENAME"); fi
if [[ -f user-options ]]; then
  # Split into words, never expanded as file names.
  set -f
  # shellcheck disable=SC2207
  options+=($(cat user-options))
  set +f
fi

mkdir -p "$(dirname "$CUSTOM_LOG_BASENAME")"
exec > >(exec tee --append "$CUSTOM_LOG_BASENAME.log") 2>&1
exec ./launch-miner "$TAZMER_API_PORT" "${options[@]}"
