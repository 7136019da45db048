#!/usr/bin/env bash
# The mining OS packages of this build: each archive holds one folder with the OS's files,
# both programs start from it in a clean environment, and nothing but the C library (with
# its dynamic loader) and the GPU drivers' libraries comes from the system. The start script
# refuses a C library older than the one the manifest names.
# Usage: mining_os_archives_test.sh BUILD_DIR PACKAGE_SCRIPT SIM_PROGRAM
set -euo pipefail
build=$1 package=$2 sim=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# h-run.sh's log goes through tee, which may write a moment after the script ends.
log_has() {  # log_has FILE TEXT
  for _ in $(seq 100); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# Without CUDA, the stand-in program takes the CUDA program's place, so both are started.
if [[ ! -x $build/tazmer_gpu_oremill ]]; then export TAZMER_NVIDIA_PROGRAM=$sim; fi
"$package" "$build" "$dir/out" > "$dir/archives" 2> "$dir/package.log" || fail "packaging: $(cat "$dir/package.log")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
system_glibc=$(getconf GNU_LIBC_VERSION | awk '{print $2}')

# What may come from the system: the C library, its loader, the drivers' libraries.
from_system() {
  [[ $1 =~ ^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libmvec\.so\.1|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libcuda\.so\.1|libnvidia-ml\.so\.1|libOpenCL\.so\.1)$ ]]
}

check_archive() {  # check_archive ARCHIVE OS_FILES...: sets top to the unpacked folder
  local archive=$1; shift
  local unpacked
  unpacked=$dir/$(basename "$archive" .tar.gz)
  [[ -f $archive ]] || fail "no $archive in: $(cat "$dir/archives")"
  mkdir "$unpacked"
  tar -xzf "$archive" -C "$unpacked"
  [[ $(ls "$unpacked") == tazmer_oremill ]] || fail "$archive: not one folder tazmer_oremill: $(ls "$unpacked")"
  top=$unpacked/tazmer_oremill
  for file in "$@" launch-miner gpus.jq miner.toml tazmer_gpu_oremill tazmer_gpu_oremill_amd; do
    [[ -f $top/$file ]] || fail "$archive: no $file"
  done
  for file in "$top"/*.sh "$top"/launch-miner "$top"/tazmer_gpu_oremill*; do
    [[ -x $file ]] || fail "$archive: $file is not executable"
  done
  # Older Ubuntu bases have older C++ runtimes: these two must come along.
  for lib in libstdc++.so.6 libgcc_s.so.1; do
    [[ -f $top/lib/$lib ]] || fail "$archive: no lib/$lib: $(ls "$top/lib")"
  done
  # The config file parses as the miner reads it.
  (cd / && env -i "$top/tazmer_gpu_oremill_amd" --config "$top/miner.toml" \
                 --pool 127.0.0.1:1 --address a --print_config >/dev/null) ||
    fail "$archive: miner.toml does not parse"

  # Every program and library resolves its dependencies in the folder or from the allowed ones.
  local file lib arrow path
  for file in "$top"/tazmer_gpu_oremill* "$top"/lib/*; do
    while read -r lib arrow path _; do
      if [[ $arrow != "=>" ]]; then
        from_system "$(basename "$lib")" || fail "$file: unexpected ldd line: $lib $arrow $path"
        continue
      fi
      [[ $path != not ]] || fail "$file: $lib not found"
      [[ $path == "$top/lib/$lib" ]] || from_system "$lib" || fail "$file: $lib comes from the system ($path)"
    done < <(env -i ldd "$file")
  done
  # Both programs load from any working directory with nothing in the environment.
  for program in tazmer_gpu_oremill tazmer_gpu_oremill_amd; do
    (cd / && env -i "$top/$program" --help >/dev/null) || fail "$archive: $program --help: status $?"
  done

  # The C library version the manifest and the start script state is the highest one the
  # packaged files need.
  local needed
  needed=$(for file in "$top"/tazmer_gpu_oremill* "$top"/lib/*; do objdump -T "$file"; done |
           grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
  grep -qx "TAZMER_MIN_GLIBC=$needed" "$top"/*.conf || fail "$archive: manifest without glibc $needed"
  grep -qx "min_glibc=$needed" "$top/launch-miner" || fail "$archive: start script without glibc $needed"
  [[ $(printf '%s\n' "$needed" "$system_glibc" | sort -V | tail -n1) == "$system_glibc" ]] ||
    fail "needs glibc $needed, newer than this system's $system_glibc"
  grep -q '@[A-Z_]*@' "$top"/*.conf "$top/launch-miner" && fail "$archive: a placeholder left unfilled"

  # An older C library, or none that says its version: a clear refusal, the miner never runs.
  mkdir -p "$dir/old" "$dir/none"
  printf '#!/bin/sh\necho "glibc 2.17"\n' > "$dir/old/getconf"
  printf '#!/bin/sh\nexit 1\n' > "$dir/none/getconf"
  chmod +x "$dir/old/getconf" "$dir/none/getconf"
  local out status
  status=0; out=$(env -i PATH="$dir/old:$PATH" "$top/launch-miner" 1 --help 2>&1) || status=$?
  [[ $status == 1 && $out == *"tazmer_oremill $version needs the GNU C library (glibc) $needed or newer; this system has 2.17."* ]] ||
    fail "$archive: old glibc: status $status: $out"
  status=0; out=$(env -i PATH="$dir/none:$PATH" "$top/launch-miner" 1 --help 2>&1) || status=$?
  [[ $status == 1 && $out == *"glibc) $needed or newer; this system has none"* ]] ||
    fail "$archive: no glibc: status $status: $out"
  [[ $out != *Usage* ]] || fail "$archive: the miner ran: $out"
}

check_archive "$dir/out/tazmer_oremill-$version.tar.gz" h-manifest.conf h-config.sh h-run.sh h-stats.sh
hive=$top
grep -qx "CUSTOM_VERSION=$version" "$hive/h-manifest.conf" || fail "h-manifest.conf: version"
check_archive "$dir/out/tazmer_oremill-$version-mmpos.tar.gz" mmp-external.conf mmp-start.sh mmp-stats.sh
mmp=$top
grep -qx "EXTERNAL_VERSION=$version" "$mmp/mmp-external.conf" || fail "mmp-external.conf: version"

# The OSes' own start scripts, through to each program (--help ends it at once). HiveOS's
# writes its log where the manifest says.
sed -i "s|^CUSTOM_LOG_BASENAME=.*|CUSTOM_LOG_BASENAME=$dir/log/miner|" "$hive/h-manifest.conf"
for program in tazmer_gpu_oremill tazmer_gpu_oremill_amd; do
  printf -- '--help\n' > "$hive/user-options"
  env -i PATH="$PATH" TAZMER_PROGRAM=$program "$hive/h-run.sh" >/dev/null || fail "h-run.sh $program --help: status $?"
  log_has "$dir/log/miner.log" --pool || fail "h-run.sh $program: no help in the log"
  rm "$dir/log/miner.log"
  out=$(cd / && env -i PATH="$PATH" TAZMER_PROGRAM=$program "$mmp/mmp-start.sh" --help) ||
    fail "mmp-start.sh $program --help: status $?"
  [[ $out == *--pool* ]] || fail "mmp-start.sh $program: $out"
done
# h-run.sh refuses an old system too, and says so in the log.
status=0; env -i PATH="$dir/old:$PATH" "$hive/h-run.sh" >/dev/null || status=$?
[[ $status == 1 ]] || fail "h-run.sh on glibc 2.17: status $status"
log_has "$dir/log/miner.log" 'needs the GNU C library' || fail "h-run.sh on glibc 2.17: $(cat "$dir/log/miner.log")"
echo "mining OS archives: ok ($(cat "$dir/package.log"))"
