#!/usr/bin/env bash
# Soak of the whole application (not in CI): live at 1280x720 30 fps with the director on (fake
# whisper-cli and llama-server) and the control UI's preview open, for SECONDS (default 1800),
# on a private Xvfb display unless BC_KEEP_DISPLAY is set with DISPLAY. Fails when RSS grows by
# 5 % or more, descriptors grow, the renderer falls back to its stall frame or the delivered
# frame rate drops. Usage: bench/e2e/soak.sh [SECONDS]
source "$(dirname "$0")/../../scripts/lib.sh"
seconds="${1:-1800}"
dir="$BC_ROOT/build/release"
bc_configure "$dir"
cmake --build "$dir" -j "$BC_JOBS" --target bench_e2e
bc_start_xvfb
"$dir/bench/e2e/bench_e2e" --soak="$seconds"
