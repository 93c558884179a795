#!/usr/bin/env bash
# Builds a release (build/rel) of the host, the server and the time code painter, and runs
# the glass-to-glass benchmark. Extra arguments go to it (--seconds N).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cmake -S "$root" -B "$root/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/rel" --target parlowind_host parlowind_signaling parlowind_glass_painter >/dev/null
cd "$root"
PARLOWIND_BIN_DIR="$root/build/rel/bin" exec node "$here/glass.js" "$@"
