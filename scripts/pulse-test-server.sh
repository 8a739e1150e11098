#!/bin/sh
# A private PulseAudio server with one null sink, for tests and benchmarks
# that play audio.  Everything it keeps lives in DIR; nothing touches the
# machine's own sound server.
#
#   pulse-test-server.sh start DIR   start it; prints PULSE_SERVER=... for clients
#   pulse-test-server.sh stop DIR    stop it
#
# Two null sinks (44100 Hz, s16le, stereo, the player's own format, so their
# monitors record exactly the samples played): "mevra_null", the default,
# loaded with norewinds=1, and "mevra_rewinds", loaded without it, as the
# sound server loads its own when it has no device.  Players behave
# differently on the two (a new stream on a sink that rewinds starts late
# there); PULSE_SINK chooses one.
set -eu

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

run="$dir/run"
export XDG_RUNTIME_DIR="$run"
export PULSE_RUNTIME_PATH="$run/pulse"
export PULSE_STATE_PATH="$dir/state"
export HOME="$dir"
unset PULSE_SERVER || true

case "$cmd" in
start)
    mkdir -p "$run/pulse" "$dir/state"
    chmod 700 "$run" "$run/pulse"
    pulseaudio --daemonize=yes --exit-idle-time=-1 -n --use-pid-file=yes \
        --disable-shm=yes --log-target=file:"$dir/pulse.log" \
        --load="module-null-sink sink_name=mevra_null rate=44100 format=s16le channels=2 norewinds=1" \
        --load="module-null-sink sink_name=mevra_rewinds rate=44100 format=s16le channels=2" \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$run/pulse/native"
    # Ready once a client can talk to it.
    i=0
    until PULSE_SERVER="unix:$run/pulse/native" pactl info >/dev/null 2>&1; do
        i=$((i + 1))
        [ "$i" -lt 100 ] || { echo "pulseaudio did not come up; see $dir/pulse.log" >&2; exit 1; }
        sleep 0.05
    done
    PULSE_SERVER="unix:$run/pulse/native" pactl set-default-sink mevra_null
    echo "PULSE_SERVER=unix:$run/pulse/native"
    ;;
stop)
    if [ -f "$run/pulse/pid" ]; then
        pid=$(cat "$run/pulse/pid")
        kill "$pid" 2>/dev/null || true
        i=0
        while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do
            i=$((i + 1))
            sleep 0.05
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
