#!/usr/bin/env bash
# Installs the dependencies, builds Kessra and its Octave module kessra_, and
# trains a multilayer perceptron on Fashion-MNIST from Octave
# (examples/fashion_mnist/train_fashion_mnist.m). The trained weights go to
# build/fashion_mnist/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install_deps.sh
cmake -S . -B build/host -DKESSRA_DEVICE=host -DCMAKE_BUILD_TYPE=Release
cmake --build build/host -j"$jobs" --target kessra_

root=$(pwd)
# The demo's matrices (batches of 100) are small: two BLAS threads do as
# well as many, and many collapse on a busy machine.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-2}"
# The framework's INFO lines (every layer it sets up) would bury the
# demo's progress; warnings and errors still show.
GLOG_minloglevel=1 octave-cli -q -H --no-window-system --eval \
  "addpath('$root/build/host/matlab', '$root/examples/fashion_mnist'); train_fashion_mnist('$root/build/fashion_mnist');"
