#!/usr/bin/env bash
# Writes the miner's config file from the flight sheet at every start: the pool URLs (the
# first is the pool, the rest backups), the wallet template as the address, the rig's name as
# the worker name. The extra config arguments are options for the command line (h-run.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
. ./h-manifest.conf

# A TOML string: double quotes, or single ones for a value holding a double quote.
toml_string() {
  if [[ $1 == *'"'* ]]; then printf "'%s'" "$1"; else printf '"%s"' "$1"; fi
}

# The pool's own scheme names for plain and TLS connections.
pool_url() {
  local url=$1
  case $url in
    stratum+tcp://* | stratum://*) url=tcp://${url#*://} ;;
    stratum+ssl://* | stratum+tls://* | ssl://*) url=tls://${url#*://} ;;
  esac
  toml_string "$url"
}

# One or more URLs, separated by spaces or lines; never expanded as file names.
set -f
# shellcheck disable=SC2206
urls=(${CUSTOM_URL:-})
set +f
if ((${#urls[@]} == 0)); then
  echo "h-config.sh: the flight sheet has no pool URL" >&2
  exit 1
fi
if [[ -z ${CUSTOM_TEMPLATE:-} ]]; then
  echo "h-config.sh: the flight sheet has no wallet template (the reward address)" >&2
  exit 1
fi

{
  echo "# Written by h-config.sh from the flight sheet at every start: edit the flight sheet."
  echo "pool = $(pool_url "${urls[0]}")"
  if ((${#urls[@]} > 1)); then
    backups=()
    for url in "${urls[@]:1}"; do backups+=("$(pool_url "$url")"); done
    (IFS=,; echo "backup_pool = [${backups[*]}]")
  fi
  echo "address = $(toml_string "$CUSTOM_TEMPLATE")"
  if [[ -n ${WORKER_NAME:-} ]]; then echo "worker_name = $(toml_string "$WORKER_NAME")"; fi
} > "$CUSTOM_CONFIG_FILENAME"
printf '%s\n' "${CUSTOM_USER_CONFIG:-}" > user-options
