#!/usr/bin/env bash
# Checks of the Debian package that need no fresh Debian root (that one is
# scripts/package-test.sh):
#
#   package_check.sh build BUILD_DIR OUT      cpack -G DEB of the build into OUT
#   package_check.sh CHECK SOURCE_DIR OUT     one check of the package in OUT:
#     control    the control fields: name, version, the libraries' packages,
#                nothing of the test toolchain, the maintainer scripts
#     files      the files: programs, page, units, man pages, configuration,
#                and that its configuration is what mevra --init writes
#     units      systemd-analyze verify of both units, which must say
#                nothing, and the options the service must have
#     man        every page renders without a warning, man -w finds it
#     help       --help and --version of every program, and mevra without a
#                configuration naming the file it looked for
#     page       the packaged mevra-web, started without --pages, serves its
#                page from where the package put it
#     lintian    no error from lintian (skipped when it is not installed)
set -euo pipefail

cmd=$1
src=$2
out=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$cmd" = build ]; then
    rm -rf "$out"
    mkdir -p "$out"
    cpack -G DEB --config "$src/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log"; fail "cpack"; }
    deb=$(ls "$out"/mevra_*.deb)
    mkdir "$out/root"
    dpkg-deb -x "$deb" "$out/root"
    exit 0
fi

deb=$(ls "$out"/mevra_*.deb 2>/dev/null) || fail "no package in $out (the fixture builds it)"
root=$out/root
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$cmd" in
control)
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = mevra ] || fail "Package: $(field Package)"
    version=$(sed -n 's/^project(mevra VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
    [ "$(field Version)" = "$version-1" ] || fail "Version: $(field Version), not $version-1"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
    depends=$(field Depends)
    for p in libpulse0 libsndfile1 libsamplerate0 libopusenc0 libopus0 libogg0 libcpp-httplib \
             'libstdc++6' procps adduser init-system-helpers; do
        case ", $depends" in *", $p"*) ;; *) fail "Depends lacks $p: $depends" ;; esac
    done
    all="$depends, $(field Recommends), $(field Suggests)"
    for p in gtest gmock benchmark chromium selenium clang fuzzer faketime opus-tools sox -dev; do
        case "$all" in *"$p"*) fail "the test or build toolchain ($p) is declared: $all" ;; esac
    done
    [ -n "$(field Description)" ] || fail "no Description"
    dpkg-deb -e "$deb" "$work/control"
    for s in postinst prerm postrm; do
        [ -x "$work/control/$s" ] || fail "no executable $s"
        sh -n "$work/control/$s" || fail "$s does not parse"
    done
    grep -q 'adduser --system' "$work/control/postinst" || fail "postinst makes no system user"
    [ "$(sort "$work/control/conffiles")" = "$(printf '%s\n' /etc/default/mevra /etc/default/mevra-mpd /etc/default/mevra-web /etc/mevra/mevra.cfg)" ] ||
        fail "conffiles: $(cat "$work/control/conffiles")"
    ;;
files)
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/list"
    for f in /usr/bin/mevra /usr/bin/mevractl /usr/bin/mevra-web /usr/bin/mevra-mpd /usr/bin/mevra-cast \
             /lib/systemd/system/mevra-mpd.service /lib/systemd/system/mevra-cast.service \
             /usr/share/man/man1/mevra-mpd.1.gz /usr/share/man/man1/mevra-cast.1.gz \
             /usr/share/mevra/web/index.html /usr/share/mevra/web/app.js /usr/share/mevra/web/style.css \
             /lib/systemd/system/mevra.service /lib/systemd/system/mevra-web.service \
             /etc/mevra/mevra.cfg /etc/default/mevra /etc/default/mevra-web \
             /usr/share/doc/mevra/examples/mevra.cfg /usr/share/doc/mevra/copyright \
             /usr/share/doc/mevra/changelog.Debian.gz /usr/share/doc/mevra/README.md \
             /usr/share/man/man1/mevra.1.gz /usr/share/man/man1/mevractl.1.gz \
             /usr/share/man/man1/mevra-web.1.gz /usr/share/man/man5/mevra.cfg.5.gz; do
        grep -qx "$f" "$work/list" || fail "the package lacks $f"
    done
    # Nothing of the build or the tests, nothing in /usr/local or beside the
    # programs.
    if grep -E '/usr/local|/usr/bin/web|_tests$|mevra-analyse|mevra-play$|\.a$|/include/' "$work/list"; then
        fail "the package holds files it should not"
    fi
    for f in /usr/bin/mevra /usr/bin/mevractl /usr/bin/mevra-web; do
        [ -x "$root$f" ] || fail "$f is not executable"
    done
    cmp "$root/etc/mevra/mevra.cfg" "$src/dist/mevra.cfg" || fail "/etc/mevra/mevra.cfg is not dist/mevra.cfg"
    cmp "$root/etc/mevra/mevra.cfg" "$root/usr/share/doc/mevra/examples/mevra.cfg" ||
        fail "the example differs from /etc/mevra/mevra.cfg"
    # mevra --init writes the same text, with its own root.
    "$root/usr/bin/mevra" --init "$work/r" >/dev/null
    sed "s|^MASTER_ROOT = .*|MASTER_ROOT = /var/lib/mevra|" "$work/r/mevra.cfg" >"$work/cfg"
    cmp "$work/cfg" "$root/etc/mevra/mevra.cfg" || fail "mevra --init writes another text than the package's"
    grep -qx "MASTER_ROOT = $(cd "$work/r" && pwd -P)" "$work/r/mevra.cfg" || fail "--init did not set MASTER_ROOT"
    ;;
units)
    command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed; skipped"; exit 77; }
    unit_dir=$root/lib/systemd/system
    svc=$unit_dir/mevra.service
    web=$unit_dir/mevra-web.service
    for want in 'User=mevra' 'Restart=on-failure' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
                'NoNewPrivileges=yes' 'SupplementaryGroups=cdrom' 'DeviceAllow=block-sr rw' \
                'ExecStart=/usr/bin/mevra --foreground --start /var/lib/mevra' 'WorkingDirectory=/var/lib/mevra' \
                'EnvironmentFile=-/etc/default/mevra'; do
        grep -qxF "$want" "$svc" || fail "mevra.service lacks $want"
    done
    for want in 'User=mevra' 'Restart=on-failure' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
                'NoNewPrivileges=yes' 'EnvironmentFile=-/etc/default/mevra-web'; do
        grep -qxF "$want" "$web" || fail "mevra-web.service lacks $want"
    done
    grep -q '^After=.*mevra\.service' "$web" || fail "mevra-web.service does not come after mevra.service"
    grep -q -- '--pages /usr/share/mevra/web' "$web" || fail "mevra-web.service does not give the page"
    # The programs are the package's, not yet installed: the copies point at
    # them where they were unpacked.  verify warns of an unknown or misspelt
    # option without failing, so any word from it fails here.
    mkdir "$work/units"
    for u in "$svc" "$web" "$unit_dir/mevra-mpd.service" "$unit_dir/mevra-cast.service"; do
        sed "s|/usr/bin/|$root/usr/bin/|g" "$u" >"$work/units/$(basename "$u")"
    done
    report=$(systemd-analyze verify --man=no "$work/units"/*.service 2>&1) ||
        fail "systemd-analyze verify: $report"
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
    ;;
man)
    for page in man1/mevra.1 man1/mevractl.1 man1/mevra-web.1 man1/mevra-mpd.1 man1/mevra-cast.1 man5/mevra.cfg.5; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/$page.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$page: $warnings"
        name=$(basename "$page" | sed 's/\.[0-9]$//')
        found=$(MANPATH="$root/usr/share/man" man -w "$name") || fail "man -w $name finds nothing"
        [ "$found" = "$root/usr/share/man/$page.gz" ] || fail "man -w $name: $found"
    done
    MANPATH="$root/usr/share/man" man -w 5 mevra.cfg >/dev/null || fail "man -w 5 mevra.cfg"
    ;;
help)
    bin=$root/usr/bin
    for p in mevra mevractl mevra-web; do
        "$bin/$p" --help >"$work/help" 2>&1 || fail "$p --help exits $?"
        grep -qi 'usage' "$work/help" || fail "$p --help shows no usage: $(cat "$work/help")"
        grep -qi 'configuration' "$work/help" || fail "$p --help does not tell of its configuration"
        v=$("$bin/$p" --version 2>&1) || fail "$p --version exits $?"
        case "$v" in "$p 5."*) ;; *) fail "$p --version: $v" ;; esac
    done
    # The gateways that read no configuration file of the server's.
    for p in mevra-mpd mevra-cast; do
        "$bin/$p" --help >"$work/help" 2>&1 || fail "$p --help exits $?"
        grep -qi 'usage' "$work/help" || fail "$p --help shows no usage: $(cat "$work/help")"
        v=$("$bin/$p" --version 2>&1) || fail "$p --version exits $?"
        case "$v" in "$p 5."*) ;; *) fail "$p --version: $v" ;; esac
    done
    # mevra names the configuration file it reads, for the root it would use.
    (cd "$work" && MEVRA= "$bin/mevra" --help) | grep -qF "$bin/mevra.cfg" || fail "mevra --help does not name $bin/mevra.cfg"
    mkdir "$work/empty"
    MEVRA="$work/empty" "$bin/mevractl" --help >/dev/null || fail "mevractl --help with MEVRA set"
    set +e
    msg=$(MEVRA="$work/empty" "$bin/mevra" 2>&1)
    status=$?
    set -e
    [ "$status" = 1 ] || fail "mevra without a configuration exits $status"
    grep -qF "Cannot open configuration file - No such file or directory" <<<"$msg" || fail "mevra without a configuration: $msg"
    grep -qF "$work/empty/mevra.cfg" <<<"$msg" || fail "mevra without a configuration does not name it: $msg"
    # A subcommand is required for everything else, but not for these.
    "$bin/mevractl" --version >/dev/null 2>&1 || fail "mevractl --version needs a verb"
    ;;
page)
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$root/usr/bin/mevra-web" --listen "127.0.0.1:$port" --server 127.0.0.1:1 >"$work/web.log" 2>&1 &
    web=$!
    code=000
    for _ in $(seq 100); do
        code=$(curl -s -o "$work/index.html" -w '%{http_code}' "http://127.0.0.1:$port/" || true)
        [ "$code" = 000 ] || break
        sleep 0.1
    done
    kill "$web" 2>/dev/null || true
    wait "$web" 2>/dev/null || true
    [ "$code" = 200 ] || { cat "$work/web.log"; fail "the packaged gateway answered $code for its page"; }
    grep -q '<html' "$work/index.html" || fail "the packaged gateway's page is no page"
    ;;
lintian)
    command -v lintian >/dev/null || { echo "lintian is not installed (install-deps.sh package); skipped"; exit 77; }
    status=0
    report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
    grep -v 'running with root privileges' <<<"$report" || true
    [ "$status" = 0 ] || fail "lintian reports errors"
    ;;
*)
    fail "no check $cmd"
    ;;
esac
echo "$cmd: ok"
