#!/usr/bin/env bash
# Fuzzes every reader of user files and every registered layer type
# (tests/fuzz) with libFuzzer for a fixed time each, on a clang build with
# the address and undefined-behaviour sanitizers. A crash, a sanitizer
# report, an input that runs longer than the timeout or an allocation over
# 2 GiB fails the run; the input that did it is kept under
# build/fuzz/artifacts/. Without a clang that links libFuzzer the targets are
# only replayed over their seed corpus, which the sanitizer suite does
# (ctest -R fuzz. in build/asan).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${KESSRA_FUZZ_SECONDS:-60}
jobs=${KESSRA_JOBS:-$(nproc)}

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if [ -z "$cxx" ] || [ -z "$cc" ] ||
   ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer,address - -o /dev/null 2> /dev/null; then
  echo "No clang with libFuzzer here: the fuzz targets are replayed, not fuzzed."
  exit 0
fi

cmake -S . -B build/fuzz -DKESSRA_DEVICE=host -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
      -DKESSRA_SANITIZE=address,undefined -DKESSRA_BUILD_FUZZ_TARGETS=ON \
      -DKESSRA_BUILD_TESTS=OFF -DKESSRA_BUILD_MATLAB=OFF -DKESSRA_BUILD_BENCHMARKS=OFF \
      -DKESSRA_WERROR=OFF "$@"
cmake --build build/fuzz -j"$jobs"

bin=build/fuzz/tests/fuzz
corpus=build/fuzz/corpus
rm -rf build/fuzz/artifacts build/fuzz/logs
mkdir -p build/fuzz/logs
"$bin/kessra_fuzz_seed_corpus" "$corpus"

# A request the allocator cannot serve at all (HDF5 sizes its buffers from the
# file's own headers) returns null, as malloc does outside the sanitizer, and
# the library reports the read as failed; -malloc_limit_mb still fails any
# allocation over 2 GiB that is served.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan_hdf5.supp
targets=(net_description solver_description weights_binary weights_hdf5
         solver_state_binary solver_state_hdf5 mean_file window_file
         detection_window_file datum_transform image_list hdf5_data_list layer)
# The targets fuzz side by side, one process each and at most one per job
# (KESSRA_JOBS, else the core count), so that every target has a core for
# its whole time: with more targets than jobs they run in waves, and the
# stage takes that many times KESSRA_FUZZ_SECONDS. The seed fixes the run.
fuzz() {
  local target=$1
  mkdir -p "build/fuzz/artifacts/$target"
  # HDF5 keeps no frame pointers: only a full unwind shows whether a leak
  # began in its metadata cache (tests/fuzz/lsan_hdf5.supp) or in our code.
  local unwind=1
  case $target in *hdf5*) unwind=0 ;; esac
  # A target's dictionary, where the corpus has one, steers the mutations.
  local dict=()
  [ -f "$corpus/$target.dict" ] && dict=(-dict="$corpus/$target.dict")
  ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=$unwind \
  "$bin/kessra_fuzz_$target" -seed=1 -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$target/" "${dict[@]}" \
      "$corpus/$target" > "build/fuzz/logs/$target.log" 2>&1
}
failed=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  wave=("${targets[@]:first:jobs}")
  pids=()
  for target in "${wave[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!wave[@]}"; do
    target=${wave[$i]}
    if wait "${pids[$i]}"; then
      echo "fuzz $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
            "build/fuzz/logs/$target.log" | grep -o '[0-9]*$') inputs, no finding"
    else
      failed=1
      echo "fuzz $target: FAILED (build/fuzz/logs/$target.log)"
      tail -n 60 "build/fuzz/logs/$target.log"
    fi
  done
done
exit $failed
