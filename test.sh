#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest. Each test program starts the services it needs
# (Xvfb, a private PulseAudio daemon, the signaling server) and stops them itself.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# Lint and browser tests of the web pages use the node modules pinned in package-lock.json.
npm ci --no-audit --no-fund --prefer-offline --loglevel=error
jobs="$(nproc)"
# The sanitizer build of the network code takes up to 1.5 GB a compiler: keep the job count
# within the memory that is free, or the kernel kills compilers.
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1600000 ))
[ "$mem_jobs" -lt 1 ] && mem_jobs=1
[ "$mem_jobs" -lt "$jobs" ] && jobs="$mem_jobs"
# ccache keeps object files between builds of any checkout on this machine (paths relative to here).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# -O1 with light debug info: the sanitizers stay useful and the template-heavy network
# code compiles in half the time and memory of -O2.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPARLOWIND_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" "${launcher[@]}" >/dev/null
cmake --build build/test -j "$jobs"
jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/testing/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Build GStreamer's plugin registry once before the tests start side by side: on a new machine
# each test process would scan the plugins at once, and under that load the scanner times out, so
# a process loads every plugin itself and their start-up leaks fail the leak check.
/usr/bin/python3 -c 'import gi; gi.require_version("Gst", "1.0"); from gi.repository import Gst; Gst.init(None)' || true
cd build/test
ctest --output-on-failure -j "$jobs" "$@"
