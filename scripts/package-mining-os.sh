#!/usr/bin/env bash
# Packages a finished build for the mining operating systems: a HiveOS custom miner,
# tazmer_oremill-VERSION.tar.gz, and an mmpOS external miner,
# tazmer_oremill-VERSION-mmpos.tar.gz, each holding one folder tazmer_oremill/ with both
# programs, the shared libraries they need in lib/ and the OS's scripts.
# Those systems run older Ubuntu bases, so the programs carry every library but the C
# library and the GPU drivers' own (libcuda, NVML, the OpenCL loader and its vendor
# libraries), found through an $ORIGIN run path. The lowest C library version they need,
# read from their symbol versions, goes into the manifests and the start script.
# Usage: scripts/package-mining-os.sh [BUILD_DIR] [OUT_DIR]   (default build/, OUT_DIR = BUILD_DIR)
# A build without CUDA has no tazmer_gpu_oremill: the packages then hold the AMD program
# alone. TAZMER_NVIDIA_PROGRAM=PATH packages PATH under that name instead (the tests put the
# stand-in program there, so both programs are packaged and started).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
say() { echo "package-mining-os: $*" >&2; }

for tool in patchelf objdump ldd tar; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || { say "no project version in $build/CMakeCache.txt"; exit 1; }

declare -A sources=()
nvidia=${TAZMER_NVIDIA_PROGRAM:-$build/tazmer_gpu_oremill}
if [[ -x $nvidia ]]; then
  sources[tazmer_gpu_oremill]=$nvidia
else
  say "no $nvidia (a build without CUDA): the packages hold the AMD program alone"
fi
[[ -x $build/tazmer_gpu_oremill_amd ]] || { say "no $build/tazmer_gpu_oremill_amd"; exit 1; }
sources[tazmer_gpu_oremill_amd]=$build/tazmer_gpu_oremill_amd

# The C library (glibc's own libraries and its dynamic loader) and the drivers' libraries
# come from the rig; everything else comes along.
from_system() {
  case $1 in
    linux-vdso.so.* | ld-linux*.so.* | libc.so.* | libm.so.* | libmvec.so.* | libpthread.so.* | \
    libdl.so.* | librt.so.* | libresolv.so.* | libutil.so.* | libanl.so.* | libnss_*.so.* | \
    libcuda.so.* | libnvidia-*.so.* | libOpenCL.so.* | libamdocl*.so*) return 0 ;;
  esac
  return 1
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
common=$stage/common
mkdir -p "$common/lib"

for name in "${!sources[@]}"; do
  cp "${sources[$name]}" "$common/$name"
  chmod u+w "$common/$name"
  strip --strip-debug "$common/$name"
  # ldd lists the whole tree of dependencies, as a clean environment resolves it.
  while read -r lib arrow path _; do
    [[ $arrow == "=>" ]] || continue
    from_system "$lib" && continue
    if [[ $path == not ]]; then say "$name needs $lib, which is not installed"; exit 1; fi
    [[ -e $common/lib/$lib ]] || cp -L "$path" "$common/lib/$lib"
  done < <(env -i PATH="$PATH" ldd "${sources[$name]}")
done

chmod u+w "$common"/lib/*
# shellcheck disable=SC2016  # $ORIGIN is for the dynamic loader
for lib in "$common"/lib/*; do patchelf --set-rpath '$ORIGIN' "$lib"; done
# shellcheck disable=SC2016
for name in "${!sources[@]}"; do patchelf --set-rpath '$ORIGIN/lib' "$common/$name"; done

# Each file's highest GLIBC_ version; the highest of them all, and the file that sets it.
read -r min_glibc min_glibc_file < <(
  for file in "$common"/tazmer_gpu_oremill* "$common"/lib/*; do
    highest=$(objdump -T "$file" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n1)
    if [[ -n $highest ]]; then echo "$highest ${file#"$common"/}"; fi
  done | sort -V | tail -n1)
[[ -n $min_glibc ]] || { say "no GLIBC_ symbol versions found"; exit 1; }

# The package's config file: the example, with the API left to the start script, whose
# loopback port the stats scripts read.
api_note='# api: set by the start script to 127.0.0.1 and the port in the manifest, which the stats\n# script reads; a token (api_token_file) would lock the stats script out.'
grep -q '^api = ' "$ROOT/packaging/miner.toml" || { say "packaging/miner.toml has no api line"; exit 1; }
sed -e "s|^api = .*|$api_note|" -e '/^#api_token_file/d' "$ROOT/packaging/miner.toml" > "$common/miner.toml"

fill() {  # fill FILE...: the version and the C library's in place of their placeholders
  sed -i -e "s/@VERSION@/$version/g" -e "s/@MIN_GLIBC@/$min_glibc/g" "$@"
}

archive() {  # archive OS_FOLDER ARCHIVE
  local tree=$stage/$1/tazmer_oremill
  mkdir -p "$tree"
  cp -a "$common"/. "$tree"
  cp "$ROOT/packaging/$1"/* "$ROOT/packaging/mining-os/launch-miner" "$ROOT/packaging/mining-os/gpus.jq" "$tree"
  fill "$tree"/*.conf "$tree/launch-miner"
  tar --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$2" -C "$stage/$1" tazmer_oremill
  echo "$out/$2"
}

archive hiveos "tazmer_oremill-$version.tar.gz"
archive mmpos "tazmer_oremill-$version-mmpos.tar.gz"
say "programs: ${!sources[*]}; libraries: $(cd "$common/lib" && echo *); needs glibc $min_glibc or newer (for $min_glibc_file)"
