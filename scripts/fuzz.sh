#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each one for
# SECONDS (default 60) on a copy of its seed corpus in fuzz/corpus/<name>,
# as many at once as there are cores (MEVRA_FUZZ_JOBS), each on one core.
# Prints the runs and executions a second of every target and the total.
# A crash leaves its input in build/fuzz/artifacts and fails the run: mend
# the fault and add the input to the target's corpus.
#
#   scripts/fuzz.sh [SECONDS]       # CI: 30; a nightly run: 3600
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
# The targets' server roots, on a tmpfs where there is one: every input
# rewrites files there, which on a disk costs a flush each.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    roots=$(mktemp -d -p /dev/shm mevra-fuzz-roots.XXXXXX)
else
    roots=$(mktemp -d)
fi
trap 'rm -rf "$work" "$roots"' EXIT
export MEVRA_FUZZ_ROOT=$roots
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=${MEVRA_FUZZ_JOBS:-$(nproc)}

run_target() {
    local name=$1 seeds=$2
    mkdir -p "$work/$name"
    # New inputs go into the copy; the seeds in the tree stay as they are.
    # Absolute paths: the targets work in a directory of their own.
    if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$name-" -print_final_stats=1 \
        "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
        echo 0 >"$work/$name.rc"
    else
        echo 1 >"$work/$name.rc"
    fi
}

stat_of() {
    grep -m1 -o "stat::$2: *[0-9]*" "$work/$1.log" | grep -o '[0-9]*$' || echo 0
}

names=()
for seeds in "$top"/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    [ -x "$build/fuzz/${name}_fuzz" ] || { echo "fuzz $name: no target ${name}_fuzz"; exit 1; }
    names+=("$name")
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_target "$name" "$seeds" &
done
wait

failed=0
passed=0
total=0
for name in "${names[@]}"; do
    runs=$(stat_of "$name" number_of_executed_units)
    rate=$(stat_of "$name" average_exec_per_sec)
    if [ "$(cat "$work/$name.rc")" -eq 0 ]; then
        printf 'fuzz %-15s clean for %ss: %10d runs, %6d exec/s\n' "$name" "$seconds" "$runs" "$rate"
        passed=$((passed + 1))
    else
        echo "fuzz $name: FAILED after $runs runs"
        tail -40 "$work/$name.log"
        failed=$((failed + 1))
    fi
    total=$((total + runs))
done
echo "fuzz: $passed passed, $failed failed, $total runs in all"
[ "$failed" -eq 0 ]
