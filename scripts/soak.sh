#!/usr/bin/env bash
# The whole suite, plain and sanitized, RUNS times in a row (default 10) on
# two cores while another process keeps every core busy: CI's smallest
# machine under load.  A test that holds only on an idle machine fails here.
# Not part of CI; it takes about ten minutes a run.
#
#   scripts/soak.sh [RUNS]     the cores are $MEVRA_SOAK_CORES (default 0,1)
#
# Each run's output is kept in build/soak/; the first failing run ends the soak.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
cores=${MEVRA_SOAK_CORES:-0,1}
if ! command -v stress-ng >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng
fi

# Built first at full speed: the soak is of the tests, not of the compiler.
scripts/test.sh --build-only
scripts/test.sh --sanitize --build-only

logs=build/soak
mkdir -p "$logs"
stress-ng --cpu 0 --quiet &
burner=$!
trap 'kill "$burner" 2>/dev/null || true' EXIT

passed=0
for run in $(seq 1 "$runs"); do
    for kind in plain sanitize; do
        flag=()
        [ "$kind" = sanitize ] && flag=(--sanitize)
        log="$logs/run$run-$kind.log"
        start=$(date +%s)
        if taskset -c "$cores" scripts/test.sh "${flag[@]}" >"$log" 2>&1; then
            echo "run $run $kind: passed in $(( $(date +%s) - start )) s"
        else
            echo "run $run $kind: FAILED after $(( $(date +%s) - start )) s; see $log"
            grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|Not Run)\)' "$log" || tail -20 "$log"
            echo "soak: $passed of $runs runs passed"
            exit 1
        fi
    done
    passed=$((passed + 1))
done
echo "soak: $passed of $runs runs passed"
