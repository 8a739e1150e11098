#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "catalogue/album.h"
#include "catalogue/deletion.h"
#include "catalogue/requests.h"
#include "cd/cd_info.h"
#include "playlists/audit.h"
#include "server/log.h"
#include "server/startup.h"
#include "server/send.h"

namespace {

// A client's album number narrowed to an int that keeps any number outside
// the table outside it.
int album_number(int64_t p)
{
    return p >= 0 && p < ALBUM_SLOTS ? static_cast<int>(p) : 0xffff;
}

// The ripped tracks of catalogue album n, as online_tracks counts them.
int catalogue_online(int n)
{
    if (n < FIRST_CATALOGUE || n > LAST_CATALOGUE || !album[n].in_use) return 0;
    int online = 0;
    for (int t = 1; t <= album[n].track_count && t < MAX_ENTRIES; ++t)
        online += album[n].entries[t].online ? 1 : 0;
    return online;
}

// Runs a change of album n and keeps online_tracks the number of ripped
// catalogue tracks: a client's new album must count for the DJ, whose
// picker starts only while some track is online, and a replaced or
// deleted one must stop counting.
template <typename Change>
void counted_change(int n, Change change)
{
    int before = catalogue_online(n);
    change();
    online_tracks += catalogue_online(n) - before;
}

void load_on_demand(int n)
{
    if (album[n].in_use) return;
    counted_change(n, [&] {
        if (read_album(n) && n <= LAST_CATALOGUE && n > max_album) max_album = n;
    });
}

// An absent album: past the catalogue's end while the client walks through
// it, else simply not there.
int64_t absent_album(int64_t n)
{
    return n > max_album && n < FIRST_TEMPORARY ? PAST_CATALOGUE : NO_ALBUM;
}

// Entries first..last of album n as the three-line text of msg.
void put_entries(Message& msg, int n, int first, int last)
{
    int len = 0;
    for (int i = first; i <= last; ++i)
        len += format_album_entry(album[n], i, msg.text + len, MESSAGE_TEXT_MAX + 1 - len);
}

// The album a client's text makes, built aside: a text that holds no
// album, or a file that cannot be written, leaves the table as the file is.
Album proposed;

void write_request(Message& msg)
{
    if (!valid_album(msg.p2)) {
        echo(msg);
        return;
    }
    int n = static_cast<int>(msg.p2);
    // What the text leaves out keeps the album's values, as in the table.
    proposed = album[n];
    if (parse_album_message(msg, proposed) < 2) {
        mevralog("Album %04d not written - its text holds no track", n);
        answer_failed(msg);
        return;
    }
    if (save_album(n, proposed) != 0) {
        answer_failed(msg);
        return;
    }
    echo(msg);
    counted_change(n, [&] { commit_album(n, proposed); });
}

void delete_request(Message& msg)
{
    int n = album_number(msg.p2);
    if (!valid_album(n)) {
        echo(msg);
        return;
    }
    char name[32];
    album_file_name(n, name, sizeof name);
    unlink(name);
    echo(msg);
    delete_track_files(n);
    counted_change(n, [&] { clear_album(n); });
    if (master) {
        msg.code = ALBUM_DELETED;
        send_msg(msg, DEST_CLIENTS);
    }
    audit_playlists(n);
}

void temporary_request(Message& msg)
{
    msg.p2 = 0;
    for (int n = FIRST_TEMPORARY; n <= LAST_TEMPORARY; ++n) {
        if (album[n].in_use) continue;
        msg.p2 = n;
        disc_id(album[n]) = cd_info.disc_id;
        break;
    }
    msg.p3 = msg.p2 ? msg.origin : 0;
    echo(msg);
}

void new_request(Message& msg)
{
    // Number 0 belongs to the drive's disc, so the search never starts below 1.
    int64_t n = msg.p2 < FIRST_CATALOGUE ? FIRST_CATALOGUE : msg.p2;
    while (n <= LAST_CATALOGUE && album[n].in_use) ++n;
    if (n <= LAST_CATALOGUE) {
        if (n > max_album) max_album = static_cast<int32_t>(n);
        msg.p2 = n;
        msg.p3 = msg.origin;
    } else {
        msg.p2 = msg.p3 = 0;
    }
    echo(msg);
}

void refresh_request(Message& msg)
{
    echo(msg);
    for (int n = DRIVE_ALBUM; n <= LAST_CATALOGUE; ++n)
        counted_change(n, [&] {
            if (read_album(n)) max_album = n;
        });
    for (int n = FIRST_TEMPORARY; n <= LAST_TEMPORARY; ++n) read_album(n);
}

void change_request(Message& msg)
{
    echo(msg);
    int n = album_number(msg.p2);
    if (master || !valid_album(n)) return;
    cd_info.album_no = n;
    read_album(n);
    disc_id(album[n]) = cd_info.disc_id;
    write_album(n);
}

}  // namespace

void send_cd_data(Message& msg)
{
    msg.text[0] = '\0';
    int n = album_number(msg.p2);
    if (valid_album(n)) load_on_demand(n);
    if (valid_album(n) && album[n].in_use)
        put_entries(msg, n, 0, album[n].track_count);
    else
        msg.p2 = absent_album(msg.p2);
    msg.code = ALBUM_READ;
    echo(msg);
}

void send_track_data(Message& msg)
{
    msg.text[0] = '\0';
    int n = album_number(msg.p2);
    if (valid_album(n)) load_on_demand(n);
    if (!valid_album(n) || !album[n].in_use)
        msg.p2 = absent_album(msg.p2);
    else if (msg.p3 >= 0 && msg.p3 < MAX_ENTRIES)
        put_entries(msg, n, static_cast<int>(msg.p3), static_cast<int>(msg.p3));
    msg.code = TRACK_READ;
    echo(msg);
}

void album_request(Message& msg)
{
    int n = album_number(msg.p2);
    switch (msg.code) {
    case ALBUM_READ: send_cd_data(msg); break;
    case ALBUM_WRITE: write_request(msg); break;
    case ALBUM_DELETE: delete_request(msg); break;
    case ALBUM_DELETED:
        if (valid_album(n)) counted_change(n, [&] { clear_album(n); });
        break;
    case ALBUM_TEMP: temporary_request(msg); break;
    case ALBUM_NEW: new_request(msg); break;
    case REFRESH: refresh_request(msg); break;
    case ALBUM_WRITTEN:
        if (valid_album(n))
            counted_change(n, [&] { read_album(n); });
        else
            read_album(n);  // refused with its warning
        break;
    case ALBUM_CHANGE: change_request(msg); break;
    case TRACK_READ: send_track_data(msg); break;
    default: break;  // 25 and 27..31 carry nothing
    }
}
