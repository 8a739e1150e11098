// Album art through the client library, against a real Master: a cover of
// more chunks than the library keeps in flight goes up and comes back
// byte for byte with its type; what is no cover is refused before it is
// sent; and the base64 both ends share reads what it writes and nothing else.
#include <gtest/gtest.h>

#include <cstring>

#include "client/art.h"
#include "harness/server_root.h"
#include "harness/tones.h"

using namespace mevra_test;

namespace {

std::vector<unsigned char> picture(size_t size, const std::string& magic)
{
    std::vector<unsigned char> v(magic.begin(), magic.end());
    for (size_t i = 0; v.size() < size; ++i) v.push_back(static_cast<unsigned char>(i * 31 + i / 97));
    return v;
}

TEST(AlbumArt, ACoverGoesUpAndComesBackWhole)
{
    ServerRoot server;
    server.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 2));
    ASSERT_TRUE(server.start()) << server.failure();
    Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port())) << c.error();
    AlbumArt art;
    EXPECT_EQ(read_art(c, 1, art), ArtRead::none);

    auto png = picture(13 * ART_CHUNK_BYTES + 17, "\x89PNG\r\n\x1a\n");
    ASSERT_EQ(write_art(c, 1, png).outcome, Ack::done);
    ASSERT_EQ(read_art(c, 1, art), ArtRead::found);
    EXPECT_EQ(art.mime_type, "image/png");
    EXPECT_TRUE(art.bytes == png);

    auto jpeg = picture(100, "\xff\xd8\xff\xe1");
    ASSERT_EQ(write_art(c, 1, jpeg).outcome, Ack::done);
    ASSERT_EQ(read_art(c, 1, art), ArtRead::found);
    EXPECT_EQ(art.mime_type, "image/jpeg");
    EXPECT_TRUE(art.bytes == jpeg);

    EXPECT_EQ(write_art(c, 2, jpeg).outcome, Ack::refused) << "no album 2";
    EXPECT_EQ(write_art(c, 1, picture(ART_MAX_BYTES + 1, "\xff\xd8\xff")).outcome, Ack::refused);
    EXPECT_EQ(write_art(c, 1, picture(50, "GIF89a")).outcome, Ack::refused);
    // The connection goes on: the refusals' answers were all taken.
    ASSERT_EQ(read_art(c, 1, art), ArtRead::found);
    EXPECT_TRUE(art.bytes == jpeg);

    ASSERT_EQ(write_art(c, 1, {}).outcome, Ack::done);
    EXPECT_EQ(read_art(c, 1, art), ArtRead::none);
    EXPECT_EQ(read_art(c, 9021, art), ArtRead::failed);
}

TEST(AlbumArt, Base64ReadsWhatItWritesAndNothingElse)
{
    static const struct {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        char out[16];
        size_t n = base64_encode(reinterpret_cast<const unsigned char*>(k.bytes), strlen(k.bytes), out);
        EXPECT_EQ(std::string(out, n), k.text);
        unsigned char back[16];
        long m = base64_decode(k.text, strlen(k.text), back);
        ASSERT_EQ(m, static_cast<long>(strlen(k.bytes)));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(m)), k.bytes);
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9", "=Zg="}) {
        unsigned char back[16];
        EXPECT_EQ(base64_decode(bad, strlen(bad), back), -1) << bad;
    }
}

}  // namespace
