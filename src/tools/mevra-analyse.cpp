// mevra-analyse FILE: measures a track file as the server does before it
// plays it, and prints the TRACK_PREPARED text "start end scale pseudo_stereo".
#include <cstdio>
#include <unistd.h>

#include "server/startup.h"
#include "sound/prepare.h"
#include "sound/sound_tool.h"

namespace {
Message report;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: mevra-analyse FILE\n");
        return 2;
    }
    TrackSlot slot;
    if (!tool_setup(argv) || !open_track(argv[1], slot)) return 1;
    slot.state = SLOT_PREPARING;
    if (prepare_track(slot) < 0) return 1;
    close(prep_sock[0]);  // so a preparer that dies unheard ends the wait
    if (!await_report(prep_sock[1], report) || report.code != TRACK_PREPARED) {
        fprintf(stderr, "mevra-analyse: the preparer sent no result\n");
        return 1;
    }
    printf("%s\n", report.text);
    return 0;
}
