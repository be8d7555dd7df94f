#!/usr/bin/env bash
# Sets everything up, builds, and runs the varsmm tool (by default: the Setup field table).
# Usage: ./run.sh [varsmm arguments...]
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
if [ $# -eq 0 ]; then set -- fieldmap Setup; fi
exec build/varsmm "$@"
