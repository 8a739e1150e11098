#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#
#   scripts/test.sh              the usual build, in build/test
#   scripts/test.sh --sanitize   everything built with ASan and UBSan, in
#                                build/asan: any report of either, from any
#                                process of the suite (a leak at the control
#                                process's exit among them), fails the run
#   --build-only                 (after either) installs and builds, runs nothing
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
build_only=no
for arg in "$@"; do
    case "$arg" in
    --sanitize) sanitize=ON ;;
    --build-only) build_only=yes ;;
    *) echo "usage: $0 [--sanitize] [--build-only]" >&2; exit 2 ;;
    esac
done
scripts/install-deps.sh run build test
if [ "$sanitize" = ON ]; then
    build=${MEVRA_BUILD_DIR:-build/asan}
else
    build=${MEVRA_BUILD_DIR:-build/test}
fi
# The benchmarks are built with the usual build, so that one that no longer
# builds is noticed; they are never run here.
bench=ON
[ "$sanitize" = ON ] && bench=OFF
# MEVRA_PACKAGE: the suite checks the Debian package made from this build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEVRA_TESTS=ON -DMEVRA_PACKAGE=ON \
    -DMEVRA_SANITIZE="$sanitize" -DMEVRA_BENCH="$bench" >/dev/null
cmake --build "$build" -j"$(nproc)"
[ "$build_only" = yes ] && exit 0

if [ "$sanitize" = ON ]; then
    # The server closes its standard error, so every report goes to a file
    # of its own.  libfaketime, preloaded by one test, comes before the
    # sanitizer's runtime there, which is harmless.
    reports=$(mktemp -d)
    export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    # The player's and the CD lookup's own tests fork them from the test
    # process, whose threads (readers, the stand-in CDDB and MusicBrainz
    # servers) leave the sanitizers' state in the child unreliable: its
    # sound library thread can vanish, or it can hang on a lock another
    # thread held at the fork.  The server forks its children from one
    # thread, and the end-to-end tests run the same player and lookups that
    # way.
    skip=(-E '^(PlayerTest|Freedb|MusicBrainzLookup)\.')
else
    skip=()
fi
status=0
ctest --test-dir "$build" -j"$(( $(nproc) > 2 ? $(nproc) : 4 ))" --output-on-failure --timeout 600 \
    "${skip[@]}" || status=$?
if [ "$sanitize" = ON ]; then
    if compgen -G "$reports/*" >/dev/null; then
        echo "Sanitizer reports:"
        for r in "$reports"/*; do
            echo "--- $r"
            cat "$r"
        done
        status=1
    fi
    rm -rf "$reports"
fi
exit "$status"
