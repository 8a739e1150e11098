#include "playlist_fixture.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "catalogue/album.h"
#include "dj/track_slot.h"
#include "playlists/playlist_control.h"
#include "server/service.h"

namespace mevra_test {

void PlaylistDir::SetUp()
{
    WorkDir::SetUp();
    auto_dj_state = DJ_STOPPED;
    playlist_track = TrackSlot{};
    retrieve_track = TrackSlot{};
    retrieve_track.album_no = NO_ALBUM;
    // plist_head outlives a test, so the chain is freed and the pointer cleared before a request
    // can follow it.
    free_chain(plist_head);
    plist_head = nullptr;
    sender_ = add_client();
    bystander_ = add_client();
    ASSERT_GE(bystander_, 0);
    now_ = time(nullptr);
}

void PlaylistDir::TearDown()
{
    free_chain(plist_head);
    plist_head = nullptr;
    WorkDir::TearDown();
}

void PlaylistDir::make_album(int n, int tracks)
{
    Album& a = album[n];
    a.in_use = 1;
    a.track_count = tracks;
    snprintf(a.entries[0].artist, sizeof a.entries[0].artist, "Artist %d", n);
    snprintf(a.entries[0].title, sizeof a.entries[0].title, "Album %d", n);
    for (int t = 1; t <= tracks; ++t) {
        AlbumEntry& e = a.entries[t];
        snprintf(e.artist, sizeof e.artist, "Artist %d", n);
        snprintf(e.title, sizeof e.title, "Song %d.%d", n, t);
        snprintf(e.duration, sizeof e.duration, "03:%02d", t % 60);
        e.status = '-';
        e.online = 1;
    }
}

void PlaylistDir::write_list(const std::string& name, const std::vector<Entry>& entries) const
{
    std::string text;
    char line[300];
    for (const Entry& e : entries) {
        ChainNode n{nullptr, nullptr, &album[e.album_no].entries[e.track_no], e.album_no, e.track_no,
                    now_ - e.age};
        format_entry_line(n, n.stamp, line, sizeof line);
        text += line;
    }
    write("PlayLists/" + name, text);
}

std::vector<std::pair<int, int>> PlaylistDir::chain_tracks(const ChainNode* head) const
{
    std::vector<std::pair<int, int>> out;
    for (; head; head = head->next) out.emplace_back(head->album_no, head->track_no);
    return out;
}

std::vector<std::pair<int, int>> PlaylistDir::tracks_of(const std::string& name) const
{
    std::vector<std::pair<int, int>> out;
    std::istringstream in(read("PlayLists/" + name));
    std::string line;
    while (std::getline(in, line)) {
        int64_t stamp;
        int a, t;
        if (parse_entry_line(line.c_str(), stamp, a, t) && chain_track_valid(a, t)) out.emplace_back(a, t);
    }
    return out;
}

int PlaylistDir::request(int code, int64_t p2, int64_t p3, const std::string& text,
                         bool from_client)
{
    static Message m;
    clear_message(m, code);
    // Origin 0 marks a request that no client sent, so tests of such requests look at files and
    // broadcasts instead of an answer.
    m.origin = from_client ? clients[0].fd : 0;
    m.p2 = p2;
    m.p3 = p3;
    set_text(m, text.c_str());
    return playlist_control(m);
}

}  // namespace mevra_test
