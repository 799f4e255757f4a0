#!/usr/bin/env bash
# Installs the build tree into a scratch prefix (under TMPDIR), then builds
# and runs a program that finds it with find_package(Kessra). The program runs
# with no LD_LIBRARY_PATH: the installed libraries find each other by their
# run path.
set -euo pipefail
build_dir=$1
consumer_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" > "$scratch/install.log"
# The framework takes libxsmm in whole and hides it: no installed library
# exports its symbols, nor a BLAS routine that would stand in for OpenBLAS's.
for library in "$scratch"/prefix/lib*/libkessra*.so; do
  exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' |
    grep -E '^(libxsmm|internal_noblas|cblas_|[sdcz](gemm|gemv|axpy|dot|scal|copy|nrm2|asum)_?$)' || true)
  if [ -n "$exported" ]; then
    echo "$(basename "$library") exports: $exported" >&2
    exit 1
  fi
done
cmake -S "$consumer_dir" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      -DCMAKE_BUILD_TYPE=Release > "$scratch/configure.log"
cmake --build "$scratch/build" > "$scratch/build.log"
env -u LD_LIBRARY_PATH "$scratch/build/consumer"
