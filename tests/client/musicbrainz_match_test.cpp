// MusicBrainz releases as the server saves them and clients read them
// back, titles in UTF-8 from either source; and, end to end with the real
// server and the suite's stand-ins of MusicBrainz and the Cover Art
// Archive, a new disc named by MusicBrainz with its cover while the server
// serves on.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cd/musicbrainz.h"
#include "client/albums.h"
#include "client/cddb_json.h"
#include "client/disc.h"
#include "client/text_files.h"
#include "harness/client.h"
#include "harness/freedb_server.h"
#include "harness/musicbrainz_server.h"
#include "harness/server_root.h"
#include "harness/sim_drive.h"
#include "server/message.h"

using namespace mevra_test;

namespace {

// Cuts the text at each newline and leaves the newline out. Text after the last newline is
// dropped: "a\nb" gives only "a". A saved entry must therefore end in a newline for its last line
// to be checked.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    return lines;
}

TEST(MusicBrainzMatch, AReleaseIsReadBackAsItWasSaved)
{
    std::string long_title;
    for (int i = 0; i < 150; ++i) long_title += "é";  // 300 bytes: continued, never cut inside a character
    static const struct {
        const char* name;
        std::string artist, title, year;
        std::vector<std::string> tracks, track_artists;
        std::vector<std::string> read_artists;  // what a client takes as each track's artist
    } cases[] = {
        {"accented titles", "Björk", "Début", "1993", {"Human Behaviour", "Crying"}, {"Björk", "Björk"},
         {"Björk", "Björk"}},
        {"a compilation's own track artists", "Various Artists", "Hits", "", {"Song", "Tune"},
         {"Sängerin", "Various Artists"}, {"Sängerin", "Various Artists"}},
        {"a long title", "Band", long_title, "2001", {long_title}, {"Band"}, {"Band"}},
        {"escapes", "Back\\slash", "Line\nbreak", "", {"Tab\there"}, {"Back\\slash"}, {"Back\\slash"}},
    };
    // Each case goes the whole way round: release_entry() turns the release into the text that is
    // saved, and parse_cddb_entry() reads the same lines back. The two must agree on continuation
    // lines, escapes and the place of a track's own artist, so a change to one usually needs the
    // other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MusicBrainzRelease r;
        r.id = "0f0e0d0c-aaaa-bbbb-cccc-000000000001";
        r.artist = c.artist;
        r.title = c.title;
        r.year = c.year;
        r.track_titles = c.tracks;
        r.track_artists = c.track_artists;
        std::string text = release_entry(r, 0x2403b104, "ktZRDOqGTil4tcT9BwlU0CQHPlc-");
        // The bound is in bytes, not characters. The 300-byte title cannot stand on one line of
        // 210, so this case also proves that a title continued over several lines is joined again.
        for (const std::string& line : lines_of(text)) EXPECT_LE(line.size(), 210u) << line;
        CddbEntry e = parse_cddb_entry(lines_of(text));
        EXPECT_TRUE(e.found);
        EXPECT_EQ(e.source, "musicbrainz");
        EXPECT_EQ(e.release, r.id);
        EXPECT_EQ(e.artist, c.artist);
        // A line break inside a name comes back as a space: "Line\nbreak" is expected as "Line
        // break". The backslash of "Back\\slash" comes back unchanged.
        std::string title = c.title;
        for (char& ch : title) ch = ch == '\n' ? ' ' : ch;
        EXPECT_EQ(e.title, title);
        EXPECT_EQ(e.year, c.year);
        std::vector<std::string> tracks = c.tracks;
        for (auto& t : tracks)
            for (char& ch : t) ch = ch == '\t' ? ' ' : ch;
        EXPECT_EQ(e.track_titles, tracks);
        // track_artist() counts tracks from 1 while the table counts from 0. A track whose artist
        // is the album's own reads back as that artist, as the second track of the compilation
        // does.
        for (size_t t = 0; t < c.read_artists.size(); ++t)
            EXPECT_EQ(e.track_artist(static_cast<int>(t) + 1), c.read_artists[t]) << t;
        nlohmann::json j = match_json(1, e);
        EXPECT_EQ(j["source"], "musicbrainz");
        EXPECT_EQ(j["year"], c.year);
        EXPECT_EQ(j["release"], r.id);
        // dump() throws on a string that is not valid UTF-8, so a title cut or joined inside a
        // character would show here even if the comparisons above were loosened.
        EXPECT_NO_THROW(j.dump()) << "valid UTF-8 throughout";
    }
}

// The first line names a category other than musicbrainz, and the source is read as "cddb". The
// bytes are single ISO 8859-1 characters: \xe9 must come back as the two-byte UTF-8 é. In these
// literals a hex escape ends at the first character that is no hex digit, as the l after \xfc.
TEST(MusicBrainzMatch, AnOlderServersIso88591FileIsReadAsSuch)
{
    CddbEntry e = parse_cddb_entry({"210 rock 1 x", "DTITLE=Caf\xe9 / M\xfcller", "DYEAR=1971", "TTITLE0=\xd8resund"});
    EXPECT_EQ(e.source, "cddb");
    EXPECT_EQ(e.artist, "Café");
    EXPECT_EQ(e.title, "Müller");
    EXPECT_EQ(e.year, "1971");
    EXPECT_EQ(e.track_titles, std::vector<std::string>{"Øresund"});
    EXPECT_NO_THROW(match_json(1, e).dump());
}

// The lengths are chosen around the room in a title field. 64 letters and the two-byte ø make 66
// bytes and are kept, while 65 letters and the two-byte é would make 67, so the é goes as a whole.
// The three-byte € after the ø goes likewise.
TEST(MusicBrainzMatch, AFieldIsCutWhereACharacterEnds)
{
    ClientAlbum toc;
    AlbumEntry header{}, track{};
    snprintf(header.duration, sizeof header.duration, "03:00");
    snprintf(track.duration, sizeof track.duration, "03:00");
    // A disc of one track: the album's own entry comes first, then the track's. The names come
    // from the match, the entries here carry only durations.
    toc.entries = {header, track};
    CddbEntry m = parse_cddb_entry({"210 musicbrainz 1 x", "DTITLE=Band / " + std::string(65, 'a') + "é",
                                    "TTITLE0=" + std::string(64, 'b') + "ø€"});
    ClientAlbum a = disc_album(toc, 1, &m);
    EXPECT_EQ(std::string(a.header().title), std::string(65, 'a')) << "not 65 letters and half an é";
    EXPECT_EQ(std::string(a.track(1).title), std::string(64, 'b') + "ø");
}

// The four-track disc: tracks of 3:35, 3:07, 4:02 and 5:01 from the end of
// the lead-in.
const std::vector<int64_t> four_starts = {150, 16275, 30300, 48450};
// Positions count CD frames, 75 to the second, and 150 of them are the two seconds of lead-in. The
// last track runs from 48450 to here: 22575 frames, or 301 seconds, which is 5:01.
constexpr int64_t four_leadout = 71025;
const std::string four_id = "ktZRDOqGTil4tcT9BwlU0CQHPlc-";

// Builds the JSON of one release with one medium of four tracks. The number of braces matters:
// {{{"id", x}}} makes an array holding one object, while one pair fewer makes the bare object,
// which is a different answer. The disc id stands both at the top and under the medium's discs.
std::string four_release_answer()
{
    using nlohmann::json;
    json tracks = json::array();
    const char* titles[] = {"Café Müller", "Señora", "Øresund", "Ça ira"};
    for (int t = 0; t < 4; ++t) tracks.push_back({{"position", t + 1}, {"title", titles[t]}});
    json release = {{"id", "rel-four"},
                    {"title", "Décembre"},
                    {"date", "1999-05-01"},
                    {"artist-credit", {{{"name", "Zoë Quartet"}, {"joinphrase", ""}}}},
                    {"cover-art-archive", {{"front", true}}},
                    {"media", {{{"position", 1}, {"discs", {{{"id", four_id}}}}, {"tracks", tracks}}}}};
    return json{{"id", four_id}, {"releases", {release}}}.dump();
}

class MusicBrainzRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"mb", "art", "cddb"}) mkdir(server_.path(d).c_str(), 0777);
        server_.write_file("mb/" + four_id + ".json", four_release_answer());
        // The cover's file name is the release id given in four_release_answer(), so the two must
        // change together.
        server_.write_file("art/rel-four.png", "\x89PNG\r\n\x1a\n" + std::string(40, 'p'));
        cddb_ = std::make_unique<FreedbServer>(server_.path("cddb"));
        art_ = std::make_unique<CoverArtServer>(server_.path("art"));
        server_.set("CD_DRIVE", drive_.dir());
        server_.set("FREEDB_PORT", std::to_string(cddb_->port()));
        server_.set("COVERART_URL", art_->url());
        server_.set("MUSICBRAINZ_TIMEOUT", "3");
    }
    void start(MusicBrainzServer::Answer answer)
    {
        mb_ = std::make_unique<MusicBrainzServer>(server_.path("mb"), answer);
        server_.set("MUSICBRAINZ_URL", mb_->url());
        ASSERT_TRUE(server_.start()) << server_.failure();
    }

    ServerRoot server_;
    SimulatedDrive drive_{server_.path("drive")};
    std::unique_ptr<FreedbServer> cddb_;
    std::unique_ptr<CoverArtServer> art_;
    std::unique_ptr<MusicBrainzServer> mb_;
};

TEST_F(MusicBrainzRoad, ANewDiscIsNamedByMusicBrainzWithItsCover)
{
    start(MusicBrainzServer::Answer::files);
    // The watcher connects before the disc goes in, so the report of the finished lookup cannot
    // pass it by.
    Client watcher = server_.client();
    drive_.insert_audio(four_starts, four_leadout);
    auto report = watcher.wait_for(CD_WAITING, 20000);
    ASSERT_TRUE(report) << server_.log();
    // One release found gives 1001. The slow lookup in the next test reports 1000 - 18, which is
    // 982, in the same field.
    EXPECT_EQ(report->p3, 1001) << server_.log();

    Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", server_.port())) << c.error();
    std::vector<CddbEntry> matches;
    ASSERT_TRUE(read_matches(c, 1, matches));
    EXPECT_EQ(matches[0].source, "musicbrainz");
    EXPECT_EQ(matches[0].title, "Décembre");

    DiscAlbumResult made = make_disc_album(c, 1);
    ASSERT_EQ(made.outcome, DiscAlbum::made) << server_.log();
    char name[16];
    snprintf(name, sizeof name, "Data/cd%04d", made.album.number);
    std::string file = server_.read_file(name);
    // rfind() with position 0 can match only at the very start, so this checks that the file
    // begins with the album's artist and title.
    EXPECT_EQ(file.rfind("Zoë Quartet\nDécembre\n", 0), 0u) << file;
    EXPECT_NE(file.find("Zoë Quartet\nCafé Müller\n"), std::string::npos) << file;
    snprintf(name, sizeof name, "Data/Art/%04d", made.album.number);
    EXPECT_EQ(server_.read_file(name), "\x89PNG\r\n\x1a\n" + std::string(40, 'p'));
    // Every client hears of the album in the same UTF-8.
    ClientAlbum shown;
    ASSERT_EQ(read_album(c, made.album.number, shown), AlbumRead::found);
    EXPECT_STREQ(shown.track(4).title, "Ça ira");
}

TEST_F(MusicBrainzRoad, TheServerServesOnWhileMusicBrainzIsSlow)
{
    // Long enough for the requests below, however loaded the machine.
    server_.set("MUSICBRAINZ_TIMEOUT", "10");
    start(MusicBrainzServer::Answer::endless);
    Client watcher = server_.client();
    drive_.insert_audio(four_starts, four_leadout);
    // The lookup is under way once the service has been asked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mb_->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(mb_->requests().empty()) << server_.log();
    Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", server_.port())) << c.error();
    DriveReport drive;
    ASSERT_EQ(ask_drive(c, drive), Answer::received) << "answered while the lookup runs";
    EXPECT_TRUE(lookup_running(drive));
    EXPECT_EQ(make_disc_album(c).outcome, DiscAlbum::looking_up) << "not placeholders before the matches";
    // The wait of 30 seconds must stay well above the 10 seconds set as the lookup's time limit,
    // since the report comes only when that limit has run out.
    auto report = watcher.wait_for(CD_WAITING, 30000);
    ASSERT_TRUE(report) << server_.log();
    EXPECT_EQ(report->p3, 1000 - 18) << "MusicBrainz's time limit";
    ASSERT_EQ(ask_drive(c, drive), Answer::received) << "and serves on after it";
    EXPECT_FALSE(lookup_running(drive));
}

}  // namespace
