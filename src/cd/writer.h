// CD backup writing: an album written to a blank CD-R as an audio disc.  The
// control process prepares the table of contents for cdrdao (with silent
// files for the tracks not ripped) and hands the job to the CD supervisor,
// which runs cdrdao; the written disc's id becomes the album's, so that the
// copy is recognised as the album.
#pragma once

#include <cstdint>

#include "server/message.h"

constexpr int WAV_HEADER_BYTES = 44;
constexpr int64_t WAV_BYTES_PER_SECOND = 176400;

// WRITE_CD from a client; false when the request was refused, which ends
// the handler without the DJ's common end.
bool write_cd_request(Message& msg);

// CDW_DONE from the supervisor: the client is told, the album takes the
// written disc's id, the disc is ejected.
void write_cd_done(Message& msg);

// The supervisor has ended: a write it had under way is reported to its
// client as done without a readable disc, and requests it never read are
// dropped.
void writer_lost();

// In the supervisor: writes album album_no from the TOC file with cdrdao.
// 0 when cdrdao was run, 2 while a rip runs here, 3 without a blank disc.
int write_cd(int album_no, const char* toc_name);

// The 44-byte header of a silent WAV file of length bytes in all.
void silent_wav_header(unsigned char* out, int64_t length);
