#!/usr/bin/env bash
# Installs the reference relay's `ws` package here, builds a release, and runs the relay
# benchmark: ours and the reference side by side. Extra arguments go to the benchmark
# (--rooms N --messages M).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ ! -d "$here/node_modules/ws" ]; then
  (cd "$here" && npm install --no-audit --no-fund --no-save ws@8 >/dev/null)
fi
cmake -S "$root" -B "$root/build/bench-relay" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOWIND_TESTS=OFF >/dev/null
cmake --build "$root/build/bench-relay" --target parlowind_signaling parlowind_relay_bench >/dev/null
exec "$root/build/bench-relay/bin/parlowind_relay_bench" --node-script "$here/reference_relay.cjs" "$@"
