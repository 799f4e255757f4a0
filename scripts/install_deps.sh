#!/usr/bin/env bash
# Installs every Debian package Kessra builds, tests and runs with.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  protobuf-compiler libprotobuf-dev
  libgoogle-glog-dev libgflags-dev
  libboost-thread-dev libboost-system-dev libboost-filesystem-dev
  libhdf5-dev hdf5-tools
  libleveldb-dev liblmdb-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libopenblas-dev libxsmm-dev libdnnl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  octave liboctave-dev
  gnuplot-nox fonts-freefont-otf
  dataset-fashion-mnist
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All dependencies are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
