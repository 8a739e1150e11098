// What the gateway refuses: bad requests never reach the server, no file
// outside the page folder is ever served, and no client takes its memory
// with a large body or holds one of its workers by sending slowly.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness/proc_files.h"
#include "server/message.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

// Runs the mevra-web binary against real sockets and checks what comes back: status codes, closed
// connections, resident memory and the messages that get through to the server behind it. Where a
// server is needed, a FakeServer is built first, because the WebGateway takes its port, and its
// record of received messages shows what was let through. Ordinary requests go through the
// fixture's calls, while post_body and RawConnection write the bytes themselves, for bodies too
// large to hold at once and for requests left unfinished. The catalogue below holds album 1 with
// two tracks, so well-formed requests for album 2 or track 3 must come back as 404.
const char* const one_album =
    "Artist\nAlbum\n00:40 - 00000000 0 00000000 0\n"
    "Artist\nFirst\n00:20 - 00000000 1 00000000 0\n"
    "Artist\nSecond\n00:20 - 00000000 1 00000000 0\n";

// The first message after index from that is not the gateway's own asking
// for the mode and the selection (it does so now and then).
uint64_t next_request(FakeServer& server, size_t from)
{
    // received() returns its vector by value, so the scan runs over a snapshot while the server
    // goes on recording. Nothing here waits: a message arriving later is missed, so call this once
    // the answer to the request is in.
    auto got = server.received();
    for (size_t i = from; i < got.size(); ++i)
        if (got[i].code != GET_MODE && got[i].code != GET_PLIST) return got[i].code;
    // Zero means that nothing but the gateway's own questions came after from.
    return 0;
}

TEST(WebSafety, BadRequestsAreAnswered400AndNothingReachesTheServer)
{
    FakeServer server;
    // The album has to be set before the gateway starts, since the gateway asks for the albums
    // when it connects.
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    // The AUDIO registration is recorded like any other message. Waiting for it keeps it before
    // mark; if it came later, next_request would return it instead of GO.
    ASSERT_TRUE(server.wait_audio_client());
    size_t mark = server.received().size();

    // 400 stands for a body that is malformed or out of range, 415 for the wrong content type, and
    // 404 for a valid number that names nothing in one_album. 18446744073709551615 is the largest
    // unsigned 64-bit value and would turn into -1 if it were narrowed to a signed one.
    static const struct { const char* path; const char* body; const char* type; int status; } cases[] = {
        {"/api/queue/add", "{\"album\": 1, \"track\": ", "application/json", 400},   // cut short
        {"/api/queue/add", "[1, 2]", "application/json", 400},                      // not an object
        {"/api/queue/add", "{\"album\": \"1\", \"track\": 1}", "application/json", 400},  // a string
        {"/api/queue/add", "{\"album\": 1.5, \"track\": 1}", "application/json", 400},    // a fraction
        {"/api/queue/add", "{\"album\": 1, \"track\": 100}", "application/json", 400},    // past 99
        {"/api/queue/add", "{\"album\": -1}", "application/json", 400},
        {"/api/queue/add", "{\"album\": 65535}", "application/json", 400},          // a special value
        {"/api/queue/add", "{\"album\": 18446744073709551615}", "application/json", 400},
        {"/api/queue/add", "{\"album\": 3001}", "application/json", 400},           // between the ranges
        {"/api/queue/add", "{\"album\": true}", "application/json", 400},
        {"/api/queue/add", "{\"track\": 1}", "application/json", 400},              // missing
        {"/api/queue/add", "{\"album\": 1, \"track\": 1}", "text/plain", 415},      // a form from elsewhere
        {"/api/queue/add", "{\"album\": 2}", "application/json", 404},              // not in the catalogue
        {"/api/queue/add", "{\"album\": 1, \"track\": 3}", "application/json", 404},
        {"/api/queue/up", "{\"album\": 1}", "application/json", 400},
        {"/api/mark", "{\"album\": 1, \"track\": 1, \"mark\": \"gold\"}", "application/json", 400},
        {"/api/mode", "{\"mode\": \"Loud\"}", "application/json", 400},
        {"/api/mode", "{\"mode\": 9}", "application/json", 400},
        {"/api/playlists/save", "{\"name\": \"../current.lst\"}", "application/json", 400},
        {"/api/playlists/save", "{\"name\": \"current.lst\"}", "application/json", 400},
        {"/api/playlists/save", "{\"name\": \".hidden\"}", "application/json", 400},
        {"/api/playlists/save", "{\"name\": \"two\\nlines\"}", "application/json", 400},
        {"/api/playlists/save", "{\"name\": \"\"}", "application/json", 400},
        {"/api/playlists/delete", "{\"name\": 7}", "application/json", 400},
        {"/api/link", "{\"album\": 1, \"track\": 1, \"head_album\": 1, \"head_track\": 0}", "application/json", 400},
        {"/api/cd/identify", "{\"album\": 5000}", "application/json", 400},
        {"/api/go", "not json", "application/json", 400},
    };
    // http_request is used directly because post() takes a json value, which cannot express a body
    // cut short or another content type.
    for (const auto& c : cases) {
        HttpResult r = http_request(web.port(), "POST", c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        // data() is null when the answer is not JSON, and value() throws on anything but an
        // object, so a plain-text error fails the test as well.
        EXPECT_FALSE(r.data().value("error", "").empty()) << c.path << " " << c.body;
    }
    // The same rules for numbers and names in paths and queries; 99999999999 does not fit in 32
    // bits.
    static const struct { const char* path; int status; } gets[] = {
        {"/api/albums/1x", 400}, {"/api/albums/-1", 400}, {"/api/albums/99999999999", 400},
        {"/api/albums?limit=0", 400}, {"/api/history?limit=abc", 400},
        {"/api/links?album=1&track=x", 400}, {"/api/playlists/.hidden", 400},
        {"/api/playlists/current.lst", 400},
    };
    for (const auto& g : gets) EXPECT_EQ(web.get(g.path).status, g.status) << g.path;

    // The first thing the server hears after all that is the good request.
    EXPECT_EQ(web.post("/api/go").status, 200);
    // The search starts at mark, so a request let through by any case above would be found first
    // and differ from GO.
    EXPECT_EQ(next_request(server, mark), static_cast<uint64_t>(GO));
}

// How post_body announces the body. With none there is no header for it, so the size must be 0.
// With gzip_chunked only the header names gzip; the chunks carry plain JSON.
enum class Framing { none, length, chunked, gzip_chunked };

// closed is set only while the answer is being read, so an exchange that runs out of patience
// leaves it false. Status 0 with closed true therefore means the connection ended without a
// readable answer.
struct Exchange {
    int status = 0;          // of the answer; 0 when none came
    bool closed = false;     // the gateway closed or reset the connection
    bool sent_all = false;   // the whole request went out
};

// The body's bytes from at on: a JSON object padded with spaces.
std::string body_piece(uint64_t at, size_t n)
{
    // The object is 12 bytes long and JSON allows trailing spaces, so a body of any size from 12
    // up still parses and asks for album 2.
    static const std::string object = "{\"album\": 2}";
    std::string piece(n, ' ');
    // Copies only the part of the object that falls inside this piece: at 0 with n 20 gives the 12
    // bytes and 8 spaces, while a piece starting at 4096 is all spaces.
    for (uint64_t i = at; i < object.size() && i < at + n; ++i) piece[i - at] = object[i];
    return piece;
}

// POSTs a body of size bytes to path, framed as asked, holding one piece of
// it at a time; stops sending once the gateway answers or closes, and reads
// its answer to the end.
Exchange post_body(int port, const std::string& path, Framing framing, uint64_t size)
{
    constexpr size_t chunk = 4096, piece = 65536;
    constexpr int patience_ms = 30000;   // for a gateway that neither reads nor answers
    // Connection: close makes the gateway end the connection after its answer, so the reading loop
    // below finishes at once instead of waiting out patience_ms.
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\n";
    switch (framing) {
    case Framing::none: break;
    case Framing::length: head += "Content-Length: " + std::to_string(size) + "\r\n"; break;
    case Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Framing::gzip_chunked: head += "Transfer-Encoding: gzip, chunked\r\n"; break;
    }
    bool chunked = framing == Framing::chunked || framing == Framing::gzip_chunked;
    Exchange ex;
    RawConnection c(port);
    if (c.fd() < 0) return ex;
    std::string pending = head + "\r\n";
    size_t sent = 0;
    uint64_t made = 0;
    // Only a chunked body needs a closing chunk; for the other framings it counts as already made.
    bool last_made = !chunked;
    for (;;) {
        // The pending bytes, at first the headers, are all out, so the next piece is made only now
        // and memory use here stays at one piece.
        if (sent == pending.size()) {
            sent = 0;
            if (made < size) {
                // A chunked body of 65537 bytes goes out as 16 chunks of 4096 and one of a single
                // byte; with a length it is one full piece and one byte.
                size_t n = static_cast<size_t>(std::min<uint64_t>(chunked ? chunk : piece, size - made));
                char size_line[32];
                snprintf(size_line, sizeof size_line, "%zx\r\n", n);
                // Chunk sizes are written in hexadecimal, so 4096 bytes are announced as 1000 and
                // 20 bytes as 14.
                pending = chunked ? size_line + body_piece(made, n) + "\r\n" : body_piece(made, n);
                made += n;
            } else if (!last_made) {
                // A chunk of size zero ends a chunked body; without it the gateway would go on
                // waiting for more.
                pending = "0\r\n\r\n";
                last_made = true;
            } else {
                // Everything has been handed to the kernel, which does not mean that the gateway
                // has read it.
                ex.sent_all = true;
                break;
            }
        }
        pollfd p{c.fd(), POLLIN | POLLOUT, 0};
        if (poll(&p, 1, patience_ms) <= 0) return ex;
        // Looked at before sending, so an early refusal stops the body at once and sent_all stays
        // false.
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;   // answered or closed
        // MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE.
        // MSG_DONTWAIT takes what fits instead of blocking, so the next poll can notice an answer.
        ssize_t n = send(c.fd(), pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The peer is gone, but an answer it sent beforehand may still be readable, so this goes
        // on to the reading loop.
        if (n < 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, patience_ms) <= 0) break;
        ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result a reset; both count as closed.
        if (n <= 0) {
            ex.closed = true;
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    // The prefix is 9 characters long, so the number starts at offset 9 and atoi stops at the
    // space after it.
    if (answer.rfind("HTTP/1.1 ", 0) == 0) ex.status = atoi(answer.c_str() + 9);
    return ex;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field)
{
    std::string status = proc_file(pid, "status");
    // The leading newline ties the match to the start of a line, so a field whose name merely ends
    // the same way is not taken.
    size_t at = status.find("\n" + field + ":");
    // The 2 skips the newline and the colon; atol then passes over the blanks and stops before the
    // unit. A missing field gives -1.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 2);
}

TEST(WebSafety, BodiesPastTheLimitAreRefusedBeforeTheyAreRead)
{
    FakeServer server;
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();

    // That is 65536 and 104857600 bytes.
    constexpr uint64_t limit = 64 * 1024, huge = 100ull << 20;
    // 404 says the body was read whole and asked for album 2.
    static const struct { const char* name; const char* path; Framing framing; uint64_t size; int status; } cases[] = {
        {"a length at the limit", "/api/queue/add", Framing::length, limit, 404},
        {"a length one past the limit", "/api/queue/add", Framing::length, limit + 1, 413},
        {"a length of 100 MB", "/api/queue/add", Framing::length, huge, 413},
        {"a small chunked body", "/api/queue/add", Framing::chunked, 20, 404},
        {"a chunked body at the limit", "/api/queue/add", Framing::chunked, limit, 404},
        {"a chunked body one past the limit", "/api/queue/add", Framing::chunked, limit + 1, 413},
        {"a chunked body of 100 MB", "/api/queue/add", Framing::chunked, huge, 413},
        {"a transfer coding it cannot undo", "/api/queue/add", Framing::gzip_chunked, 20, 501},
        {"neither a length nor chunks: no body", "/api/go", Framing::none, 0, 200},
    };
    for (const auto& c : cases) {
        // The peak is measured from the resident size before the request.
        std::ofstream("/proc/" + std::to_string(web.pid()) + "/clear_refs") << "5";
        // Writing 5 to clear_refs sets VmHWM back to the current resident size, so each case sees
        // its own peak and not that of an earlier one. The temporary stream is flushed and closed
        // at the end of its statement, before this reading.
        long before = status_kib(web.pid(), "VmRSS");
        Exchange ex = post_body(web.port(), c.path, c.framing, c.size);
        long peak = status_kib(web.pid(), "VmHWM");
        if (c.size == huge) {
            // Refused while it is still being sent: the answer may be lost
            // when the gateway resets the connection.
            EXPECT_TRUE(ex.status == c.status || (ex.status == 0 && ex.closed)) << c.name << ": " << ex.status;
            // Had all 100 MB gone out, the gateway would have kept reading long past its limit.
            EXPECT_FALSE(ex.sent_all) << c.name;
        } else {
            EXPECT_EQ(ex.status, c.status) << c.name;
        }
        // 16 MiB leaves room for ordinary growth while a request is handled, yet is far below the
        // 100 MiB that holding the largest body would add.
        EXPECT_LT(peak - before, 16 * 1024) << c.name << ": " << before << " KiB, then at the peak " << peak;
    }
    EXPECT_EQ(web.get("/api/state").status, 200);
}

TEST(WebSafety, SlowClientsAreCutOffWhileOthersAreServed)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();

    // Each sends start and then, every quarter of a second, trickle.
    static const struct { const char* name; const char* start; const char* trickle; } cases[] = {
        {"nothing at all", "", ""},
        {"half a request line, then nothing", "GET /api/sta", ""},
        {"half a header, then nothing", "GET /api/state HTTP/1.1\r\nHost: 127.", ""},
        {"a header a byte at a time", "GET /api/state HTTP/1.1\r\nX-Slow: ", "a"},
        {"header after header", "GET /api/state HTTP/1.1\r\n", "X-Slow: a\r\n"},
        {"half a body, then nothing",
         "POST /api/go HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{", ""},
        {"a body a byte at a time",
         "POST /api/go HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n", " "},
        {"a chunked body a chunk at a time",
         "POST /api/go HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1\r\n \r\n"},
        {"nothing after an answer", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ""},
    };
    constexpr size_t n = std::size(cases);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (const auto& c : cases) {
        // Connections are added in the order of cases, so slow[i] belongs to cases[i] throughout.
        // The pointers are needed because a RawConnection cannot be copied.
        slow.push_back(std::make_unique<RawConnection>(web.port()));
        ASSERT_TRUE(slow.back()->send(c.start)) << c.name;
    }

    // While they are held, others are served.
    EXPECT_EQ(web.get("/api/state").status, 200);
    // All nine slow connections have been opened by now; if they took up every worker, these
    // requests would go unanswered and show status 0.
    EXPECT_EQ(web.post("/api/go").status, 200);

    // Each is cut off in the end: the gateway closes it, perhaps after an
    // answer.  Without a bound that would not come in any time.
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(90);
    // At four sends a second, 90 seconds bring about 360 bytes of the 60000-byte body, and the
    // chunked body never gets its closing chunk. So no trickled request can end by being
    // completed; a close has to come from the gateway's own bound.
    const auto pace = std::chrono::milliseconds(250);
    auto next_trickle = Clock::now() + pace;
    bool open[n];
    std::fill(open, open + n, true);
    while (std::find(open, open + n, true) != open + n && Clock::now() < give_up) {
        std::vector<pollfd> fds;
        // Maps a place in fds back to its case, since closed connections are left out: once case 1
        // is closed, fds[1] is case 2.
        std::vector<size_t> which;
        for (size_t i = 0; i < n; ++i)
            if (open[i]) {
                fds.push_back({slow[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_trickle - Clock::now());
        // A negative timeout would make poll wait without end, so a trickle already overdue is
        // clamped to 0.
        poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            char buf[4096];
            // Bytes of an answer are read and dropped and leave the connection open; only an end
            // or an error counts as cut off. The last case thus has to be closed after its answer.
            if (recv(fds[k].fd, buf, sizeof buf, 0) <= 0) open[which[k]] = false;
        }
        // poll also returns early when something arrives; the trickle still waits for its time.
        if (Clock::now() < next_trickle) continue;
        // Counted from the time it was due, not from now, so delays do not add up and slow the
        // pace.
        next_trickle += pace;
        // An empty trickle is skipped by its first character. A send that fails means the gateway
        // has already closed, which is the result wanted.
        for (size_t i = 0; i < n; ++i)
            if (open[i] && *cases[i].trickle && !slow[i]->send(cases[i].trickle)) open[i] = false;
    }
    for (size_t i = 0; i < n; ++i) EXPECT_FALSE(open[i]) << cases[i].name << ": still held";
    EXPECT_EQ(web.get("/api/state").status, 200);
}

TEST(WebSafety, ServesItsPageFilesAndNothingOutsideTheFolder)
{
    TempDir dir;
    std::string pages = dir.path + "/pages";
    mkdir(pages.c_str(), 0755);
    std::ofstream(pages + "/index.html") << "<!doctype html><title>page</title>";
    std::ofstream(pages + "/app.js") << "\"use strict\";";
    std::ofstream(pages + "/.secret.js") << "hidden";
    std::ofstream(dir.path + "/outside.html") << "outside";
    mkdir((pages + "/sub").c_str(), 0755);
    std::ofstream(pages + "/sub/more.css") << "body{}";
    // Asserted because without the links the 404s expected for them would come from missing files
    // and prove nothing.
    ASSERT_EQ(symlink((dir.path + "/outside.html").c_str(), (pages + "/link.html").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (pages + "/etc").c_str()), 0);

    FakeServer server;
    WebGateway web(server.port(), {"--pages", pages});
    // Page files do not depend on the server, so there is no wait for the connection to it.
    ASSERT_TRUE(web.start(false)) << web.failure();

    // A null body checks only the status and the forbidden texts. In the paths %2e is a dot, %2f a
    // slash and %00 a NUL byte, at which a C string would end and leave /index.html.
    static const struct { const char* path; int status; const char* body; } cases[] = {
        {"/", 200, "<!doctype html><title>page</title>"},
        {"/index.html", 200, nullptr},
        {"/app.js", 200, "\"use strict\";"},
        {"/sub/more.css", 200, "body{}"},
        {"/../outside.html", 404, nullptr},
        {"/%2e%2e/outside.html", 404, nullptr},
        {"/sub/../../outside.html", 404, nullptr},
        {"/sub/%2E%2E/%2E%2E/outside.html", 404, nullptr},
        {"/..%2foutside.html", 404, nullptr},
        {"/link.html", 404, nullptr},           // a link leading out of the folder
        {"/etc/passwd", 404, nullptr},
        {"/.secret.js", 404, nullptr},
        {"//etc/passwd", 404, nullptr},
        {"/sub", 404, nullptr},                 // a folder is not a file
        {"/missing.html", 404, nullptr},
        {"/index.html%00.js", 404, nullptr},
    };
    for (const auto& c : cases) {
        // http_request sends the path exactly as written, so the dot segments and doubled slashes
        // reach the gateway.
        HttpResult r = http_request(web.port(), "GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        // The word is the content of outside.html and is also part of several paths, so an error
        // page that repeats the path fails here too.
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.path;
    }
    HttpResult page = web.get("/");
    // The map is case-sensitive, so names are looked up in lower case. A missing header yields an
    // empty string, in which find returns npos, and the check fails.
    EXPECT_NE(page.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
}

// Reads the default address out of the program's help text, without starting a gateway or opening
// a port.
TEST(WebSafety, ListensOnTheLoopbackAloneByDefault)
{
    // Without --listen it serves the loopback only.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output goes into the pipe; its standard error is left as it was.
        dup2(out[1], 1);
        execl(MEVRA_WEB_BINARY, MEVRA_WEB_BINARY, "--help", nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and the buffers copied from
        // the test process, which would otherwise be run and flushed twice.
        _exit(127);
    }
    // The parent's copy of the write end has to be closed first, or read would never report the
    // end of the output.
    close(out[1]);
    std::string printed;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie.
    waitpid(pid, &status, 0);
    EXPECT_NE(printed.find("=127.0.0.1:7780"), std::string::npos) << printed;
}

}  // namespace
}  // namespace mevra_test
