#!/usr/bin/env bash
# Installs what running and building need, builds, and starts a server on a
# demo root directory (created on first run, outside the source tree) so that
# a client can connect at once; then the web gateway.
#
#   scripts/demo.sh         start the demo
#   scripts/demo.sh stop    stop what the demo started: the server, the
#                           gateway and the sound server it started, if it
#                           did; nothing else
#
#   MEVRA_DEMO_ROOT  the demo root (default ~/.local/share/mevra-demo)
#   MEVRA_DEMO_PORT  its service port (default 7700)
#   MEVRA_DEMO_NAME  its SERVER_NAME, when the root is created (default Demo)
#   MEVRA_WEB_LISTEN where the page is served (default 127.0.0.1:7780)
#   MEVRA_DEMO_IDENTIFY_PORT  the demo's disc identification server
#                    (default 7790), a stand-in for MusicBrainz
#   MEVRA_DEMO_BIN   a folder with mevra, mevractl and mevra-web already
#                    built: nothing is installed or built (the tests use it)
set -euo pipefail
cd "$(dirname "$0")/.."

root=${MEVRA_DEMO_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/mevra-demo}
port=${MEVRA_DEMO_PORT:-7700}
name=${MEVRA_DEMO_NAME:-Demo}
web_listen=${MEVRA_WEB_LISTEN:-127.0.0.1:7780}
identify_port=${MEVRA_DEMO_IDENTIFY_PORT:-7790}
# What the demo started, to stop exactly that.
state=$root/demo-pids

# The pid in a state file, when that process still runs the program named.
live_pid() {  # file program
    local pid
    [ -f "$state/$1" ] || return 1
    pid=$(cat "$state/$1")
    [ -n "$pid" ] && ! ended "$pid" || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$2" || return 1
    echo "$pid"
}

# True when the process has ended: gone, or a zombie that its parent (init,
# or a subreaper such as a test) has yet to reap.
ended() {  # pid
    local st
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 0
    [ -z "$st" ] || [ "$st" = Z ]
}

# Sends SIGTERM and waits until the process has ended (SIGKILL after 10 s).
end_process() {  # pid what
    local i=0
    kill "$1" 2>/dev/null || return 0
    until ended "$1"; do
        i=$((i + 1))
        if [ "$i" -eq 200 ]; then
            echo "$2 ($1) did not end on SIGTERM; killing it"
            kill -9 "$1" 2>/dev/null || true
        fi
        sleep 0.05
    done
    echo "Stopped $2 ($1)"
}

# The demo's Master: the process named after its SERVER_NAME whose working
# directory is the demo root, so that another server of the same name is left
# alone.
demo_master() {
    local prefix pid
    prefix=$(sed -n 's/^SERVER_NAME *= *//p' "$root/mevra.cfg" 2>/dev/null | head -1 | cut -c1-5)
    for pid in $(pgrep -f "^${prefix:-Demo} Master" || true); do
        [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(cd "$root" && pwd -P)" ] && echo "$pid"
    done
    return 0
}

if [ "${1:-}" = stop ]; then
    [ -d "$root" ] || { echo "No demo root $root"; exit 0; }
    if pid=$(live_pid mevra-web mevra-web); then end_process "$pid" "the web gateway"; fi
    if pid=$(live_pid identify demo-identify); then end_process "$pid" "the disc identification server"; fi
    # SIGTERM: the server tells its clients, ends its children and exits.
    for pid in $(demo_master); do end_process "$pid" "the demo server"; done
    if pid=$(live_pid pulseaudio pulseaudio); then end_process "$pid" "the sound server the demo started"; fi
    rm -rf "$state"
    exit 0
elif [ $# -gt 0 ]; then
    echo "usage: $0 [stop]" >&2
    exit 2
fi

if [ -n "${MEVRA_DEMO_BIN:-}" ]; then
    bin=$MEVRA_DEMO_BIN
else
    scripts/install-deps.sh run build
    bin=build/demo
    cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEVRA_TESTS=OFF >/dev/null
    cmake --build "$bin" -j"$(nproc)" --target mevra mevractl mevra-web mevra-web-page
fi

if [ ! -f "$root/mevra.cfg" ]; then
    echo "Creating the demo root $root"
    mkdir -p "$root"/{Data,Media,PlayLists,Local,Logs,History,Links}
    cat > "$root/mevra.cfg" <<CFG
# Demo server: a Master on this machine with two small albums of tones.
SERVER_MODE   = master
SERVER_NAME   = $name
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
mkdir -p "$state"
# Settings that came after a demo root was first made: added to it once.
add_setting() {  # key value
    grep -qi "^$1" "$root/mevra.cfg" || printf '%-13s = %s\n' "$1" "$2" >>"$root/mevra.cfg"
}
# A skip fades out over two seconds.
add_setting FADE_SECONDS 2
# Discs put into the simulated drive are named by the demo's own stand-in
# for MusicBrainz and its cover archive (scripts/demo-identify.py).
add_setting MUSICBRAINZ_URL "http://127.0.0.1:$identify_port"
add_setting COVERART_URL "http://127.0.0.1:$identify_port"
if ! live_pid identify demo-identify >/dev/null; then
    nohup python3 scripts/demo-identify.py serve --port "$identify_port" \
        >"$root/demo-identify.log" 2>&1 </dev/null &
    echo $! >"$state/identify"
fi

# The DJ plays through the machine's own sound server; start one when none
# answers (a machine without sound hardware gets a null sink, which plays
# into silence), and remember it, so that stop ends it too.
if ! pactl info >/dev/null 2>&1; then
    echo "No sound server answers; starting one"
    if pulseaudio --start --exit-idle-time=-1 2>/dev/null; then
        pulse_pid=$(pulseaudio --check -v 2>&1 | sed -n 's/.*Daemon running as PID \([0-9]*\).*/\1/p')
        [ -n "$pulse_pid" ] || pulse_pid=$(cat "${XDG_RUNTIME_DIR:-/nonexistent}/pulse/pid" 2>/dev/null || true)
        [ -z "$pulse_pid" ] || echo "$pulse_pid" >"$state/pulseaudio"
    else
        echo "Could not start a sound server: the DJ will keep trying"
    fi
fi

# -s: the DJ starts at once, so the demo albums play.
"$bin/mevra" -s "$root"
echo "The DJ is playing the demo albums. Connect a client to 127.0.0.1:$port; the log is $root/mevra.log"
echo "Drive it with $bin/mevractl -p $port status (queue, albums, listen, import ...; --help lists them)"

# The jukebox in a browser: mevra-web, a client of this server.  It keeps
# running in the background and reconnects if the server restarts.
if ! live_pid mevra-web mevra-web >/dev/null; then
    nohup "$bin/mevra-web" --server "127.0.0.1:$port" --listen "$web_listen" \
        >"$root/mevra-web.log" 2>&1 </dev/null &
    echo $! >"$state/mevra-web"
fi
echo "Open http://$web_listen/ in a browser to run the jukebox and listen"
echo "Put a disc into the simulated drive: python3 scripts/demo-identify.py disc 2 > $root/drive/disc"
echo "Stop the demo (server, gateway, and the sound server if the demo started it) with: $0 stop"
