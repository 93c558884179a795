#!/usr/bin/env bash
# Parlowind on this machine: installs what is missing, builds both programs (release), starts
# the signaling server and, where there is a display, the host window pointed at it.
#
#   ./run.sh                        install, build build/release, start
#   ./run.sh --no-build [BUILD_DIR] only start, with the programs of an existing build
#                                   (BUILD_DIR/bin; default build/release)
#
# PORT and HOST: the server's port and listen address (8095, 0.0.0.0); PARLOWIND_JOBS: how many
# compilers the build runs at once (default: as many as cores and free memory allow).
# Ctrl+C, or closing the host window, stops both programs.
set -euo pipefail
cd "$(dirname "$0")"

build=1
build_dir=build/release
case "${1:-}" in
  --no-build) build=0; build_dir="${2:-$build_dir}" ;;
  "") ;;
  *) echo "usage: $0 [--no-build [BUILD_DIR]]" >&2; exit 2 ;;
esac

if [ "$build" = 1 ]; then
  ./scripts/install-deps.sh
  jobs="${PARLOWIND_JOBS:-}"
  if [ -z "$jobs" ]; then
    # An optimising compiler of the network code takes up to a gigabyte.
    jobs="$(nproc)"
    mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1200000 ))
    [ "$mem_jobs" -lt 1 ] && mem_jobs=1
    [ "$mem_jobs" -lt "$jobs" ] && jobs="$mem_jobs"
  fi
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLOWIND_TESTS=OFF -DPARLOWIND_BENCH=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target parlowind_signaling parlowind_host
fi

bin="$build_dir/bin"
for program in parlowind_signaling parlowind_host; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program is not built: run ./run.sh without --no-build first" >&2
    exit 1
  fi
done

export PARLOWIND_ROOT="${PARLOWIND_ROOT:-$PWD}"
port="${PORT:-8095}"
case "${HOST:-0.0.0.0}" in
  0.0.0.0 | "::" | "[::]") address=127.0.0.1 ;;
  *) address="$HOST" ;;
esac
server_url="http://$address:$port"

pids=()
stop_all() {
  trap - INT TERM EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

"$bin/parlowind_signaling" &
server_pid=$!
pids+=("$server_pid")
# Until the server answers (it is gone at once when, say, its port is taken).
for _ in $(seq 300); do
  curl -fsS -o /dev/null --max-time 2 "$server_url/api/config" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "the signaling server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
echo "Signaling server on $server_url/ (viewer pages, room API at /api/rooms)"

# A display that answers; without xset on the machine, a set DISPLAY is taken at its word.
display_ok() {
  [ -n "${DISPLAY:-}" ] || return 1
  command -v xset >/dev/null || return 0
  xset q >/dev/null 2>&1
}

if display_ok; then
  echo "Host window on display $DISPLAY, pointed at $server_url (the program's texts are Russian)"
  PARLOWIND_SERVER="$server_url" "$bin/parlowind_host" &
  pids+=("$!")
else
  echo "No display here (DISPLAY unset or not reachable), so no host window. Start the host on a"
  echo "machine with a desktop and point it at this server, e.g.:"
  echo "  PARLOWIND_SERVER=http://<this machine's address>:$port $(cd "$bin" && pwd)/parlowind_host"
fi

# Either program ending ends the other.
set +e
wait -n "${pids[@]}"
status=$?
stop_all
exit "$status"
