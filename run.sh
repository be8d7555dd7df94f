#!/usr/bin/env bash
# Sets everything up, builds, and runs the varsmm tool. Without arguments it runs the main job: a
# first boot of the VarSmm driver (the PE32+ image) on a new default flash image build/flash.img,
# followed by a listing of the variables that boot created.
# Usage: ./run.sh [varsmm arguments...]
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
if [ $# -gt 0 ]; then exec build/varsmm "$@"; fi

image=build/flash.img
rm -f "$image"  # every main job starts from a first boot
echo "== varsmm list $image"
exec build/varsmm list "$image"
