#!/usr/bin/env bash
# Sets everything up, builds host code under AddressSanitizer and UndefinedBehaviorSanitizer plus
# the PE32+ images, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake -S . -B build -G Ninja -DVARSMM_SANITIZE=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"
