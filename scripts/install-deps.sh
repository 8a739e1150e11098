#!/usr/bin/env bash
# Installs the Debian packages that Mevra needs, only those that are
# missing; with sudo when not root.
#
#   scripts/install-deps.sh [run] [build] [test] [package]
#
#   run      what running the programs (and the demo) needs
#   build    what building them needs (compiler, headers)
#   test     what the test suite, the fuzz targets and the benchmarks need
#   package  what the test of the package in a fresh Debian root needs
#            (scripts/package-test.sh)
#
# Without a word: run, build and test, as scripts/test.sh installs them;
# scripts/demo.sh installs run and build.
set -euo pipefail

run=(# the sound server the DJ plays through, and pactl
     pulseaudio pulseaudio-utils
     # pgrep, for the single-instance check
     procps
     # the demo's tones; the stand-ins for the CD programs
     sox python3
     # the libraries the programs are linked with
     libpulse0 libsndfile1 libsamplerate0 libopusenc0 libopus0 libogg0 libshout3
     # the CD lookups: disc ids, and HTTPS to MusicBrainz and its cover archive
     libdiscid0 libssl3 ca-certificates
     # mevractl import: tags and covers
     libtag1v5)
build=(cmake g++ make pkg-config
       libpulse-dev
       # mevractl: its command line, JSON, reading and resampling audio files,
       # their tags and covers
       libcli11-dev nlohmann-json3-dev libsndfile1-dev libsamplerate0-dev libtag1-dev
       # mevra-web: HTTP, the Opus stream in Ogg
       libcpp-httplib-dev libopusenc-dev libopus-dev libogg-dev
       # mevra-cast: Icecast's source library
       libshout3-dev
       # the CD lookups: disc ids, HTTPS
       libdiscid-dev libssl-dev
       # the Debian package (cpack -G DEB): dpkg-shlibdeps finds the
       # libraries' packages
       dpkg-dev)
test=(libgtest-dev libgmock-dev libbenchmark-dev faketime
      # sox makes the FLAC files the import tests read
      libsox-fmt-base
      # the web tests decode the stream with opusdec and drive the page in a
      # headless Chromium
      opus-tools chromium chromium-driver python3-selenium
      # mevra-mpd: its tests drive real MPD clients, ncmpcpp inside tmux
      mpc ncmpcpp python3-mpd tmux
      # mevra-cast's tests run Snapcast's server and clients and Icecast on
      # loopback, with curl listeners
      snapserver snapclient icecast2
      # the package's tests: its units, its man pages, its gateway's page
      systemd man-db curl
      # the fuzz targets: clang with libFuzzer
      clang-14 libclang-rt-14-dev libfuzzer-14-dev)
package=(debootstrap lintian)

[ $# -gt 0 ] || set -- run build test
packages=()
for part in "$@"; do
    case "$part" in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "usage: $0 [run] [build] [test] [package]" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
