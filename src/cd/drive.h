// The CD drive: the few requests the server makes of it.  CD_DRIVE names
// either a device, reached through the Linux CD-ROM interface, or a
// directory, which stands for a drive whose disc is a text file (the
// simulated drive that tests and the demo use; README, "The simulated CD
// drive").  The descriptor is the same for both, so the callers never ask
// which kind they have.
#pragma once

#include <cstdint>

constexpr int MAX_DISC_TRACKS = 99;
constexpr int LEADOUT_TRACK = 0xaa;  // the table of contents entry of the lead-out

// Disc status values, as the kernel reports them.
constexpr int DISC_NO_INFO = 0;  // a disc without recognised tracks: a blank one
constexpr int DISC_NO_DISC = 1;
constexpr int DISC_AUDIO = 100;

// Opens the drive read-only and without waiting for a disc: a descriptor,
// or -1 with errno set.
int drive_open(const char* path);

// The table of contents header: the last track number (the first is taken
// to be 1).  False when no table can be read: no disc, the tray open, a
// blank disc, a disc not ready.
bool drive_last_track(int fd, int& last);

// The start of track (1..99, or LEADOUT_TRACK) as a logical block address,
// in frames of 1/75 s from the end of the two-second lead-in.
bool drive_track_start(int fd, int track, int64_t& lba);

// Whether track (1..99) holds data rather than audio.
bool drive_track_is_data(int fd, int track, bool& data);

// The disc status of the current slot; -1 when the request fails.
int drive_disc_status(int fd);

// The door lock, and the eject; false with errno set on failure.
bool drive_lock_door(int fd, bool locked);
bool drive_eject(int fd);
