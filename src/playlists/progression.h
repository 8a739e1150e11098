// Moving the DJ from one track to the next: the scheduling step, the scan of
// the queue for the next playable entry, the check of a track's audio file
// and the start of the player.  Master only.
#pragma once

#include <cstdint>

// The scheduling step: starts the player on a ready track when nothing
// plays, prepares the next playable queue entry, starts a pick when the
// DJ's own slot is empty, and archives the logs once a night.
void process_playlist();

// Opens the first playable queue entry that is not playing and starts its
// preparer: 1 when it did, 0 otherwise.
int scan_playlist();

// After an edit of the queue: the entry measured to follow the playing track
// is let go when the queue no longer puts it next, so that the track the
// queue now puts next is the one that plays next.
void follow_queue_order();

// 1 when the track is online and its audio file is a readable RIFF file.
int verify_track(int album_no, int track_no);

// Starts the player on playing_track and moves the track to the head of the
// queue.  A player that cannot be forked ends the server.
void start_player();

// 1 once the logs have been archived in the current night.
extern int32_t archived;

// The hour of the night in which the logs are archived (ARCHIVE_HOUR, read
// at start-up; outside 0..23: never).
extern int32_t archive_hour;
void read_archive_hour();
