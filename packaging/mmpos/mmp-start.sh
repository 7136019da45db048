#!/usr/bin/env bash
# The executable for the mmpOS miner profile: runs the miner with miner.toml beside it (when
# present), the profile's arguments after it (they win over the file) and the API on the
# port of mmp-external.conf. SIGTERM ends the miner.
# Usage: mmp-start.sh [MINER OPTIONS...]   e.g. --pool HOST:PORT --address ADDRESS
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
. ./mmp-external.conf
config=()
if [[ -f miner.toml ]]; then config=(--config miner.toml); fi
exec ./launch-miner "$TAZMER_API_PORT" "${config[@]}" "$@"
