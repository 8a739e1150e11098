// Marks of a track sent through the client library, against a real Master.
#include <gtest/gtest.h>

#include "client/playlists.h"
#include "client/tracks.h"
#include "harness/server_root.h"
#include "harness/tones.h"

using namespace mevra_test;

namespace {

// A Master answers an offline track's queue entry after the mark's own
// acknowledgement.  On a connection that goes on, that answer must not be
// taken for the next request's: here a delete of a track that is not queued,
// whose true answer is "no change".
TEST(TrackMarks, AnOfflineTracksQueueAnswerIsNotTakenForTheNextRequest)
{
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2));
    server.write_file("Media/0001_01.wav", tone_wav(1000, 0.5));
    server.write_file("Media/0001_02.wav", tone_wav(1300, 0.5));
    server.write_file("PlayLists/current.lst",
                      "00000000 0001/01 Tone Artist                  - Tone 1                        [00:01]\n");
    ASSERT_TRUE(server.start()) << server.failure();
    Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port())) << c.error();
    Acked offline = mark_track(c, *find_mark("offline"), 1, 1);
    ASSERT_EQ(offline.outcome, Ack::done);
    EditResult next = edit_playlist(c, PLIST_DELETE, QUEUE_NAME, 1, 2);
    EXPECT_EQ(next.outcome, Edit::no_change);
}

}  // namespace
