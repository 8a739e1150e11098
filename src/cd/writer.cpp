/*
 * Writes an album to a blank disc in two processes. In the control process write_cd_request builds
 * a cdrdao TOC file, with silent WAV files for tracks that are not ripped, and passes its name
 * over cdw_sock to the supervisor, which runs write_cd. The supervisor's CDW_DONE comes back to
 * write_cd_done, which stores the new disc's id in the album, tells the client and ejects.
 * cd_info.writer_fd links these steps: it holds the waiting client and, while nonzero, turns
 * further requests away. writer_lost supplies the report when the supervisor ends without one.
 */
#include "cd/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/album.h"
#include "cd/cd_control.h"
#include "cd/cd_info.h"
#include "cd/disc_id.h"
#include "cd/drive.h"
#include "cd/ripper.h"
#include "server/children.h"
#include "server/config.h"
#include "server/log.h"
#include "server/send.h"
#include "server/startup.h"

namespace {

constexpr const char* toc_file = "Local/tocfile.toc";
constexpr size_t fill_block = 4096;
constexpr int output_line_max = 255;

int writing_album;  // album of the write under way, for a supervisor that dies

// Lowest byte first, as WAV files need: 44100 is 0xAC44 and becomes 44 AC 00 00 in four bytes.
void put_le(unsigned char* at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// p2 of 1 marks the refusal and p3 gives its reason: 1 for a drive in use, 2 to 4 for the album or
// the files that could not be made.
void refuse(Message& msg, int p3)
{
    msg.p2 = 1;
    msg.p3 = p3;
    send_msg(msg, DEST_ORIGIN);
}

// Local/Dummy_TT.wav: silence as long as the track.  False when it cannot be
// created (logged).
bool write_silent_file(const AlbumEntry& e, int t, char* name, size_t size)
{
    snprintf(name, size, "%s/Dummy_%2.2d.wav", "Local", t);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd < 0) {
        mevralog("Cannot open dummy WAV file %s - %s", name, strerror(errno));
        return false;
    }
    int64_t length = duration_seconds(e.duration) * WAV_BYTES_PER_SECOND + WAV_HEADER_BYTES;
    static const char zeros[fill_block] = {};
    int64_t at = WAV_HEADER_BYTES;
    while (at < length) {
        // The last block is cut to what remains: 176400 bytes take 43 blocks of 4096 and one of
        // 272. Zero bytes are silence in signed 16-bit samples.
        size_t n = length - at < static_cast<int64_t>(fill_block) ? length - at : fill_block;
        if (pwrite(fd, zeros, n, at) != static_cast<ssize_t>(n)) break;
        at += static_cast<int64_t>(n);
    }
    unsigned char header[WAV_HEADER_BYTES];
    silent_wav_header(header, length);
    if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        mevralog("Cannot write to dummy WAV file %s - %s", name, strerror(errno));
    fsync(fd);
    close(fd);
    return true;
}

// The TOC file of album a: one track per album track, its Media file when
// it is ripped, silence of its length when it is not.  0, or the refusal's p3.
int write_toc(int a)
{
    FILE* toc = fopen(toc_file, "we");
    if (!toc) {
        mevralog("Cannot open %s - %s", toc_file, strerror(errno));
        return 2;
    }
    if (fputs("CD_DA\n\n", toc) == EOF) {
        mevralog("Cannot write to TOC file %s - %s", toc_file, strerror(errno));
        fclose(toc);
        return 3;
    }
    const Album& al = album[a];
    for (int t = 1; t <= al.track_count && t < MAX_ENTRIES; ++t) {
        // Track 4 of album 123 is Media/0123_04.wav when ripped, else Local/Dummy_04.wav. The
        // silent file's name holds no album number, so the next album written reuses it and two
        // writes must not overlap.
        if (al.entries[t].online == 1) {
            fprintf(toc, "TRACK AUDIO\nAUDIOFILE \"%s/%4.4d_%2.2d.wav\" 0\n\n", "Media", a, t);
            continue;
        }
        char dummy[64];
        if (!write_silent_file(al.entries[t], t, dummy, sizeof dummy)) {
            fclose(toc);
            return 4;
        }
        fprintf(toc, "TRACK AUDIO\nAUDIOFILE \"%s/Dummy_%2.2d.wav\" 0\n\n", "Local", t);
    }
    // Later writes fail unseen until the buffer goes out.
    bool written = fflush(toc) == 0 && !ferror(toc);
    // Kept because fclose may change errno before it is logged.
    int err = errno;
    fclose(toc);
    if (!written) {
        mevralog("Cannot write to TOC file %s - %s", toc_file, strerror(err));
        return 3;
    }
    return 0;
}

// Runs program with its arguments and waits for it; with log_output its
// standard output and error are logged line by line.
void run_cdrdao(const char* program, const char* const* args, bool log_output)
{
    const char* argv[8];
    int n = 0;
    argv[n++] = program;
    // The limit of 7 leaves the last of the eight slots for the null pointer that execv needs, so
    // at most six arguments fit; the longest call here passes four.
    for (int i = 0; args[i] && n < 7; ++i) argv[n++] = args[i];
    argv[n] = nullptr;
    int out[2] = {-1, -1};
    // Without a pipe only the log of the output is lost; the program still runs.
    if (log_output && pipe(out) != 0) log_output = false;
    pid_t pid = fork_child();
    if (pid < 0) {
        if (log_output) {
            close(out[0]);
            close(out[1]);
        }
        return;
    }
    if (pid == 0) {
        if (log_output) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
        }
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    if (log_output) {
        // The parent's copy of the write end must go first, or fgets would never see the end of
        // the output. Reading to that end before waitpid also keeps the child from blocking on a
        // full pipe.
        close(out[1]);
        if (FILE* f = fdopen(out[0], "r")) {
            char line[output_line_max + 1];
            // A line longer than output_line_max is logged in pieces.
            while (fgets(line, sizeof line, f)) {
                line[strcspn(line, "\n")] = '\0';
                mevralog("%s", line);
            }
            fclose(f);
        } else {
            close(out[0]);
        }
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// length is that of the whole file, header included. The RIFF size leaves out the first 8 bytes
// and the data size the 44 of the header: a length of 176444 gives 176436 and 176400, one second
// of 16-bit stereo at 44100 Hz. The caller's buffer must hold all 44 bytes.
void silent_wav_header(unsigned char* out, int64_t length)
{
    memcpy(out, "RIFF", 4);
    put_le(out + 4, static_cast<uint32_t>(length - 8), 4);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_le(out + 16, 16, 4);
    put_le(out + 20, 1, 2);
    put_le(out + 22, 2, 2);
    put_le(out + 24, 44100, 4);
    put_le(out + 28, 176400, 4);
    put_le(out + 32, 4, 2);
    put_le(out + 34, 16, 2);
    memcpy(out + 36, "data", 4);
    put_le(out + 40, static_cast<uint32_t>(length - WAV_HEADER_BYTES), 4);
}

bool write_cd_request(Message& msg)
{
    int64_t a = msg.p2;
    if (cd_info.writer_fd != 0) {
        mevralog("CD drive is in use (%d)", cd_info.writer_fd);
        refuse(msg, 1);
        return false;
    }
    if (!valid_album(a)) {  // no album, so no TOC file for it
        refuse(msg, 2);
        return false;
    }
    // The client is remembered here because msg.origin is overwritten for the hand-over below;
    // write_cd_done sends the result to it.
    cd_info.writer_fd = static_cast<int32_t>(msg.origin);
    if (int failure = write_toc(static_cast<int>(a))) {
        refuse(msg, failure);
        return false;
    }
    msg.p3 = 0;
    send_msg(msg, DEST_ORIGIN);
    writing_album = static_cast<int>(a);
    // The same message now serves as the request. take_write_request reads it at the other end of
    // the pair, with the album in p2 and the TOC file's name as its text.
    msg.origin = cdw_sock[1];
    msg.p2 = a;
    msg.p3 = 0;
    set_text(msg, toc_file);
    send_msg(msg, cdw_sock[1]);
    return true;
}

void write_cd_done(Message& msg)
{
    msg.origin = cd_info.writer_fd;
    cd_info.writer_fd = 0;
    // Only p3 of 0 brings a real id. Storing it lets check_retrieves match the backup to this
    // album when it lies in the drive. The drive's own album is left out, as it merely describes
    // the disc last read.
    if (msg.p3 == 0 && valid_album(msg.p2) && msg.p2 != DRIVE_ALBUM) {
        disc_id(album[msg.p2]) = strtoll(msg.text, nullptr, 16);
        write_album(static_cast<int>(msg.p2));
    }
    if (msg.origin != 0) send_msg(msg, DEST_ORIGIN);
    eject_cd();
}

void writer_lost()
{
    // Requests it never read would be taken up by the next supervisor
    // long after their client was told.
    char discard[4096];
    // MSG_DONTWAIT ends the loop once the socket is empty. Call this only after the supervisor has
    // ended, since it reads from the same end.
    while (recv(cdw_sock[0], discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    if (cd_info.writer_fd == 0) return;
    mevralog("CD writer of album %04d ended without its report", writing_album);
    static Message lost;
    clear_message(lost, CDW_DONE);
    lost.p2 = writing_album;
    // Any nonzero p3 keeps write_cd_done from storing an id, while the client is still answered
    // and the drive freed.
    lost.p3 = 4;
    snprintf(lost.text, sizeof lost.text, "%8.8lX\n", static_cast<unsigned long>(NO_DISC_ID));
    write_cd_done(lost);
}

// 0 means that the write was attempted, not that it succeeded: the results of the cdrdao runs are
// not looked at. The supervisor judges by the disc it finds afterwards, and reports p3 of 4 when
// there is none it can read.
int write_cd(int album_no, const char* toc_name)
{
    if (para_pid != 0) return 2;
    if (drive_disc_status(cd_drive) != DISC_NO_INFO) return 3;
    if (!drive_lock_door(cd_drive, true))
        mevralog("CD writer process failed to lock CD drive door - %s", strerror(errno));
    const char* program = cfg_or("CDRDAO", default_cdrdao);
    static const char* const unlock[] = {"unlock", "--reload", nullptr};
    run_cdrdao(program, unlock, false);
    mevralog("Starting to write CD backup of album %4.4ld", static_cast<long>(album_no));
    const char* const write[] = {"write", "-n", "-v0", toc_name, nullptr};
    // Blocks until the write is over, and the supervisor neither polls the drive nor checks its
    // parent in that time.
    run_cdrdao(program, write, true);
    run_cdrdao(program, unlock, false);
    mevralog("Finished writing  CD backup of album %4.4ld", static_cast<long>(album_no));
    return 0;
}
