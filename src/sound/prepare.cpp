#include "sound/prepare.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "server/children.h"
#include "server/log.h"
#include "server/send.h"
#include "server/message.h"
#include "server/startup.h"
#include "sound/analysis.h"

namespace {

Message prepared;

[[noreturn]] void run_preparer(TrackSlot& slot)
{
    change_proc_name(prog_desc, "Prepare");
    TrackAnalysis a = analyse_track(fileno(slot.file));
    fclose(slot.file);
    clear_message(prepared, TRACK_PREPARED);
    prepared.p2 = slot.state;
    // The track as well as the slot: a slot emptied by a queue edit and
    // filled again while this preparer measured must not take its result.
    prepared.p1 = slot.album_no;
    prepared.p3 = slot.track_no;
    format_prepared_text(prepared.text, sizeof prepared.text, a);
    send_msg(prepared, prep_sock[0]);
    // _exit: the parent's stdio buffers and exit handlers are not ours.
    _exit(0);
}

}  // namespace

int prepare_track(TrackSlot& slot)
{
    pid_t pid = fork_child();
    prep_pid = pid;
    if (pid < 0) {
        mevralog("Prepare fork failed - %s", strerror(errno));
        return -1;
    }
    if (pid == 0) run_preparer(slot);
    watch_child(pid);
    return pid;
}
