#!/usr/bin/env bash
# Installs the dependencies, builds the host configuration and runs every
# test, then compiles and links the cuda configuration (nothing of it can run
# without an NVIDIA GPU).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install_deps.sh

cmake -S . -B build/host -DKESSRA_DEVICE=host -DCMAKE_BUILD_TYPE=Release -DKESSRA_WERROR=ON
cmake --build build/host -j"$jobs"
# Tests run side by side; each keeps to one BLAS thread.
(cd build/host && OPENBLAS_NUM_THREADS=1 ctest -j"$jobs" --output-on-failure --timeout 900)
# The pooling, convolution and unfolding tests once more with the portable
# loops forced, so that they are tested on processors with AVX2 too.
portable_tests='^(Pooling|StochasticPooling|Convolution|Im2col|CpuFeatures)[A-Za-z]*Test\.'
portable_tests+='|^Table/[A-Za-z]*ConformanceTest\.[A-Za-z]*/(Pooling|Convolution|Deconvolution|Im2col)_'
(cd build/host && KESSRA_CPU_PORTABLE=1 OPENBLAS_NUM_THREADS=1 \
   ctest -j"$jobs" --output-on-failure --timeout 900 -R "$portable_tests")

# The same suite built with the address and undefined-behaviour sanitizers,
# the fuzz targets' corpus replayed in it, then the fuzz targets fuzzed.
bash scripts/sanitize.sh

if [ -x /usr/local/cuda/bin/nvcc ]; then
  cmake -S . -B build/cuda -DKESSRA_DEVICE=cuda -DCMAKE_BUILD_TYPE=Release \
        -DKESSRA_BUILD_BENCHMARKS=OFF -DKESSRA_WERROR=ON
  cmake --build build/cuda -j"$jobs"
else
  echo "No CUDA toolkit under /usr/local/cuda: the cuda configuration is not built."
fi
