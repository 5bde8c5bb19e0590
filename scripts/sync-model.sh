#!/usr/bin/env bash
# Longer runs of the sync model test with fresh seeds:
#   scripts/sync-model.sh [build folder] [runs] [steps]
# KR_MODEL_MODES (history, seconds, nginx, faults; comma-separated) picks the modes.
# Each failure prints its seed and step trace; the exit status is 1 when any run failed.
set -uo pipefail
build=${1:-build}
runs=${2:-10}
steps=${3:-80}
bin="$build/tests/session/test_session_model"
[ -x "$bin" ] || { echo "not built: $bin" >&2; exit 2; }
failed=()
for _ in $(seq "$runs"); do
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  echo "== seed $seed, $steps steps, modes ${KR_MODEL_MODES:-all}"
  if ! QT_QPA_PLATFORM=offscreen KR_MODEL_SEED="$seed" KR_MODEL_STEPS="$steps" "$bin" -silent; then
    failed+=("$seed")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed seeds: ${failed[*]}"
  exit 1
fi
echo "all $runs runs passed"
