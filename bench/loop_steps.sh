#!/usr/bin/env bash
# The event loop's steps with a million receivers: builds the relay with the steps instrument
# (-DRELAY_LOOP_STEPS=ON, bench/loop_steps/loop_steps_tracking.hpp) in a tree of its own,
# build/steps (the release tree and the package never have it), and runs
# bench/million_receivers.sh with it. Arguments and BENCH_ variables go on to that script
# (BENCH_BEFORE: another instrumented binary, measured first in the same run). The steps of 20 ms
# of CPU or more, with where they were, go to build/steps/long-steps.txt. First the instrument's
# own check (bench/loop_steps/loop_steps_check.cpp) must pass.
#
# Usage: bash bench/loop_steps.sh [receivers]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build bench >&2
cmake -S . -B build/steps --preset bench -DRELAY_LOOP_STEPS=ON >/dev/null
cmake --build build/steps --target notification-relay loop_steps_check >&2
LOOP_STEPS_FILE=build/steps/check.steps build/steps/bench/loop_steps_check build/steps/check.steps >&2
: >build/steps/long-steps.txt
BENCH_RELAY=build/steps/bin/notification-relay BENCH_STEPS_DETAILS=build/steps/long-steps.txt \
  bash bench/million_receivers.sh "$@"
