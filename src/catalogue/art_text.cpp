/*
 * Turns picture bytes into base64 text and back, and tells JPEG from PNG by the leading bytes. The
 * caller provides enough output room, since neither conversion takes its size.
 */
#include "catalogue/art_text.h"

#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

size_t base64_encode(const unsigned char* in, size_t n, char* out)
{
    // Room needed is 4 characters for each started group of 3 bytes, plus the NUL: 4 bytes take 9.
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        out[o++] = i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < n ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

long base64_decode(const char* in, size_t n, unsigned char* out)
{
    // Empty text passes and gives 0; on a later -1, out may already hold earlier groups.
    if (n % 4 != 0) return -1;
    long o = 0;
    for (size_t i = 0; i < n; i += 4) {
        bool last = i + 4 == n;
        int pad = 0;
        // Padding counts only in the last group; an '=' elsewhere fails in sextet.
        if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded places add zero bits: "TQ==" has pad 2 and yields the single byte 'M'.
            int s = k >= 4 - pad ? 0 : sextet(in[i + static_cast<size_t>(k)]);
            if (s < 0) return -1;
            v = v << 6 | static_cast<uint32_t>(s);
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(v);
    }
    return o;
}

const char* art_mime_type(const unsigned char* data, size_t n)
{
    static const unsigned char jpeg[] = {0xff, 0xd8, 0xff};
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Length is tested first, so memcmp never reads past short data.
    if (n >= sizeof jpeg && memcmp(data, jpeg, sizeof jpeg) == 0) return "image/jpeg";
    if (n >= sizeof png && memcmp(data, png, sizeof png) == 0) return "image/png";
    return nullptr;
}
