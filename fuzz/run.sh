#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a while, starting from its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
# Fails as soon as a fuzzer finds a crash; its reproducer is left in BUILD_DIR/fuzz/.
set -euo pipefail
if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
SOURCE_DIR=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "$1" && pwd)
SECONDS_EACH=$2

found=0
for dir in "$SOURCE_DIR"/*/; do
    name=$(basename "$dir")
    [[ -f "$dir/CMakeLists.txt" ]] || continue
    binary="$BUILD_DIR/fuzz/fuzz_$name"
    if [[ ! -x "$binary" ]]; then
        echo "missing fuzzer $binary (build the fuzz_targets target first)" >&2
        exit 1
    fi
    found=1
    # The corpus grows while fuzzing: work on a copy so the sources stay untouched.
    corpus="$BUILD_DIR/fuzz/corpus-$name"
    mkdir -p "$corpus"
    if [[ -d "$dir/corpus" ]]; then cp -r "$dir/corpus/." "$corpus/"; fi
    echo "== fuzz_$name for ${SECONDS_EACH}s"
    "$binary" "$corpus" \
        -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$BUILD_DIR/fuzz/$name-"
done
if [[ $found -eq 0 ]]; then
    echo "no fuzzers found under $SOURCE_DIR" >&2
    exit 1
fi
