#!/bin/sh
# The compiler check at configure time: g++ passes it, and a clang known to destroy temporaries
# at the wrong time (14 to 16) is refused with a message that says why. Skipped (77) when no
# such clang is installed.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(compiler_check CXX)
include("$here/CompilerCheck.cmake")
CMAKE

configure() {  # compiler, build folder name; prints cmake's output, returns its status
  CXX="$1" cmake -S "$work" -B "$work/$2" >"$work/$2.log" 2>&1
}

if ! configure g++ gcc; then
  echo "g++ was refused:"; cat "$work/gcc.log"; exit 1
fi
tried=0
for clang in clang++-14 clang++-15 clang++-16; do
  command -v "$clang" >/dev/null || continue
  tried=1
  if configure "$clang" "$clang"; then
    echo "$clang was accepted"; exit 1
  fi
  if ! grep -q "miscompiles the lifetime of temporaries" "$work/$clang.log"; then
    echo "$clang was refused without the reason:"; cat "$work/$clang.log"; exit 1
  fi
done
[ "$tried" = 1 ] || { echo "no clang 14 to 16 here"; exit 77; }
echo "g++ accepted; the faulty clang refused"
