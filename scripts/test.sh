#!/usr/bin/env bash
# Builds and runs the whole test suite: the format check, the main build (with the CUDA
# program and the AMDGPU code objects, warnings as errors), then the tests again under AddressSanitizer+UBSan and the
# concurrent code under ThreadSanitizer, then a short fuzzing run of the pool-line decoder.
# Usage: scripts/test.sh [--quick]   (--quick: main build only)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
export PATH="$PATH:/usr/local/cuda/bin"

bash scripts/install-deps.sh

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== format (clang-format 14)"
bash scripts/check-format.sh

echo "== main build (build/)"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZMER_WERROR=ON
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

echo "== Debian package (build/)"
(cd build && cpack -G DEB >/dev/null)
DEB=$(ls build/tazmer-oremill_*.deb)
SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --reinstall "./$DEB" >/dev/null
/usr/bin/tazmer_gpu_oremill_amd --version
# systemd only warns about a misspelt value, so any output fails.
systemd-analyze verify --man=no tazmer-oremill@tazmer_gpu_oremill_amd.service 2>&1 | (! grep .)
# Exposure 2.0 at most (the threshold counts tenths).
systemd-analyze security --offline=yes --threshold=20 \
  /usr/lib/systemd/system/tazmer-oremill@.service | tail -1
# The config file is a conffile, so upgrades keep the administrator's edits.
dpkg-query -W -f='${Conffiles}\n' tazmer-oremill | grep -q '^ /etc/tazmer-oremill/miner.toml '
/usr/bin/tazmer_gpu_oremill_amd --config /etc/tazmer-oremill/miner.toml --list_devices --print_config >/dev/null
DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq tazmer-oremill >/dev/null

if [[ "${1:-}" == "--quick" ]]; then exit 0; fi

SAN_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
          -DTAZMER_BUILD_CUDA=OFF -DTAZMER_BUILD_AMDGPU_OBJECTS=OFF -DTAZMER_BUILD_BENCHMARKS=OFF)

echo "== AddressSanitizer + UBSan (build-asan/)"
configure build-asan "${SAN_ARGS[@]}" -DTAZMER_SANITIZE=address,undefined
# Only what the run below executes: the test programs not labelled nosan and what they launch.
cmake --build build-asan -j "$JOBS" --target tests_sanitized
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   LSAN_OPTIONS=suppressions="$ROOT/scripts/lsan.supp" \
   ctest --output-on-failure -j "$JOBS" -LE nosan)

echo "== ThreadSanitizer, concurrent code (build-tsan/)"
configure build-tsan "${SAN_ARGS[@]}" -DTAZMER_SANITIZE=thread -DTAZMER_BUILD_TESTS=ON
# Only the programs of the tests labelled concurrent (not nosan) and what they launch.
cmake --build build-tsan -j "$JOBS" --target tests_concurrent
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$ROOT/scripts/tsan.supp" \
   ctest --output-on-failure -j "$JOBS" -L concurrent -LE nosan)

echo "== fuzzing the pool-line decoder (build-fuzz/)"
configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTAZMER_BUILD_FUZZERS=ON -DTAZMER_BUILD_TESTS=OFF -DTAZMER_BUILD_CUDA=OFF \
  -DTAZMER_BUILD_AMDGPU_OBJECTS=OFF -DTAZMER_BUILD_BENCHMARKS=OFF
cmake --build build-fuzz -j "$JOBS" --target fuzz_targets
bash fuzz/run.sh build-fuzz 60
echo "== all tests passed"
