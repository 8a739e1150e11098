// The MusicBrainz side of a disc's lookup, in-process against the suite's
// stand-ins of the web service, the Cover Art Archive and a CDDB server:
// disc ids, releases saved as matches with their covers, the failures that
// end the lookup, the one-request-a-second rule, and the cover made an
// album's art.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/identify.h"
#include "cd/lookup.h"
#include "cd/lookup_codes.h"
#include "cd/musicbrainz.h"
#include "cd/musicbrainz_id.h"
#include "cd_fixture.h"
#include "harness/freedb_server.h"
#include "harness/musicbrainz_server.h"
#include "server/service.h"

namespace mevra_test {
namespace {

using nlohmann::json;

// The test discs by their tracks' addresses (from the end of the lead-in)
// and the lead-out's: the twelve-track album of the CDDB id's tests and a
// disc of four tracks of 3:35, 3:07, 4:02 and 5:01.
const std::vector<int64_t> twelve = {0,      17245,  33862,  52011,  68729,  86418, 102555,
                                     121036, 139372, 156190, 174833, 191207, 213614};
const std::vector<int64_t> four = {0, 16125, 30150, 48300, 70875};

// The last address is the lead-out's, so n + 1 addresses make n tracks and it lands in
// lba[tracks]. Every data flag starts out false; tests set the ones they need.
DiscToc toc_of(const std::vector<int64_t>& lba)
{
    DiscToc toc{};
    toc.tracks = static_cast<int>(lba.size()) - 1;
    for (size_t i = 0; i < lba.size(); ++i) toc.lba[i] = lba[i];
    return toc;
}

// The id by the service's documented rule, apart from libdiscid: SHA-1 of
// the first and last track numbers in two hexadecimal digits each and of
// 100 offsets in eight (the lead-out's, then each track's, 0 past the
// last; frames from the start of the lead-in), in Base64 with '.', '_'
// and '-' for '+', '/' and '='.
std::string documented_id(const std::vector<int64_t>& lba)
{
    int n = static_cast<int>(lba.size()) - 1;
    char part[16];
    snprintf(part, sizeof part, "%02X%02X", 1, n);
    std::string text = part;
    for (int i = 0; i < 100; ++i) {
        // Index 0 is the lead-out, and 150 turns an address into frames from the start of the
        // lead-in. For the four-track disc it is 70875 + 150 = 71025, written 00011571; track 1
        // follows as 00000096, and slots 5 to 99 are zeros. The whole text has 4 + 100 * 8 = 804
        // characters.
        int64_t offset = i == 0 ? lba[n] + 150 : i <= n ? lba[i - 1] + 150 : 0;
        snprintf(part, sizeof part, "%08lX", static_cast<unsigned long>(offset));
        text += part;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20 digest bytes encode to 28 characters and a terminating zero, the last character being
    // one '=' of padding; that is why the ids end in '-'.
    unsigned char b64[64];
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    std::string id(reinterpret_cast<char*>(b64));
    for (char& c : id) c = c == '+' ? '.' : c == '/' ? '_' : c == '=' ? '-' : c;
    return id;
}

TEST(MusicBrainzId, TheTestDiscsAreKnownByTheDocumentedRule)
{
    static const struct {
        const char* name;
        const std::vector<int64_t>* lba;
        const char* id;  // worked out once by the rule
    } cases[] = {
        {"twelve tracks", &twelve, "SojqnDj7kGvERI_sYR8VaU4JbdA-"},
        {"four tracks", &four, "ktZRDOqGTil4tcT9BwlU0CQHPlc-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are held against the fixed id; comparing them only with each other would let the
        // same mistake in both go unnoticed.
        EXPECT_EQ(documented_id(*c.lba), c.id);
        EXPECT_EQ(musicbrainz_disc_id(toc_of(*c.lba)), c.id);
    }
}

// An Enhanced CD, the four tracks with a data session after them, is known
// by its audio session, which ends 11400 frames before the data track; a
// data track first counts as any track.
TEST(MusicBrainzId, DataTracksAfterTheAudioAreLeftOut)
{
    std::vector<int64_t> enhanced = four;
    // The data track starts at 70875 + 11400 = 82275. Taking 11400 off again gives the lead-out of
    // the plain four-track disc, and so the same id.
    enhanced.back() = four.back() + 11400;  // the data track's start
    enhanced.push_back(enhanced.back() + 30000);
    DiscToc toc = toc_of(enhanced);
    toc.data[4] = true;
    EXPECT_EQ(musicbrainz_disc_id(toc), "ktZRDOqGTil4tcT9BwlU0CQHPlc-");

    DiscToc mixed = toc_of(four);
    mixed.data[0] = true;
    EXPECT_EQ(musicbrainz_disc_id(mixed), documented_id(four));

    // A disc without any audio track has no id, which the empty string tells.
    DiscToc all_data = toc_of({0, 30000});
    all_data.data[0] = true;
    EXPECT_EQ(musicbrainz_disc_id(all_data), "");
}

// A release of the discid answer, its medium carrying the disc.
json release(const std::string& id, const std::string& artist, const std::string& title, const std::string& date,
             const std::string& disc_id, const std::vector<std::string>& tracks, bool front)
{
    // Made an array explicitly, so that a release without tracks gives [] and not null.
    json list = json::array();
    for (size_t t = 0; t < tracks.size(); ++t)
        list.push_back({{"position", t + 1}, {"number", std::to_string(t + 1)}, {"title", tracks[t]},
                        {"length", 200000}, {"artist-credit", {{{"name", artist}, {"joinphrase", ""}}}},
                        {"recording", {{"id", "rec-" + std::to_string(t)}, {"title", tracks[t]}}}});
    // The extra inner braces matter: a braced list made up only of name and value pairs becomes an
    // object, and one more pair of braces around it makes an array holding that one object, as
    // artist-credit, media and discs need.
    return {{"id", id},
            {"title", title},
            {"date", date},
            {"status", "Official"},
            {"artist-credit", {{{"name", artist}, {"joinphrase", ""}, {"artist", {{"name", artist}}}}}},
            {"cover-art-archive", {{"artwork", front}, {"front", front}, {"back", false}, {"count", front ? 1 : 0}}},
            {"media",
             {{{"position", 1}, {"format", "CD"}, {"track-count", tracks.size()},
               {"discs", {{{"id", disc_id}, {"sectors", 213764}}}}, {"tracks", list}}}}};
}

std::vector<std::string> four_titles = {"Café Müller", "Señora", "Øresund", "Ça ira"};

std::string discid_answer(const std::string& disc_id, const std::vector<json>& releases)
{
    return json{{"id", disc_id}, {"offset-count", 4}, {"releases", releases}}.dump();
}

class MusicBrainzLookup : public CdDir {
protected:
    void SetUp() override
    {
        CdDir::SetUp();
        for (const char* d : {"/mb", "/art", "/cddb"}) mkdir((dir_ + d).c_str(), 0777);
        cddb_ = std::make_unique<FreedbServer>(dir_ + "/cddb");  // no match there
        art_ = std::make_unique<CoverArtServer>(dir_ + "/art");
        std::vector<int64_t> starts;
        // The drive counts frames from the start of the lead-in, hence the 150; the last address
        // is the lead-out and is handed over separately.
        for (size_t i = 0; i + 1 < four.size(); ++i) starts.push_back(four[i] + 150);
        drive_->insert_audio(starts, four.back() + 150);
        disc_ready(disc_times(toc_of(four)).disc_id, 4);
        // Starts of 2, 217, 404 and 646 s have the digit sum 2 + 10 + 8 + 16 = 36 = 0x24; 70875 /
        // 75 = 945 s is 0x3b1; four tracks give 04. File names and headers in the tests below rely
        // on this value.
        ASSERT_EQ(cd_info.disc_id, 0x2403b104);
    }
    void serve(MusicBrainzServer::Answer answer = MusicBrainzServer::Answer::files)
    {
        mb_ = std::make_unique<MusicBrainzServer>(dir_ + "/mb", answer);
        // The address exists only once the server does, so the configuration follows it. The
        // timeout of 2 s keeps the slow and endless cases short.
        write_config("FREEDB_PORT = " + std::to_string(cddb_->port()) + "\nMUSICBRAINZ_URL = " + mb_->url() +
                     "\nCOVERART_URL = " + art_->url() + "\nMUSICBRAINZ_TIMEOUT = 2\n");
    }
    // The lookup's result as the report to every client gives it.
    int lookup()
    {
        // No console is set, so the report reaches the client as CD_WAITING with p3 = 1000 +
        // result. The 9999 stands for no report at all and equals no result a test expects.
        identify_cd();
        finish_lookup();
        auto report = wait_client(CD_WAITING);
        return report ? static_cast<int>(report->p3) - 1000 : 9999;
    }
    const std::string disc_id = "ktZRDOqGTil4tcT9BwlU0CQHPlc-";
    std::unique_ptr<FreedbServer> cddb_;
    std::unique_ptr<CoverArtServer> art_;
    std::unique_ptr<MusicBrainzServer> mb_;
};

TEST_F(MusicBrainzLookup, EachReleaseOfTheDiscIsAMatchWithItsCover)
{
    write("mb/" + disc_id + ".json",
          discid_answer(disc_id, {release("rel-one", "Björk Ensemble", "Décembre", "1999-05-01", disc_id, four_titles, true),
                                  release("rel-two", "Björk Ensemble", "Décembre (Live)", "2003", disc_id,
                                          four_titles, false)}));
    write("art/rel-one.jpg", tiny_jpeg());
    serve();
    EXPECT_EQ(lookup(), 2);

    auto asked = mb_->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/ws/2/discid/" + disc_id + "?inc=recordings+artist-credits&fmt=json");
    EXPECT_EQ(asked[0].user_agent.rfind("MevraServer/5.00", 0), 0u) << asked[0].user_agent;

    std::string first = read("Local/freedbfile1");
    // A release is stored in the form of a CDDB entry, with musicbrainz as its category, so files
    // from both sources share one numbering and one layout.
    EXPECT_EQ(first.rfind("210 musicbrainz 2403b104 ", 0), 0u) << first;
    EXPECT_NE(first.find("# MusicBrainz release: rel-one\n"), std::string::npos);
    EXPECT_NE(first.find("DTITLE=Björk Ensemble / Décembre\n"), std::string::npos) << "stored in UTF-8";
    // Only the year of 1999-05-01 is kept; the second release's date is the bare year 2003 and
    // passes as it is.
    EXPECT_NE(first.find("DYEAR=1999\n"), std::string::npos);
    EXPECT_NE(first.find("TTITLE0=Café Müller\nTTITLE1=Señora\nTTITLE2=Øresund\nTTITLE3=Ça ira\n"),
              std::string::npos);
    EXPECT_NE(read("Local/freedbfile2").find("DYEAR=2003\n"), std::string::npos);
    EXPECT_EQ(read("Local/cover1"), tiny_jpeg());
    EXPECT_FALSE(exists("Local/cover2")) << "the archive holds no front cover of the second";
    // Both requests belong to rel-one: the archive and then the store it redirects to. The answer
    // says that rel-two has no front cover, so it is not asked for.
    EXPECT_EQ(art_->requests().size(), 2u) << "the redirect to the store followed";

    // The album a client makes from the first match gets its cover.
    cd_waiting_answer(from_client(CD_WAITING, 42, 1));
    // The 1 in the answer is the match number and picks cover1; the album number 42 gives the file
    // its four-digit name.
    EXPECT_EQ(read("Data/Art/0042"), tiny_jpeg());
}

TEST_F(MusicBrainzLookup, AnEnhancedCdIsFoundByItsAudioSession)
{
    write("mb/" + disc_id + ".json",
          discid_answer(disc_id, {release("rel-one", "Band", "Record", "", disc_id, four_titles, false)}));
    std::string text = "audio\n";
    for (size_t i = 0; i + 1 < four.size(); ++i) text += std::to_string(four[i] + 150) + "\n";
    int64_t data_start = four.back() + 11400 + 150;
    text += std::to_string(data_start) + " data\nleadout " + std::to_string(data_start + 30000) + "\n";
    drive_->insert_text(text);
    std::vector<int64_t> lba(four.begin(), four.end() - 1);
    lba.push_back(data_start - 150);
    lba.push_back(data_start - 150 + 30000);
    // The CDDB id counts all five tracks, while the MusicBrainz id covers the first four. toc_of()
    // sets no data flag, so the mark on the data track comes only from the drive's text above.
    disc_ready(disc_times(toc_of(lba)).disc_id, 5);
    serve();
    EXPECT_EQ(lookup(), 1);
    EXPECT_NE(read("Local/freedbfile1").find("TTITLE3=Ça ira\n"), std::string::npos);
}

TEST_F(MusicBrainzLookup, ReleasesComeBeforeTheCddbEntries)
{
    write("mb/" + disc_id + ".json",
          discid_answer(disc_id, {release("rel-one", "Band", "Record", "", disc_id, four_titles, false)}));
    write("cddb/query", "200 rock 2403b104 Band / Record\n");
    write("cddb/rock-2403b104", "210 rock 2403b104 CD database entry follows\nDTITLE=Band / Record\n.\n");
    serve();
    // One match from each source adds up to 2, numbered through with the release first.
    EXPECT_EQ(lookup(), 2);
    EXPECT_EQ(read("Local/freedbfile1").rfind("210 musicbrainz ", 0), 0u);
    EXPECT_EQ(read("Local/freedbfile2").rfind("210 rock ", 0), 0u);
}

TEST_F(MusicBrainzLookup, AnswersThatEndTheLookupWithTheirFailure)
{
    using A = MusicBrainzServer::Answer;
    static const struct {
        const char* name;
        A answer;
        int result;
        const char* logged;
    } cases[] = {
        {"not known to the service", A::files, 0, nullptr},
        {"slow", A::slow, MUSICBRAINZ_TIMEOUT, "MusicBrainz timeout"},
        {"endless", A::endless, MUSICBRAINZ_TIMEOUT, "MusicBrainz timeout"},
        {"over-long", A::over_long, MUSICBRAINZ_TOO_LONG, "MusicBrainz answer too long"},
        {"not JSON", A::not_json, MUSICBRAINZ_MALFORMED, "MusicBrainz answer not understood (status 200)"},
        {"an error status", A::busy, MUSICBRAINZ_MALFORMED, "MusicBrainz answer not understood (status 503)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.answer);
        auto started = std::chrono::steady_clock::now();
        // The CDDB server has no match here, so the MusicBrainz failure is what the combined
        // result tells.
        EXPECT_EQ(lookup(), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "bounded in time";
        if (c.logged) EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_FALSE(exists("Local/freedbfile1"));
        mb_.reset();
    }
    // Nothing listens at the address.
    {
        PortLease nobody;
        write_config("FREEDB_PORT = " + std::to_string(cddb_->port()) + "\nMUSICBRAINZ_URL = http://127.0.0.1:" +
                     std::to_string(nobody.port()) + "\n");
        EXPECT_EQ(lookup(), MUSICBRAINZ_UNREACHABLE);
        EXPECT_NE(log().find("MusicBrainz not reached at http://127.0.0.1:"), std::string::npos);
    }
}

TEST_F(MusicBrainzLookup, OneRequestASecondAcrossLookups)
{
    serve();
    // No answer is on file for the disc, so each lookup gives 0 and the next one asks again. The
    // interval therefore has to hold from one lookup to the next, not just within one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lookup(), 0);
    auto asked = mb_->requests();
    ASSERT_EQ(asked.size(), 3u);
    // Measured at arrival, with 10 ms of slack below the full second.
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i].at - asked[i - 1].at, std::chrono::milliseconds(990)) << i;
}

TEST_F(MusicBrainzLookup, ADiscGoneBeforeItsLookupEndsIsNeverReported)
{
    serve(MusicBrainzServer::Answer::slow);
    identify_cd();
    ASSERT_GT(lookup_child(), 0);
    EXPECT_EQ(cd_info.ident_p3, 1000 + LOOKUP_RUNNING) << "what a client asking meanwhile is told";
    cancel_lookup();
    EXPECT_EQ(lookup_child(), 0);
    // Waits 300 ms, because a report from a lookup that survived the cancelling could arrive late.
    EXPECT_FALSE(wait_client(CD_WAITING, 300));
}

TEST(LookupResult, MatchesOfEitherSourceCountAndTheFirstFailureIsTold)
{
    // Matches add up, 2 and 1 giving 3, and a match hides a failure of the other source. With no
    // match the failure is returned, MusicBrainz's before CDDB's, and 0 only when neither failed.
    static const struct {
        int musicbrainz, cddb, result;
    } cases[] = {{2, 1, 3}, {0, 3, 3}, {2, -9, 2}, {MUSICBRAINZ_TIMEOUT, 1, 1}, {0, 0, 0},
                 {MUSICBRAINZ_TIMEOUT, 0, MUSICBRAINZ_TIMEOUT}, {0, -9, -9}, {MUSICBRAINZ_MALFORMED, -16, MUSICBRAINZ_MALFORMED}};
    for (const auto& c : cases)
        EXPECT_EQ(combined_result(c.musicbrainz, c.cddb), c.result) << c.musicbrainz << " " << c.cddb;
}

}  // namespace
}  // namespace mevra_test
