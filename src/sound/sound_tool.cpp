/*
 * Sets up for a command line tool what the sound children need: a process name, socket pairs and a
 * slot with an open file. tool_setup() must come before the fork, since a child inherits the
 * pairs, and await_report() then blocks on one end of a pair.
 */
#include "sound/sound_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <libgen.h>
#include <sys/socket.h>

#include "server/service.h"
#include "server/startup.h"
#include "sound/output_link.h"

bool tool_setup(char** argv)
{
    snprintf(prog_desc, sizeof prog_desc, "%s", "Mevra");
    arg0pntr = argv;
    for (SocketPair* pair : {&play_sock, &prep_sock, &fd_sock}) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, *pair) != 0) {
            fprintf(stderr, "socketpair failed - %s\n", strerror(errno));
            return false;
        }
    }
    if (!open_output_link()) {
        fprintf(stderr, "socketpair failed - %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool open_track(const char* path, TrackSlot& slot)
{
    slot = TrackSlot{};
    slot.file = fopen(path, "rb");
    if (!slot.file) {
        fprintf(stderr, "Cannot open WAV file: %s - %s\n", path, strerror(errno));
        return false;
    }
    char name[256];
    // basename() may alter its argument, so it gets a copy.
    snprintf(name, sizeof name, "%s", path);
    int album = 0, track = 0;
    // 0012_03.wav gives album 12, track 3; a name without both numbers keeps the empty slot's
    // values.
    if (sscanf(basename(name), "%4d_%2d.wav", &album, &track) == 2) {
        slot.album_no = album;
        slot.track_no = track;
    }
    return true;
}

bool await_report(int sock, Message& msg)
{
    for (;;) {
        int got;
        if (read_message(sock, msg, got, nullptr)) return true;
        // Only an interrupted read is tried again.
        if (!(got < 0 && errno == EINTR)) return false;
    }
}
