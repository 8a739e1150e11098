#!/usr/bin/env bash
# Installs what is missing, builds, and starts a server on a demo root
# directory (created on first run, outside the source tree) so that a client
# can connect at once.
#   MEVRA_DEMO_ROOT  the demo root (default ~/.local/share/mevra-demo)
#   MEVRA_DEMO_PORT  its service port (default 7700)
#   MEVRA_WEB_LISTEN where the page is served (default 127.0.0.1:7780)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEVRA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mevra mevractl mevra-web mevra-web-page

root=${MEVRA_DEMO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/mevra-demo}
port=${MEVRA_DEMO_PORT:-7700}

if [ ! -f "$root/mevra.cfg" ]; then
    echo "Creating the demo root $root"
    mkdir -p "$root"/{Data,Media,PlayLists,Local,Logs,History,Links}
    cat > "$root/mevra.cfg" <<CFG
# Demo server: a Master on this machine with two small albums of tones.
SERVER_MODE   = master
SERVER_NAME   = Demo
MASTER_SERVER = 127.0.0.1
MASTER_PORT   = $port
LOOPBACK      = 127.0.0.1
PLAYING_MODE  = Random
MASTER_ROOT   = $root
FREEDB_HOST   = localhost
FREEDB_HELLO  = cddb hello demo localhost mevra 5.00
TIMEOUT       = 60
# A simulated CD drive: put a disc in by writing the file drive/disc (see
# the README); the test suite's stand-ins rip and write it.
CD_DRIVE      = $root/drive
CDPARANOIA    = $PWD/tests/cd/cdparanoia
CDRDAO        = $PWD/tests/cd/cdrdao
CFG
    mkdir -p "$root/drive"
    # Album files: an artist line, a title line and a line of numbers per
    # entry, the album header first.
    make_album() {  # number artist title note...
        local no=$1 artist=$2 title=$3; shift 3
        local file="$root/Data/cd$(printf %04d "$no")" t=0
        printf '%s\n%s\n%s - 00000000 0 00000000 0\n' "$artist" "$title" "$(printf '%02d:%02d' $((20 * $# / 60)) $((20 * $# % 60)))" > "$file"
        for note in "$@"; do
            t=$((t + 1))
            sox -q -n -r 44100 -c 2 -b 16 "$root/Media/$(printf %04d_%02d "$no" "$t").wav" \
                synth 20 pluck "$note" pluck "$note" fade 0 20 2 vol 0.5
            printf '%s\n%s\n00:20 - 00000000 1 00000000 0\n' "$artist" "Tone $note" >> "$file"
        done
        chmod 666 "$file"
    }
    make_album 1 "Demo Ensemble" "Tones in C" C3 E3 G3 C4
    make_album 2 "Test Pattern" "Fifths" D3 A3 E4
fi

# The DJ plays through the machine's own sound server; start one when none
# answers (a machine without sound hardware gets a null sink, which plays
# into silence).
if ! pactl info >/dev/null 2>&1; then
    echo "No sound server answers; starting one"
    pulseaudio --start --exit-idle-time=-1 2>/dev/null || echo "Could not start a sound server: the DJ will keep trying"
fi

# -s: the DJ starts at once, so the demo albums play.
"$build/mevra" -s "$root"
echo "The DJ is playing the demo albums. Connect a client to 127.0.0.1:$port; the log is $root/mevra.log"
echo "Drive it with $build/mevractl -p $port status (queue, albums, listen, import ...; --help lists them)"

# The jukebox in a browser: mevra-web, a client of this server.  It keeps
# running in the background and reconnects if the server restarts.
web_listen=${MEVRA_WEB_LISTEN:-127.0.0.1:7780}
if ! pgrep -f "mevra-web --server 127.0.0.1:$port" >/dev/null; then
    nohup "$build/mevra-web" --server "127.0.0.1:$port" --listen "$web_listen" \
        >"$root/mevra-web.log" 2>&1 </dev/null &
fi
echo "Open http://$web_listen/ in a browser to run the jukebox and listen; stop the page's gateway with pkill -f 'mevra-web --server 127.0.0.1:$port'"
