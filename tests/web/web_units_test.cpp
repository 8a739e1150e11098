// The gateway's own pieces, in process: input checks, the mirror's reading
// of broadcasts, and the event streams' limit.
#include <cstring>
#include <gtest/gtest.h>

#include "server/message.h"
#include "web/event_hub.h"
#include "web/input.h"
#include "web/mirror.h"

namespace {

TEST(WebInput, NumbersAreWholeAndInRange)
{
    // The range asked for is 1 to 3000, so 3000 passes and 3001 does not. 1.0 and 1e3 are whole in
    // value, but they are written as floating-point numbers and are refused. The two long numbers
    // are the largest signed and unsigned 64-bit values, which must not wrap round into the range.
    static const struct { const char* body; bool ok; long value; } cases[] = {
        {R"({"n": 1})", true, 1},          {R"({"n": 3000})", true, 3000},
        {R"({"n": 3001})", false, 0},      {R"({"n": 0})", false, 0},
        {R"({"n": -0})", false, 0},        {R"({"n": 1.0})", false, 0},
        {R"({"n": "1"})", false, 0},       {R"({"n": null})", false, 0},
        {R"({"n": [1]})", false, 0},       {R"({"n": 1e3})", false, 0},
        {R"({"n": 9223372036854775807})", false, 0},
        {R"({"n": 18446744073709551615})", false, 0},
        {R"({})", false, 0},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto j = parse_body(c.body, reason);
        // Each body here is valid JSON, so a refusal further down comes from int_field; the
        // assertion also guards the dereference of j.
        ASSERT_TRUE(j) << c.body;
        long v = 0;
        EXPECT_EQ(int_field(*j, "n", 1, 3000, v, reason), c.ok) << c.body;
        if (c.ok) EXPECT_EQ(v, c.value);
        else EXPECT_FALSE(reason.empty()) << c.body;
    }
    std::string reason;
    // A body cut short and a bare string are both refused, as the top level has to be an object.
    EXPECT_FALSE(parse_body("{\"n\": 1", reason));
    EXPECT_FALSE(parse_body("\"text\"", reason));
    EXPECT_TRUE(parse_body("  ", reason));  // no body: no fields

    // Leading zeros are fine, so "012" passes, but the whole text must be digits: a leading space
    // is refused, where strtol would skip it.
    static const struct { const char* text; bool ok; } texts[] = {
        {"12", true}, {"0", false}, {"012", true}, {"", false}, {"1x", false},
        {"-1", false}, {" 1", false}, {"99999999999999999999", false},
    };
    for (const auto& t : texts) {
        long v;
        EXPECT_EQ(int_text(t.text, "n", 1, 3000, v, reason), t.ok) << t.text;
    }
}

TEST(WebInput, PlaylistNamesArePlainFileNames)
{
    // 79 characters is the longest name accepted. "current.lst" has no forbidden character and is
    // turned down as a name of its own.
    static const struct { std::string name; bool ok; } cases[] = {
        {"Evening", true}, {"Rock & Roll (1970s)", true}, {std::string(79, 'a'), true},
        {std::string(80, 'a'), false}, {"", false}, {"a/b", false}, {"..", false},
        {".hidden", false}, {"current.lst", false}, {"tab\there", false}, {"line\nfeed", false},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(valid_playlist_name(c.name, reason), c.ok) << c.name;
    }
}

// Builds a message as if the server had sent it; what p2 and p3 mean depends on the code.
Message make(uint64_t code, int64_t p2, int64_t p3, const char* text)
{
    Message m;
    clear_message(m, static_cast<int>(code));
    m.p2 = p2;
    m.p3 = p3;
    set_text(m, text);
    // Counted from the stored text, after set_text, and without the closing zero byte.
    m.length = static_cast<uint32_t>(strlen(m.text));
    return m;
}

TEST(WebMirror, BroadcastsBecomeTheStateOfEachPart)
{
    // One mirror serves the whole test, and the order matters: album 5 has to be applied first, or
    // the queue below could not find its title and length.
    Mirror mirror;
    std::vector<PageEvent> events;
    auto* album = new Message(make(ALBUM_WRITTEN, 5, 0,
        "Band\nRecord\n01:00 - 00000000 0 0000002A 0\nBand\nSong\n03:10 S 00000000 1 00000000 2\n"));
    mirror.apply(*album, events);
    delete album;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "album");
    EXPECT_EQ(events[0].data["album"]["track_list"][0]["title"], "Song");
    EXPECT_EQ(events[0].data["album"]["disc_id"], "0000002A");
    EXPECT_EQ(events[0].data["broadcast"]["name"], "ALBUM_WRITTEN");

    events.clear();
    // "0005 01" is album 5, track 1, whose 03:10 becomes 3 * 60 + 10 = 190 seconds. Album 7 was
    // never applied, so its entry is there but not known.
    auto* queue = new Message(make(PLIST_UPDATE, 5, 1, "0005 01\n0007 02\n"));
    mirror.apply(*queue, events);
    delete queue;
    ASSERT_EQ(events[0].name, "queue");
    EXPECT_EQ(events[0].data["queue"][0]["title"], "Song");
    EXPECT_EQ(events[0].data["queue"][0]["seconds"], 190);
    EXPECT_EQ(events[0].data["queue"][1]["known"], false);  // an album not loaded

    // A track starts; a skip leaves it 8 seconds; the head moving on ends it.
    events.clear();
    // From here on events is not cleared, so back() picks the newest event after each apply.
    auto* now = new Message(make(PLIST_NOW, 5, 1, "190 0 1\n"));
    mirror.apply(*now, events);
    EXPECT_EQ(events.back().data["playing"], true);
    EXPECT_EQ(events.back().data["remaining"], 190);
    *now = make(PLIST_NOW, 1, 0, "8 0 0\n");
    mirror.apply(*now, events);
    EXPECT_EQ(events.back().data["track"], 1);
    EXPECT_EQ(events.back().data["remaining"], 8);
    *now = make(PLIST_UPDATE, 7, 2, "0007 02\n");
    // The head is now album 7, track 2, which is not the track that was playing, so a queue
    // message alone has to yield a "now" event.
    mirror.apply(*now, events);
    EXPECT_EQ(events.back().name, "now");
    EXPECT_EQ(events.back().data["playing"], false);

    *now = make(OFFLINE_PLIST_UPDATE, 0, 2, "Evening\n0005 01\n0007 02\n");
    // The first line of the text is the playlist's name and the rest are its entries; only the
    // name goes into the list.
    mirror.apply(*now, events);
    EXPECT_EQ(events.back().data["playlists"], json::array({"Evening"}));
    *now = make(OFFLINE_PLIST_UPDATE, 0, 0xffff, "Evening\n");
    mirror.apply(*now, events);
    // With 0xffff in p3 the same message takes the name out of the list again.
    EXPECT_TRUE(events.back().data["playlists"].empty());
    delete now;
}

TEST(WebMirror, TextThatIsNotUtf8StillMakesAnAnswer)
{
    // Album files from older rips may hold Latin-1.
    Mirror mirror;
    std::vector<PageEvent> events;
    // The literal is split after \xe9 because a hex escape swallows every hex digit that follows,
    // and the c of "cital" is one.
    auto* album = new Message(make(ALBUM_WRITTEN, 9, 0,
        "Caf\xe9 Band\nR\xe9" "cital\n01:00 - 00000000 0 00000000 0\nCaf\xe9 Band\nSong\n01:00 - 00000000 1 00000000 0\n"));
    mirror.apply(*album, events);
    delete album;
    // A lone E9 byte is not valid UTF-8, so it comes out as the replacement character U+FFFD, the
    // bytes EF BF BD.
    std::string text = dump_json(events[0].data);
    EXPECT_NE(text.find("Caf\xef\xbf\xbd Band"), std::string::npos) << text;
}

TEST(WebEvents, AStreamThatStopsReadingIsDroppedOthersGoOn)
{
    EventHub hub(4, 4096);
    auto reading = hub.open({"state", json::object()});
    auto stalled = hub.open({"state", json::object()});
    std::string out;
    // Taking the opening event shows that this stream worked before it stopped reading.
    ASSERT_EQ(hub.next(stalled, out, 0), EventHub::Next::event);
    for (int i = 0; i < 300; ++i) {
        hub.publish(PageEvent{"queue", {{"n", i}}});
        // The reading stream still holds its opening event on the first pass, so this one call has
        // to hand over that event and n 0 together.
        ASSERT_EQ(hub.next(reading, out, 0), EventHub::Next::event);
        EXPECT_NE(out.find("\"n\":" + std::to_string(i)), std::string::npos);
    }
    // The 300 unread events were too much for the stalled stream, while the other one is still
    // open and merely has nothing waiting.
    EXPECT_EQ(hub.next(stalled, out, 0), EventHub::Next::closed);
    EXPECT_EQ(hub.next(reading, out, 0), EventHub::Next::idle);
}

}  // namespace
