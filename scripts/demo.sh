#!/usr/bin/env bash
# Installs the dependencies, builds Kessra, its Octave module kessra_ and the
# converter of examples/fashion_mnist_conv, writes the Fashion-MNIST LMDBs
# (once) and trains the convolutional net on them from Octave
# (train_fashion_mnist_conv.m). The LMDBs, the trained weights and the
# curves, training.png, go to build/fashion_mnist_conv/.
#
#   bash scripts/demo.sh                        # CPU mode, the host build
#   KESSRA_DEVICE=cuda bash scripts/demo.sh     # GPU mode, the cuda build
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
device="${KESSRA_DEVICE:-host}"
case "$device" in
  host) mode=cpu ;;
  cuda) mode=gpu ;;
  *) echo "KESSRA_DEVICE must be host or cuda, not $device" >&2; exit 2 ;;
esac

bash scripts/install_deps.sh
cmake -S . -B "build/$device" -DKESSRA_DEVICE="$device" -DCMAKE_BUILD_TYPE=Release
cmake --build "build/$device" -j"$jobs" --target kessra_ convert_fashion_mnist

root=$(pwd)
run_dir="$root/build/fashion_mnist_conv"
images=$(dpkg -L dataset-fashion-mnist | grep '/train-images-idx3-ubyte.gz$')
"build/$device/examples/convert_fashion_mnist" "$(dirname "$images")" "$run_dir"

# The convolutions split each batch over every core themselves, with BLAS
# single-threaded inside; the inner products are small enough that two BLAS
# threads do as well as many, and many collapse on a busy machine.
export OPENBLAS_NUM_THREADS="${OPENBLAS_NUM_THREADS:-2}"
# The framework's INFO lines (every layer it sets up) would bury the
# demo's progress; warnings and errors still show.
GLOG_minloglevel=1 octave-cli -q -H --no-window-system --eval \
  "addpath('$root/build/$device/matlab', '$root/examples/fashion_mnist_conv'); train_fashion_mnist_conv('$run_dir', 'mode', '$mode');"
