// An album's cover art on the wire: the picture in base64 chunks that fit a
// message's text, and the two picture formats a cover may be.  The server
// and its clients share this file (the mevra_wire library).
#pragma once

#include <cstddef>
#include <cstdint>

// A cover is at most this big; a larger picture is refused whole.
constexpr size_t ART_MAX_BYTES = 4 * 1024 * 1024;
// Bytes of picture per chunk: their base64 (32000 characters) fits the text
// bound with room to spare.
constexpr size_t ART_CHUNK_BYTES = 24000;
constexpr size_t ART_CHUNK_TEXT = ART_CHUNK_BYTES / 3 * 4;
// The chunks a picture of bytes takes (0 for none).
constexpr int art_chunk_count(size_t bytes) { return static_cast<int>((bytes + ART_CHUNK_BYTES - 1) / ART_CHUNK_BYTES); }
constexpr int ART_MAX_CHUNKS = art_chunk_count(ART_MAX_BYTES);

// Writes the base64 of n bytes into out (4 * ((n + 2) / 3) characters and a
// NUL); returns the characters written.
size_t base64_encode(const unsigned char* in, size_t n, char* out);
// Decodes n characters of base64 into out, which holds at least n / 4 * 3
// bytes; returns the bytes written, or -1 when the text is not base64 (a
// length that is not a multiple of 4, a character outside the alphabet,
// padding anywhere but at the end).
long base64_decode(const char* in, size_t n, unsigned char* out);

// "image/jpeg" or "image/png" from a picture's first bytes, or nullptr for
// anything else: only these two are kept as covers.
const char* art_mime_type(const unsigned char* data, size_t n);
