#!/usr/bin/env bash
# Sets everything up, builds, and runs the varsmm tool. Without arguments it runs the main job: on
# the default flash image build/flash.img (created with two boot variables on the first run) it
# lists the variables and reports QueryVariableInfo's figures for the non-volatile store.
# Usage: ./run.sh [varsmm arguments...]
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
if [ $# -gt 0 ]; then exec build/varsmm "$@"; fi

image=build/flash.img
global=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
if [ ! -f "$image" ]; then
  build/varsmm create "$image"
  build/varsmm set "$image" PlatformLang "$global" --attrs NV,BS,RT --data 656E2D555300  # "en-US"
  build/varsmm set "$image" Timeout "$global" --attrs NV,BS,RT --data 0500
fi
echo "== varsmm list $image"
build/varsmm list "$image"
echo "== varsmm query $image --attrs NV,BS,RT"
exec build/varsmm query "$image" --attrs NV,BS,RT
