#!/usr/bin/env bash
# Builds the host configuration with the address and undefined-behaviour
# sanitizers in build/asan and runs the whole suite there, Octave tests and
# the fuzz targets' corpus replay included; then fuzzes each reader of user
# files and the layer types for a fixed time (scripts/fuzz.sh). Any sanitizer finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESSRA_JOBS:-$(nproc)}

cmake -S . -B build/asan -DKESSRA_DEVICE=host -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKESSRA_SANITIZE=address,undefined -DKESSRA_BUILD_FUZZ_TARGETS=ON \
      -DKESSRA_BUILD_BENCHMARKS=OFF "$@"
cmake --build build/asan -j"$jobs"
# The suite's allocation-failure tests ask for more than any machine holds
# and expect the failure to be reported, not the process to be stopped.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && OPENBLAS_NUM_THREADS=1 ctest -j"$jobs" --output-on-failure --timeout 900)
unset ASAN_OPTIONS UBSAN_OPTIONS

KESSRA_JOBS=$jobs bash scripts/fuzz.sh "$@"
