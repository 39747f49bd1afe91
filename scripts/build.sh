#!/usr/bin/env bash
# Configures and builds into build/. With target names (e.g. `hazeon`) it builds
# only those; without, everything: SDK, example program, tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
if [ $# -gt 0 ]; then
  cmake --build build -j"$(nproc)" --target "$@"
else
  cmake --build build -j"$(nproc)"
fi
