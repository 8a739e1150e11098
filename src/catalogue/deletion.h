// Taking albums out of the table together with their files.
#pragma once

// Deletes the audio files of album n's tracks and its cover art; missing
// ones are no matter.
void delete_track_files(int n);

// Frees slot n entirely.
void clear_album(int n);

// Removes every temporary album the queue no longer refers to: its album
// file, its audio files and its slot, and tells the clients.
void garbage_collect();
