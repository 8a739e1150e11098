#include "client/disc.h"

#include <cstdlib>

#include "client/modes.h"

namespace {

struct DriveWait {
    DriveReport* report;
    bool accepted = false;
    uint64_t mode_code;
};

void take_drive(const Message& msg, void* context)
{
    auto* wait = static_cast<DriveWait*>(context);
    if (msg.code == wait->mode_code) {
        wait->accepted = msg.p2 == 1;
    } else if (wait->accepted && (msg.code == KNOWN_CD || msg.code == EXOCD)) {
        wait->report->disc = true;
        wait->report->album = static_cast<int>(msg.p2);
        wait->report->ident_p3 = static_cast<int>(msg.p3);
        wait->report->disc_id = static_cast<uint32_t>(strtoul(msg.text, nullptr, 16));
    }
}

}  // namespace

Answer ask_drive(Connection& c, DriveReport& report, int timeout_ms)
{
    report = DriveReport{};
    ModeReport mode;
    if (Answer a = get_mode(c, mode, timeout_ms); a != Answer::received) return a;
    int code = MODE_REQUEST_BASE + mode.mode;
    if (mode.mode == 1 || code == CD_WAITING || code < MODE_REQUEST_BASE || code > 191) return Answer::received;
    // The disc's report follows the mode's answer; GET_PLIST's answer comes
    // after both.
    if (!c.send(code, 0, 0, 0) || !c.send(GET_PLIST, 0, 0, 0)) return Answer::closed;
    DriveWait wait{&report, false, static_cast<uint64_t>(code)};
    auto reply = new_message();
    Answer a = await_code(c, GET_PLIST, *reply, timeout_ms, take_drive, &wait);
    report.asked = a == Answer::received && wait.accepted;
    return a;
}

int album_of_disc(const std::vector<ClientAlbum>& albums, uint32_t disc_id)
{
    if (disc_id == 0) return 0;
    for (const ClientAlbum& a : albums)
        if (a.number != DISC_ALBUM && static_cast<uint32_t>(a.header().last_picked) == disc_id)
            return a.number;
    return 0;
}

bool read_disc(Connection& c, const std::vector<ClientAlbum>& catalogue, DiscInfo& disc,
               int timeout_ms)
{
    disc = DiscInfo{};
    switch (read_album(c, DISC_ALBUM, disc.toc, timeout_ms)) {
    case AlbumRead::failed: return false;
    case AlbumRead::found: break;
    default: return true;
    }
    disc.present = true;
    // The header's last_picked word holds the disc id.
    disc.disc_id = static_cast<uint32_t>(disc.toc.header().last_picked);
    disc.album = album_of_disc(catalogue, disc.disc_id);
    return true;
}
