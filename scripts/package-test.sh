#!/usr/bin/env bash
# The Debian package in a fresh Debian 12 root, as a new user gets it: built
# from the tree the README's way, checked by lintian, installed with apt into
# a root made by debootstrap, then its files, its user, its units
# (systemd-analyze verify), its man pages and its programs checked, and the
# unit's ExecStart run as the user mevra against a private sound server
# until mevractl answers, an album imported by a member of the group mevra
# plays into the sink, and mevra-web serves the page.
#
#   scripts/package-test.sh [--keep]     --keep leaves the root for a look
#
# Runs as root (debootstrap, chroot, mount).  Slow the first time: the bare
# root is made once and kept in $MEVRA_PACKAGE_CACHE
# (default /var/cache/mevra-package-test); every run installs into a fresh
# copy of it.  It is not part of the everyday suite, whose tests
# (tests/package) check what can be checked without a fresh root.
#   MEVRA_DEBIAN_MIRROR  where debootstrap and apt fetch (default http://deb.debian.org/debian)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

keep=no
[ "${1:-}" = --keep ] && keep=yes
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh runs as root (debootstrap, chroot)" >&2; exit 2; }

scripts/install-deps.sh run build package
mirror=${MEVRA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${MEVRA_PACKAGE_CACHE:-/var/cache/mevra-package-test}

step() { echo; echo "=== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

step "Building the package (README: cmake -DMEVRA_PACKAGE=ON ..., cpack -G DEB)"
build=build/package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMEVRA_TESTS=OFF -DMEVRA_PACKAGE=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/mevra_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$src/$build"/mevra_*.deb)
echo "$deb"
dpkg-deb -f "$deb" Package Version Depends Recommends Suggests

step "lintian"
lintian --fail-on error --info "$deb" || fail "lintian reports errors"

step "A fresh Debian 12 root"
base=$cache/bookworm-minbase
if [ ! -x "$base/usr/bin/apt-get" ]; then
    echo "Making the bare root once, in $base"
    rm -rf "$base.tmp"
    mkdir -p "$cache"
    debootstrap --variant=minbase bookworm "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
    mv "$base.tmp" "$base"
fi
work=$(mktemp -d /tmp/mevra-package-test.XXXXXX)
root=$work/root
mounted=()
cleanup() {
    local status=$?
    # The processes started in the root, then its mounts.
    for pidfile in "$root"/tmp/*.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    [ -f "$root/tmp/pulse/run/pulse/pid" ] && kill "$(cat "$root/tmp/pulse/run/pulse/pid")" 2>/dev/null || true
    sleep 0.5
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
    if [ "$keep" = yes ]; then
        echo "The root is kept in $root"
    else
        rm -rf "$work"
    fi
    [ "$status" -eq 0 ] && echo && echo "package-test: all passed" || echo "package-test: FAILED"
}
trap cleanup EXIT
cp -a "$base" "$root"
for m in proc dev; do
    if [ "$m" = proc ]; then mount -t proc proc "$root/proc"; else mount --bind /dev "$root/dev"; fi
    mounted+=("$root/$m")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" >"$root/etc/apt/sources.list"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./tmp/$(basename "$deb")" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
grep -E '^(Setting up|The following NEW)' "$work/apt.log" | head -40
in_root dpkg-query -W -f='${Status}\n' mevra | grep -q 'install ok installed' || fail "mevra is not installed"
for p in libgtest-dev chromium clang-14 python3-selenium g++ cmake; do
    in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed && fail "$p came with the package"
done
if in_root sh -c 'ldd /usr/bin/mevra /usr/bin/mevractl /usr/bin/mevra-web' | grep 'not found'; then
    fail "a library the programs need is not declared"
fi

step "Files, the user, the root"
for f in /usr/bin/mevra /usr/bin/mevractl /usr/bin/mevra-web /usr/share/mevra/web/index.html \
         /lib/systemd/system/mevra.service /lib/systemd/system/mevra-web.service /etc/mevra/mevra.cfg \
         /etc/default/mevra /etc/default/mevra-web /usr/share/doc/mevra/examples/mevra.cfg; do
    [ -e "$root$f" ] || fail "$f is missing"
done
passwd=$(in_root getent passwd mevra) || fail "no user mevra"
echo "$passwd"
IFS=: read -r _ _ uid _ _ home shell <<<"$passwd"
[ "$uid" -lt 1000 ] || fail "mevra is not a system user (uid $uid)"
[ "$home" = /var/lib/mevra ] || fail "mevra's home is $home"
case "$shell" in */nologin|*/false) ;; *) fail "mevra has the shell $shell" ;; esac
for d in "" Data Media PlayLists Local Logs History Links; do
    owner=$(in_root stat -c '%U:%G %a' "/var/lib/mevra/$d")
    [ "$owner" = "mevra:mevra 2775" ] || fail "/var/lib/mevra/$d is $owner"
done
[ "$(readlink "$root/var/lib/mevra/mevra.cfg")" = /etc/mevra/mevra.cfg ] || fail "/var/lib/mevra/mevra.cfg is no link to /etc"
[ -L "$root/etc/systemd/system/multi-user.target.wants/mevra.service" ] || fail "mevra.service is not enabled"
[ -L "$root/etc/systemd/system/multi-user.target.wants/mevra-web.service" ] || fail "mevra-web.service is not enabled"

step "The test's own tools in the root: systemd-analyze, man, a sound server"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    systemd man-db pulseaudio pulseaudio-utils >"$work/apt-tools.log" 2>&1 ||
    { tail -20 "$work/apt-tools.log"; fail "installing the test's tools"; }

step "systemd-analyze verify"
report=$(in_root systemd-analyze verify /lib/systemd/system/mevra.service /lib/systemd/system/mevra-web.service 2>&1) ||
    fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify: $report"
echo "both units verify"

step "man"
in_root mandb -q >/dev/null 2>&1 || true
for page in mevra mevractl mevra-web mevra.cfg; do
    in_root man -w "$page" || fail "man -w $page"
done

step "--help and --version"
for p in mevra mevractl mevra-web; do
    in_root "/usr/bin/$p" --version || fail "$p --version"
    in_root "/usr/bin/$p" --help >/dev/null || fail "$p --help"
done
in_root sh -c 'cd / && /usr/bin/mevra --help' | tail -2

step "The unit's ExecStart as the user mevra, with a private sound server"
cp scripts/pulse-test-server.sh "$root/tmp/"
mkdir -p "$root/tmp/pulse"
chown "$uid" "$root/tmp/pulse"
in_root runuser -u mevra -- sh /tmp/pulse-test-server.sh start /tmp/pulse >"$work/pulse.out" ||
    { cat "$work/pulse.out"; fail "the private sound server"; }
pulse_server=$(sed -n 's/^PULSE_SERVER=//p' "$work/pulse.out")
# The documented way: the sound server in /etc/default/mevra.
echo "PULSE_SERVER=$pulse_server" >>"$root/etc/default/mevra"
# The unit's command, environment and directory, as systemd would run them.
unit() { sed -n "s/^$1=//p" "$root/lib/systemd/system/$2"; }
exec_start=$(unit ExecStart mevra.service)
workdir=$(unit WorkingDirectory mevra.service)
echo "ExecStart=$exec_start (in $workdir)"
# The shell's pid file is the server's, since the server stays in the
# foreground: the main process systemd would watch.
in_root runuser -u mevra -- sh -c "echo \$\$ >/tmp/mevra.pid; set -a; . /etc/default/mevra; set +a; \
    cd $workdir; exec $exec_start" >"$work/mevra.out" 2>&1 &
# It answers once its service socket is open.
answered=no
for _ in $(seq 100); do
    if in_root mevractl status >"$work/status.out" 2>&1; then answered=yes; break; fi
    sleep 0.1
done
[ "$answered" = yes ] || { cat "$work/mevra.out" "$root/var/lib/mevra/mevra.log" "$work/status.out"; fail "mevractl status"; }
cat "$work/status.out"
in_root pgrep -u mevra -f '^Mevra Master' >/dev/null || fail "the Master does not run as mevra"
[ "$(in_root pgrep -u mevra -f '^Mevra Master')" = "$(cat "$root/tmp/mevra.pid")" ] ||
    fail "the Master is not the process started: it went into the background"

step "A member of the group mevra imports an album; the DJ plays it into the sink"
in_root useradd -m -G mevra listener
mkdir -p "$root/tmp/music/Tone Band - Two Tones"
sox -q -n -r 44100 -c 2 -b 16 "$root/tmp/music/Tone Band - Two Tones/01 - Low.wav" synth 8 sine 440 vol 0.5
sox -q -n -r 44100 -c 2 -b 16 "$root/tmp/music/Tone Band - Two Tones/02 - High.wav" synth 8 sine 660 vol 0.5
chmod -R a+rX "$root/tmp/music"
in_root runuser -u listener -- mevractl --root /var/lib/mevra import "/tmp/music/Tone Band - Two Tones" ||
    fail "import"
playing=no
for _ in $(seq 300); do
    in_root mevractl status >"$work/status.out" 2>&1 || true
    if grep -q 'Tone Band' "$work/status.out" && grep -qi 'playing' "$work/status.out"; then playing=yes; break; fi
    sleep 0.1
done
cat "$work/status.out"
[ "$playing" = yes ] || { tail -20 "$root/var/lib/mevra/mevra.log"; fail "the imported album does not play"; }
in_root runuser -u mevra -- env PULSE_SERVER="$pulse_server" pactl list short sink-inputs | tee "$work/inputs"
[ -s "$work/inputs" ] || fail "no stream into the sink"
in_root runuser -u mevra -- env PULSE_SERVER="$pulse_server" timeout 2 parec -d mevra_null.monitor --raw \
    >"$work/rec.raw" 2>/dev/null || true
# Not silence: some byte of the recording is not zero.
if ! od -An -v -tx1 "$work/rec.raw" | tr -d ' \n' | grep -q '[1-9a-f]'; then
    fail "the sink's monitor recorded silence ($(stat -c %s "$work/rec.raw") bytes)"
fi
echo "the sink's monitor recorded $(stat -c %s "$work/rec.raw") bytes of music"

step "mevra-web's ExecStart as mevra serves the page"
web_start=$(unit ExecStart mevra-web.service)
in_root runuser -u mevra -- sh -c "echo \$\$ >/tmp/mevra-web.pid; set -a; MEVRA_WEB_LISTEN=127.0.0.1:7780; \
    MEVRA_WEB_SERVER=127.0.0.1:7700; . /etc/default/mevra-web; set +a; exec $web_start" >"$work/web.out" 2>&1 &
page=no
for _ in $(seq 100); do
    if in_root bash -c 'exec 3<>/dev/tcp/127.0.0.1/7780 && printf "GET / HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
        >"$work/page.out" 2>/dev/null && grep -q '200' "$work/page.out"; then page=yes; break; fi
    sleep 0.1
done
[ "$page" = yes ] || { cat "$work/web.out"; fail "mevra-web does not serve the page"; }
head -1 "$work/page.out"
grep -qi '<html' "$work/page.out" || fail "the page is not HTML"

step "Stopping as systemd would (SIGTERM), then apt-get remove"
for pidfile in "$root/tmp/mevra-web.pid" "$root/tmp/mevra.pid"; do
    pid=$(cat "$pidfile")
    kill "$pid" || fail "$(basename "$pidfile" .pid) was not running"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "$(basename "$pidfile" .pid) did not end on SIGTERM"
    rm -f "$pidfile"
done
for _ in $(seq 100); do in_root pgrep -u mevra -f '^Mevra ' >/dev/null || break; sleep 0.1; done
in_root pgrep -u mevra -fa '^Mevra ' && fail "server processes are left after SIGTERM"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q mevra >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log"; fail "apt-get remove"; }
[ ! -e "$root/usr/bin/mevra" ] || fail "/usr/bin/mevra is left after remove"
[ -e "$root/var/lib/mevra/Media/0001_01.wav" ] || fail "remove took the music away"
echo "removed; the music in /var/lib/mevra stays"
