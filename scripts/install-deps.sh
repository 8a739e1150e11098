#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# only those that are missing; with sudo when not root.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libpulse-dev pulseaudio pulseaudio-utils sox procps faketime
          # the stand-ins for the CD programs
          python3
          # mevractl: its command line, JSON, reading and resampling audio
          # files for import; sox makes the FLAC files its tests import
          libcli11-dev nlohmann-json3-dev libsndfile1-dev libsamplerate0-dev libsox-fmt-base
          # mevra-web: HTTP, the Opus stream in Ogg; its tests decode the stream
          # with opusdec and drive the page in a headless Chromium
          libcpp-httplib-dev libopusenc-dev libopus-dev libogg-dev opus-tools
          chromium chromium-driver python3-selenium
          # the fuzz targets: clang with libFuzzer
          clang-14 libclang-rt-14-dev libfuzzer-14-dev)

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
