#!/usr/bin/env bash
# Runs the main job on this GPU-less machine: the local test pool and the miner built on
# the stand-in CUDA runtime, for a bounded time; then prints the pool's verdict.
set -euo pipefail
echo "demo: not available yet" >&2
exit 1
