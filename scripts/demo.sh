#!/usr/bin/env bash
# Installs the dependencies, builds Kessra and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install_deps.sh
cmake -S . -B build/host -DKESSRA_DEVICE=host -DCMAKE_BUILD_TYPE=Release
cmake --build build/host -j"$jobs" --target kessra_context_demo
./build/host/examples/kessra_context_demo
