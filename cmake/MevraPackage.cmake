# The Debian package: cmake -DMEVRA_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr,
# build, then cpack -G DEB in the build directory.  It adds to the plain
# install what a system installation has: the page under share/, the units,
# the configuration in /etc, the man pages and the documentation.

set(MEVRA_DIST ${CMAKE_SOURCE_DIR}/dist)

install(FILES ${MEVRA_DIST}/systemd/mevra.service ${MEVRA_DIST}/systemd/mevra-web.service
        ${MEVRA_DIST}/systemd/mevra-mpd.service ${MEVRA_DIST}/systemd/mevra-cast.service
        DESTINATION /lib/systemd/system)
install(FILES ${MEVRA_DIST}/mevra.cfg DESTINATION /etc/mevra)
install(FILES ${MEVRA_DIST}/default/mevra ${MEVRA_DIST}/default/mevra-web ${MEVRA_DIST}/default/mevra-mpd
        DESTINATION /etc/default)
install(FILES ${MEVRA_DIST}/mevra.cfg ${MEVRA_DIST}/systemd/pulseaudio-system.service
        DESTINATION share/doc/mevra/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${MEVRA_DIST}/debian/copyright DESTINATION share/doc/mevra)

# Debian wants the changelog and the man pages compressed, reproducibly.
find_program(GZIP gzip REQUIRED)
set(MEVRA_COMPRESSED)
function(mevra_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(MEVRA_COMPRESSED ${MEVRA_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
set(gz ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${gz})
mevra_gzip(${MEVRA_DIST}/debian/changelog ${gz}/changelog.Debian.gz)
foreach(page mevra.1 mevractl.1 mevra-web.1 mevra-mpd.1 mevra-cast.1 mevra.cfg.5)
  mevra_gzip(${MEVRA_DIST}/man/${page} ${gz}/${page}.gz)
endforeach()
add_custom_target(mevra-package-files ALL DEPENDS ${MEVRA_COMPRESSED})
install(FILES ${gz}/changelog.Debian.gz DESTINATION share/doc/mevra)
install(FILES ${gz}/mevra.1.gz ${gz}/mevractl.1.gz ${gz}/mevra-web.1.gz ${gz}/mevra-mpd.1.gz
        ${gz}/mevra-cast.1.gz DESTINATION share/man/man1)
install(FILES ${gz}/mevra.cfg.5.gz DESTINATION share/man/man5)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mevra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Mevra Server developers <mevra@users.noreply.github.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music jukebox server with an automatic DJ")
# The summary is the first line of the description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mevra keeps a catalogue of albums as WAV files, plays a queue through a
PulseAudio sound server without gaps, runs an automatic DJ when the queue
is empty, evens out loudness, streams what it plays to clients, and
identifies and rips CDs on demand.

This package holds the server mevra (run as the service mevra.service),
the command-line client mevractl, the web gateway mevra-web with its
page (the service mevra-web.service), the MPD protocol gateway mevra-mpd
(mevra-mpd.service) and mevra-cast, which feeds Snapcast and Icecast
(mevra-cast.service); the last two are not enabled until asked for.")
# The libraries' packages come from dpkg-shlibdeps; pgrep is run by the
# single-instance check, adduser and the systemd helpers by the maintainer
# scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cdparanoia")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cdrdao, pulseaudio")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${MEVRA_DIST}/debian/postinst ${MEVRA_DIST}/debian/prerm ${MEVRA_DIST}/debian/postrm
  ${MEVRA_DIST}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
