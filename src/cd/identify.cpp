#include "cd/identify.h"

#include <cstdio>

#include "catalogue/album.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/lookup.h"
#include "cd/lookup_codes.h"
#include "cd/match_art.h"
#include "cd/ripper.h"
#include "dj/track_slot.h"
#include "server/send.h"
#include "server/service.h"
#include "server/startup.h"

namespace {

Message report;

void send_fields(int code, int64_t p2, int64_t p3, int dest)
{
    clear_message(report, code);
    report.p2 = p2;
    report.p3 = p3;
    send_msg(report, dest);
}

// The waiting retrieval's disc has come: its rip starts without a report.
bool start_waiting_rip()
{
    TrackSlot& r = retrieve_track;
    if (r.retrieving != 0 || r.album_no == NO_TRACK_ALBUM || !valid_album(r.album_no)) return false;
    int64_t id = disc_id(album[r.album_no]);
    // An id of 0 never matches, even when cd_info.disc_id is 0 too.
    if (id == 0 || id != cd_info.disc_id) return false;
    r.retrieving = 1;
    if (r.album_no >= FIRST_CATALOGUE && r.album_no < FIRST_TEMPORARY)
        send_fields(CD_LOADED, r.album_no, r.track_no, master ? DEST_CLIENTS : DEST_MASTER);
    if (!master) send_fields(RET_PROG, r.album_no, r.track_no, DEST_MASTER);
    // Must be set before rip_track forks: the rip process takes twice this value as its alarm, so
    // a 200 s track gets 400 s.
    cd_info.rip_seconds = duration_seconds(album[r.album_no].entries[r.track_no].duration);
    cd_info.album_no = r.album_no;
    rip_track();
    return true;
}

int catalogue_album_of_disc()
{
    // The lowest-numbered album wins when several share the id.
    for (int m = FIRST_CATALOGUE; m <= max_album && m < ALBUM_SLOTS; ++m)
        if (album[m].in_use && disc_id(album[m]) != 0 && disc_id(album[m]) == cd_info.disc_id)
            return m;
    return 0;
}

// The disc's status as the last identification left it.
void send_status(int code, int dest, int64_t origin)
{
    clear_message(report, code);
    report.origin = origin;
    report.p2 = cd_info.album_no;
    report.p3 = cd_info.ident_p3;
    snprintf(report.text, sizeof report.text, "%8.8lX", static_cast<unsigned long>(cd_info.disc_id));
    send_msg(report, dest);
}

}  // namespace

void identify_cd()
{
    // An earlier disc's lookup would report on this one.
    cancel_lookup();
    if (start_waiting_rip()) return;
    if (int m = catalogue_album_of_disc()) {
        cd_info.album_no = m;
        cd_info.ident_code = KNOWN_CD;
        cd_info.ident_p3 = 0;
    } else {
        cd_info.album_no = 0;
        exo_cd = 1;
        cd_info.ident_code = EXOCD;
        // Reported when the lookup ends; until then a client that asks is
        // told that it runs.
        cd_info.ident_p3 = LOOKUP_RESULT_BASE + LOOKUP_RUNNING;
        if (start_lookup()) return;
        cd_info.ident_p3 = LOOKUP_RESULT_BASE + LOOKUP_LOST;
    }
    report_identification();
}

void report_identification() { send_status(console_fd ? cd_info.ident_code : CD_WAITING, DEST_CONSOLE, 0); }

void cd_waiting_answer(Message& msg)
{
    send_msg(msg, DEST_ORIGIN);
    if (msg.p2 != 0) {
        // A client that made the album from a match names it in p3: the
        // match's cover becomes the album's.
        if (cd_info.album_no == 0 && exo_cd && msg.p3 > 0) keep_match_art(static_cast<int>(msg.p3), static_cast<int>(msg.p2));
        cd_info.album_no = static_cast<int32_t>(msg.p2);
        known_cd = 1;
        cd_info.ident_code = KNOWN_CD;
        cd_info.ident_p3 = 0;
    } else {
        cd_info.ident_code = EXOCD;
        cd_info.ident_p3 = static_cast<int32_t>(msg.p3);
    }
    send_status(cd_info.ident_code, DEST_ORIGIN, msg.origin);
}
