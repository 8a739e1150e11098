// The retrieval queue: which wanted track is ripped next from which disc.
// A track is wanted while it stands in the queue current.lst without being
// ripped, or once when a client asked for it with RET_QUEUE.
#pragma once

// Chooses the next track to rip, from album a (65534 = any): its album
// number, or 65534 when nothing is chosen or a rip is already running.
// With the track's disc in the drive the ripper starts; with no disc the
// clients are asked for it (RET_REQ).
int check_retrieves(int a);

// While a hold lives, check_retrieves chooses nothing.  A CD handler that
// hands the playlist handler a change (which checks again after each one)
// holds the check and runs its own afterwards, so that no nested check
// chooses a track in the middle of its steps.
class RetrievalHold {
public:
    RetrievalHold();
    ~RetrievalHold();
    RetrievalHold(const RetrievalHold&) = delete;
    RetrievalHold& operator=(const RetrievalHold&) = delete;
};

// A Local whose rip of the track failed: the queue's entry of it is passed
// over until the Master has taken it out of the queue.
void skip_until_dequeued(int album_no, int track_no);

// RET_QUEUE: appends the track to the tracks wanted once.
void queue_retrieval(int album_no, int track_no);
