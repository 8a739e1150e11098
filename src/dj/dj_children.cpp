#include "dj/dj_children.h"

#include <csignal>
#include <cstdio>

#include "catalogue/album.h"
#include "dj/picker.h"
#include "sound/prepare.h"

bool track_ending;
int32_t pending_preparer;
int32_t playlist_preparer;

namespace {

struct Entry {
    int album_no, track_no;
};
Entry unusable{0, 0};

uint64_t picker_generation;      // the catalogue the running picker was forked with
uint64_t nothing_generation;     // the catalogue in which a pick found nothing
bool nothing_found = false;

}  // namespace

namespace {

int32_t& preparer_of(const TrackSlot& slot)
{
    return &slot == &pending_track ? pending_preparer : playlist_preparer;
}

}  // namespace

int start_preparer(TrackSlot& slot)
{
    int pid = prepare_track(slot);
    preparer_of(slot) = pid > 0 ? pid : 0;
    if (pid <= 0) {
        // No preparer will ever report: the slot would wait for good.  The
        // queue's entry is passed over as if its preparer had died.
        if (&slot == &playlist_track) mark_entry_unusable(slot.album_no, slot.track_no);
        let_go_of(slot);
    }
    return pid;
}

void let_go_of(TrackSlot& slot)
{
    int32_t& preparer = preparer_of(slot);
    if ((slot.state == SLOT_PREPARING || slot.state == SLOT_PLIST_PREPARING) && preparer > 0) {
        kill(preparer, SIGKILL);
        preparer = 0;  // its end is no loss to make good
    }
    if (slot.file) fclose(slot.file);
    slot.file = nullptr;
    slot.state = SLOT_EMPTY;
    slot.album_no = slot.track_no = 0;
}

void forget_pending_track(int album_no, int track_no)
{
    TrackSlot& p = pending_track;
    if (p.album_no != album_no || p.track_no != track_no) return;
    if (p.state != SLOT_PREPARING && p.state != SLOT_READY) return;
    let_go_of(p);
}

bool entry_unusable(int album_no, int track_no)
{
    return unusable.album_no == album_no && unusable.track_no == track_no && album_no != 0;
}

void mark_entry_unusable(int album_no, int track_no) { unusable = Entry{album_no, track_no}; }

void clear_unusable_entry() { unusable = Entry{0, 0}; }

bool picking_allowed() { return !nothing_found || nothing_generation != album_generation; }

void start_pick(int64_t rest_time)
{
    picker_generation = album_generation;
    pending_track.state = SLOT_PICKING;
    pending_track.pid = pick_track(pending_track.pick_toggle, rest_time);
    if (pending_track.pid <= 0) {
        // No picker runs: a later step asks again.
        pending_track.pid = 0;
        pending_track.state = SLOT_EMPTY;
    }
}

void note_nothing_picked()
{
    nothing_found = true;
    nothing_generation = picker_generation;
}
