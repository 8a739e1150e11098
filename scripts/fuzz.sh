#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each one for
# SECONDS (default 60) on a copy of its seed corpus in fuzz/corpus/<name>.
# A crash leaves its input in build/fuzz/artifacts and fails the run: mend
# the fault and add the input to the target's corpus.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-60}

scripts/install-deps.sh
build=${MEVRA_FUZZ_BUILD_DIR:-build/fuzz}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMEVRA_FUZZ=ON -DMEVRA_TESTS=OFF >/dev/null
# The targets alone: the programs and tests are built by the other runs.
cmake --build "$build" -j"$(nproc)" --target mevra_fuzz >/dev/null

artifacts="$build/artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work" /tmp/mevra-fuzz-*' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
passed=0
# Absolute paths: the targets work in a directory of their own.
for seeds in "$top"/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    mkdir -p "$work/$name"
    # New inputs go into the copy; the seeds in the tree stay as they are.
    if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$name-" -print_final_stats=1 \
        "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
        echo "fuzz $name: clean for ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs)"
        passed=$((passed + 1))
    else
        echo "fuzz $name: FAILED"
        tail -40 "$work/$name.log"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
