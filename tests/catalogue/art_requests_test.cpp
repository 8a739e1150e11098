// The album art requests over the wire, against the real server: a cover
// sent in chunks is kept whole as Data/Art/AAAA and announced, read back
// chunk by chunk, removed, and deleted with its album; every malformed or
// unfitting upload is refused and leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/art_text.h"
#include "catalogue_fixture.h"
#include "harness/server_root.h"
#include "server/message.h"

using mevra_test::album_text;
using mevra_test::Client;
using mevra_test::ServerRoot;

namespace {

std::string base64(const std::string& bytes)
{
    // Base64 needs four characters for each three bytes begun; the 8 spare ones cover the last
    // partial group. 100 bytes give 33 * 4 + 8 = 140, where 136 are used, and the resize cuts the
    // rest.
    std::string out(bytes.size() / 3 * 4 + 8, '\0');
    out.resize(base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data()));
    return out;
}

// Only the first bytes are those of a real JPEG or PNG; the rest is filler.
std::string picture(size_t size, const std::string& magic = "\xff\xd8\xff\xe0")
{
    std::string s = magic;
    // i * 7 alone would repeat every 256 bytes; i / 251 shifts it as it goes, so chunks swapped or
    // stored twice would show in a comparison.
    for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>(i * 7 + i / 251);
    return s;
}

// Sends bytes as album's art in chunks (total announced chunks, or the
// right count when -1) and returns the last answer's p2.
int64_t send_art(Client& c, int64_t album, const std::string& bytes, int64_t total = -1)
{
    int64_t chunks = total >= 0 ? total : art_chunk_count(bytes.size());
    int64_t last = -1;
    // The loop follows the bytes and not the announced total, so a wrong total can be sent with a
    // real picture. Empty bytes send nothing and give -1.
    for (int64_t k = 0; k * ART_CHUNK_BYTES < bytes.size(); ++k) {
        std::string part = bytes.substr(static_cast<size_t>(k) * ART_CHUNK_BYTES, ART_CHUNK_BYTES);
        // p1 is the number of chunks, p2 the album and p3 the chunk's index from 0.
        if (!c.send(ART_WRITE, chunks, album, k, base64(part))) return -1;
        auto r = c.wait_for(ART_WRITE);
        if (!r) return -1;
        last = r->p2;
        // p2 is 1 for a chunk that was accepted, whichever album it is for. The first refusal ends
        // the upload, and its p2 is what the caller gets.
        if (last != 1) break;
    }
    return last;
}

// Each test gets a server of its own whose catalogue holds albums 1 and 2 only, so 3 stands for an
// album that does not exist. When the ASSERT in SetUp fails, GoogleTest does not run the test's
// body.
class ArtRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.write_file("Data/cd0001", album_text(2));
        server.write_file("Data/cd0002", album_text(1));
        ASSERT_TRUE(server.start()) << server.failure();
    }
    ServerRoot server;
};

TEST_F(ArtRequests, ACoverSentInChunksIsKeptAnnouncedAndReadBack)
{
    Client c = server.client(), other = server.client();
    const std::string cover = picture(2 * ART_CHUNK_BYTES + 100, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(send_art(c, 1, cover), 1);
    EXPECT_EQ(server.read_file("Data/Art/0001"), cover);
    auto news = other.wait_for(ART_WRITTEN);
    ASSERT_TRUE(news);
    EXPECT_EQ(news->p2, 1);
    EXPECT_EQ(news->p3, 1);

    std::string back;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(c.send(ART_READ, 0, 1, k));
        auto r = c.wait_for(ART_READ);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p1, 3);
        EXPECT_EQ(r->p2, 1);
        EXPECT_EQ(r->p3, k);
        // Decoded bytes are fewer than the characters they came from, so a buffer as long as the
        // text is enough; n then says how many of them count.
        std::string bytes(r->text.size(), '\0');
        long n = base64_decode(r->text.data(), r->text.size(), reinterpret_cast<unsigned char*>(bytes.data()));
        ASSERT_GT(n, 0);
        back += bytes.substr(0, static_cast<size_t>(n));
    }
    EXPECT_EQ(back, cover);

    // Two codes are told apart: 0xfffe for a number that could have art but has none, 0xffff for a
    // chunk or an album number that is out of range.
    static const struct {
        int64_t album, chunk, p2;
    } absent[] = {
        {1, 3, 0xffff},     // past the last chunk
        {2, 0, 0xfffe},     // an album without art
        {3000, 0, 0xfffe},  // a free number
        {0, 0, 0xffff}, {9021, 0, 0xffff}, {0xffff, 0, 0xffff},  // no catalogue number
    };
    for (const auto& k : absent) {
        SCOPED_TRACE(k.album);
        ASSERT_TRUE(c.send(ART_READ, 0, k.album, k.chunk));
        auto r = c.wait_for(ART_READ);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, k.p2);
        EXPECT_EQ(r->p1, 0);
        EXPECT_EQ(r->p3, 0);
        EXPECT_EQ(r->text, "");
    }

    // No chunks at all removes the art, and every client hears so.
    ASSERT_TRUE(c.send(ART_WRITE, 0, 1, 0));
    auto removed = c.wait_for(ART_WRITE);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->p2, 1);
    EXPECT_FALSE(server.exists("Data/Art/0001"));
    // This must be the next ART_WRITTEN the other client gets, so the three chunks of the upload
    // were announced once, not one by one. p3 is 1 when there is art and 0 when it is gone.
    news = other.wait_for(ART_WRITTEN);
    ASSERT_TRUE(news);
    EXPECT_EQ(news->p3, 0);
}

TEST_F(ArtRequests, RefusesWhatIsNoCoverOfACatalogueAlbumAndKeepsNothing)
{
    Client c = server.client();
    const std::string jpeg = picture(1000);
    const std::string at_bound = picture(ART_MAX_BYTES);
    const std::string past_bound = picture(ART_MAX_BYTES + 1);
    static const struct {
        const char* what;
        int64_t album;
        std::string bytes;
        int64_t total;  // -1: the right count
    } cases[] = {
        {"an album not in the catalogue", 3, jpeg, -1},
        {"the drive's album", 0, jpeg, -1},
        {"a number outside the table", 9021, jpeg, -1},
        {"neither JPEG nor PNG", 1, "GIF89a and the rest of a picture", -1},
        {"more chunks announced than a cover may have", 1, jpeg, ART_MAX_CHUNKS + 1},
        {"a byte past the bound", 1, past_bound, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(send_art(c, k.album, k.bytes, k.total), 0xffff);
        EXPECT_FALSE(server.exists("Data/Art/0001"));
        EXPECT_FALSE(server.exists("Data/Art/0003"));
    }
    // Out of order, short in the middle, and not base64.
    static const struct {
        const char* what;
        int64_t total, chunk;
        std::string text;
    } chunks[] = {
        {"a chunk before the first", 2, 1, base64(jpeg)},
        {"a short chunk that is not the last", 2, 0, base64(jpeg)},
        {"text that is not base64", 1, 0, "/9j/4A@@"},
        {"base64 with padding inside", 1, 0, "/9j=4AAA"},
        {"an empty chunk", 1, 0, ""},
    };
    // These go out directly, as send_art starts at chunk 0 and encodes each part correctly.
    for (const auto& k : chunks) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.send(ART_WRITE, k.total, 1, k.chunk, k.text));
        auto r = c.wait_for(ART_WRITE);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->p2, 0xffff);
        EXPECT_EQ(r->p3, 0);
    }
    // After a refusal the rest of that picture is refused too.
    const std::string two = picture(ART_CHUNK_BYTES + 10);
    // The first chunk is accepted, so a picture is under way on this connection when the chunk for
    // album 2 arrives. That one is refused and ends the upload, so chunk 1 for album 1, right in
    // itself, is refused as well.
    ASSERT_TRUE(c.send(ART_WRITE, 2, 1, 0, base64(two.substr(0, ART_CHUNK_BYTES))));
    ASSERT_EQ(c.wait_for(ART_WRITE)->p2, 1);
    ASSERT_TRUE(c.send(ART_WRITE, 2, 2, 1, base64(two.substr(ART_CHUNK_BYTES))));
    EXPECT_EQ(c.wait_for(ART_WRITE)->p2, 0xffff) << "a chunk of another album";
    ASSERT_TRUE(c.send(ART_WRITE, 2, 1, 1, base64(two.substr(ART_CHUNK_BYTES))));
    EXPECT_EQ(c.wait_for(ART_WRITE)->p2, 0xffff) << "the picture was dropped";
    EXPECT_FALSE(server.exists("Data/Art/0001"));

    // The largest cover there may be is kept.
    EXPECT_EQ(send_art(c, 1, at_bound), 1);
    EXPECT_EQ(server.read_file("Data/Art/0001").size(), ART_MAX_BYTES);
}

// An upload's state belongs to its connection. The two uploads are interleaved, a with album 1 and
// b with album 2, and each file must hold only its sender's bytes.
TEST_F(ArtRequests, ChunksOfTwoConnectionsStayApart)
{
    Client a = server.client(), b = server.client();
    const std::string first = picture(ART_CHUNK_BYTES + 5), second = picture(ART_CHUNK_BYTES + 9, "\x89PNG\r\n\x1a\n");
    ASSERT_TRUE(a.send(ART_WRITE, 2, 1, 0, base64(first.substr(0, ART_CHUNK_BYTES))));
    ASSERT_EQ(a.wait_for(ART_WRITE)->p2, 1);
    // b's last chunk does not finish a's picture.
    ASSERT_TRUE(b.send(ART_WRITE, 2, 1, 1, base64(second.substr(ART_CHUNK_BYTES))));
    EXPECT_EQ(b.wait_for(ART_WRITE)->p2, 0xffff);
    // Chunk 0 opens a new upload even though b has just been refused.
    ASSERT_TRUE(b.send(ART_WRITE, 2, 2, 0, base64(second.substr(0, ART_CHUNK_BYTES))));
    ASSERT_EQ(b.wait_for(ART_WRITE)->p2, 1);
    ASSERT_TRUE(a.send(ART_WRITE, 2, 1, 1, base64(first.substr(ART_CHUNK_BYTES))));
    ASSERT_EQ(a.wait_for(ART_WRITE)->p2, 1);
    ASSERT_TRUE(b.send(ART_WRITE, 2, 2, 1, base64(second.substr(ART_CHUNK_BYTES))));
    ASSERT_EQ(b.wait_for(ART_WRITE)->p2, 1);
    EXPECT_EQ(server.read_file("Data/Art/0001"), first);
    EXPECT_EQ(server.read_file("Data/Art/0002"), second);
}

TEST_F(ArtRequests, AnAlbumsCoverGoesWithIt)
{
    Client c = server.client();
    ASSERT_EQ(send_art(c, 1, picture(500)), 1);
    ASSERT_EQ(send_art(c, 2, picture(600)), 1);
    ASSERT_TRUE(c.send(ALBUM_DELETE, 0, 1, 0));
    // Announced once its files are gone.
    ASSERT_TRUE(c.wait_for(ALBUM_DELETED));
    EXPECT_FALSE(server.exists("Data/Art/0001"));
    EXPECT_TRUE(server.exists("Data/Art/0002"));
    ASSERT_TRUE(c.send(ART_READ, 0, 1, 0));
    auto r = c.wait_for(ART_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p2, 0xfffe);
}

// A Local shares the Master's Data, so it serves the Master's covers, and
// its own clients hear of a change the Master announces.
TEST(ArtOnALocal, ServesTheMastersCoversAndPassesTheNewsOn)
{
    // The Local needs the Master's port in its settings, so the Master is started before they are
    // made. The directories are shared before the Local starts, too.
    ServerRoot master, local("Local");
    master.set("MASTER_SERVER", "127.0.0.2");
    master.write_file("Data/cd0005", album_text(2));
    ASSERT_TRUE(master.start()) << master.failure();
    local.set("MASTER_SERVER", "127.0.0.2");
    local.set("MASTER_PORT", std::to_string(master.port()));
    local.set("MASTER_ROOT", master.root());
    local.share_directories_with(master);
    ASSERT_TRUE(local.start()) << local.failure();
    ASSERT_TRUE(local.wait_for_log("Started Local Mevra Server V5.00"));
    // Connected before the upload, so that the announcement finds this client listening.
    Client on_local;
    ASSERT_TRUE(on_local.connect(local.port(), local.host()));
    ASSERT_GE(on_local.greet(), 0);

    Client on_master;
    ASSERT_TRUE(on_master.connect(master.port(), "127.0.0.2"));
    ASSERT_GE(on_master.greet(), 0);
    // 3000 bytes fit one chunk, so p1 is 1 and the one answer holds the base64 of the whole cover.
    const std::string cover = picture(3000);
    ASSERT_EQ(send_art(on_master, 5, cover), 1);
    auto news = on_local.wait_for(ART_WRITTEN);
    ASSERT_TRUE(news) << "the Local passes its Master's announcement on";
    EXPECT_EQ(news->p2, 5);
    EXPECT_EQ(news->p3, 1);
    ASSERT_TRUE(on_local.send(ART_READ, 0, 5, 0));
    auto r = on_local.wait_for(ART_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->p1, 1);
    EXPECT_EQ(r->text, base64(cover));

    // A client cannot make a server announce a change.
    Client other_on_local;
    ASSERT_TRUE(other_on_local.connect(local.port(), local.host()));
    ASSERT_GE(other_on_local.greet(), 0);
    ASSERT_TRUE(other_on_local.send(ART_WRITTEN, 0, 5, 0));
    ASSERT_TRUE(other_on_local.send(GETTIME, 0, 0, 0));
    // Messages of one connection are handled in order, so this answer shows that the ART_WRITTEN
    // sent before it has been dealt with. Only then does on_local ask the time, and an
    // announcement would have been queued ahead of the answer it reads.
    ASSERT_TRUE(other_on_local.wait_for(GETTIME));
    ASSERT_TRUE(on_local.send(GETTIME, 0, 0, 0));
    auto next = on_local.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, static_cast<uint64_t>(GETTIME)) << "no ART_WRITTEN came first";
}

}  // namespace
