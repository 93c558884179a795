#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the signaling server.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOWIND_TESTS=OFF -DPARLOWIND_BENCH=OFF >/dev/null
cmake --build build/release --target parlowind_signaling
export PARLOWIND_ROOT="${PARLOWIND_ROOT:-$PWD}"
echo "Parlowind signaling server on http://127.0.0.1:${PORT:-8095}/ — viewer pages from web-viewer/, room API at /api/rooms (Ctrl+C stops it)"
exec build/release/bin/parlowind_signaling
