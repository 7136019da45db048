#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Quick when everything is already there: apt is only touched for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libasio-dev libssl-dev libcli11-dev libspdlog-dev libfmt-dev
  libgoogle-glog-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  mesa-opencl-icd  # a second OpenCL platform (Clover) for the multi-platform tests
  clang-16 lld-16 llvm-16 libclang-rt-16-dev rocm-device-libs
  clang-format-14  # the format check of scripts/test.sh
  librust-blake3-dev b3sum
  python3 python3-pip
  libcpp-httplib-dev nlohmann-json3-dev chromium systemd dpkg-dev
  prometheus  # promtool: the metrics check and the alert rules of packaging/prometheus
  patchelf jq curl  # the mining OS packages: run paths of the bundled libraries, the stats scripts
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The metrics tests read the exposition with Prometheus' own Python parser.
if ! python3 -c "import prometheus_client" 2>/dev/null; then
  echo "install-deps: installing prometheus-client (pip)" >&2
  python3 -m pip install --quiet prometheus-client 2>/dev/null ||
    python3 -m pip install --quiet --break-system-packages prometheus-client
fi

if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
  echo "install-deps: nvcc not found; the CUDA program and its device-code checks are skipped" >&2
fi
