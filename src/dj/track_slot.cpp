#include "dj/track_slot.h"

// The initial values are the start-up values, so a server (or a tool) that
// never calls reset_track_slots still begins from them.
TrackSlot playing_track{nullptr, NO_TRACK_ALBUM, 0, 0, nullptr, 0.0f, 0, 0, 0, 0, 0, 0};
TrackSlot playlist_track{};
TrackSlot pending_track{};
TrackSlot retrieve_track{nullptr, NO_TRACK_ALBUM, 0, 0, nullptr, 0.0f, 0, 0, 0, 0, 0, 0};

int32_t auto_dj_state = DJ_STOPPED;
int32_t play_pid;
int32_t prep_pid;
int32_t playing_time;
time_t then;

void reset_track_slots()
{
    auto_dj_state = DJ_STOPPED;
    playing_track = TrackSlot{};
    playing_track.album_no = NO_TRACK_ALBUM;
    playlist_track.state = SLOT_EMPTY;
    playlist_track.album_no = 0;
    playlist_track.track_no = 0;
    retrieve_track.album_no = NO_TRACK_ALBUM;
    retrieve_track.retrieving = 0;
    pending_track = TrackSlot{};
}
