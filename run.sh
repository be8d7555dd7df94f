#!/usr/bin/env bash
# Sets everything up, builds what the main job needs (the varsmm tool and the PE32+ images, as a
# Release build without sanitizers, in build-release/), and runs the tool. Without arguments it
# runs the main job: a first boot of the VarSmm driver (the PE32+ image) on a new default flash
# image build-release/flash.img, saved, followed by a listing of the variables that boot created.
# Usage: ./run.sh [varsmm arguments...]
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARSMM_SANITIZE=OFF \
  -DVARSMM_BUILD_TESTS=OFF -DVARSMM_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target varsmm
if [ $# -gt 0 ]; then exec build-release/varsmm "$@"; fi

image=build-release/flash.img
rm -f "$image"  # every main job starts from a first boot
build-release/varsmm create "$image"
echo "== varsmm list --write $image"
exec build-release/varsmm list --write "$image"
