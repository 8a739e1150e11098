// What the gateway refuses: bad requests never reach the server, and no
// file outside the page folder is ever served.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/message.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

// Three lines make one entry: artist, title, then a line that starts with the playing time. The
// first entry is the album itself, and its 00:40 is the sum of the two 00:20 tracks after it.
// Album 1 so has tracks 1 and 2, and the request for track 3 below has to come back as 404.
const char* const one_album =
    "Artist\nAlbum\n00:40 - 00000000 0 00000000 0\n"
    "Artist\nFirst\n00:20 - 00000000 1 00000000 0\n"
    "Artist\nSecond\n00:20 - 00000000 1 00000000 0\n";

// The first message after index from that is not the gateway's own asking
// for the mode and the selection (it does so now and then).
uint64_t next_request(FakeServer& server, size_t from)
{
    // auto makes a copy of the log, so the loop walks one fixed snapshot even if the gateway sends
    // more meanwhile.
    auto got = server.received();
    for (size_t i = from; i < got.size(); ++i)
        if (got[i].code != GET_MODE && got[i].code != GET_PLIST) return got[i].code;
    // Reached when the log ends at from or holds only those two polls after it.
    return 0;
}

TEST(WebSafety, BadRequestsAreAnswered400AndNothingReachesTheServer)
{
    FakeServer server;
    // Album 1 is the only one set, which is what makes a well-formed request for album 2 a 404
    // rather than a 200.
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());
    // Taken once the gateway is up and the audio client is there, so messages logged before this
    // point don't count in the final check.
    size_t mark = server.received().size();

    // The status tells the kinds of refusal apart: 400 for a body that is malformed or out of
    // range, 415 for the wrong content type, 404 for numbers that are allowed but name nothing.
    // Album 3001 is therefore 400, while album 2 is 404. 18446744073709551615 is the largest
    // unsigned 64-bit value and would turn into -1 if it were forced into a signed one.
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
    for (const auto& c : cases) {
        HttpResult r = http_request(web.port(), "POST", c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        // value() falls back to "" when the key is absent, so a refusal without any explanation
        // fails here as well.
        EXPECT_FALSE(r.data().value("error", "").empty()) << c.path << " " << c.body;
    }
    // Numbers and names also arrive in paths and query strings, where there is no JSON type to
    // lean on: "1x" must be refused whole, not read as 1.
    static const struct { const char* path; int status; } gets[] = {
        {"/api/albums/1x", 400}, {"/api/albums/-1", 400}, {"/api/albums/99999999999", 400},
        {"/api/albums?limit=0", 400}, {"/api/history?limit=abc", 400},
        {"/api/links?album=1&track=x", 400}, {"/api/playlists/.hidden", 400},
        {"/api/playlists/current.lst", 400},
    };
    for (const auto& g : gets) EXPECT_EQ(web.get(g.path).status, g.status) << g.path;

    // The first thing the server hears after all that is the good request.
    EXPECT_EQ(web.post("/api/go").status, 200);
    // Had one of the refused requests been passed on, its message would stand in the log ahead of
    // GO and be returned here instead. Only GET_MODE and GET_PLIST are overlooked.
    EXPECT_EQ(next_request(server, mark), static_cast<uint64_t>(GO));
}

TEST(WebSafety, ServesItsPageFilesAndNothingOutsideTheFolder)
{
    // The page folder sits one level down in the temporary folder, so a single ".." from it
    // reaches outside.html.
    TempDir dir;
    std::string pages = dir.path + "/pages";
    mkdir(pages.c_str(), 0755);
    // Each unnamed stream is closed at the end of its own statement, so the text is on disk before
    // the gateway starts.
    std::ofstream(pages + "/index.html") << "<!doctype html><title>page</title>";
    std::ofstream(pages + "/app.js") << "\"use strict\";";
    std::ofstream(pages + "/.secret.js") << "hidden";
    std::ofstream(dir.path + "/outside.html") << "outside";
    mkdir((pages + "/sub").c_str(), 0755);
    std::ofstream(pages + "/sub/more.css") << "body{}";
    // These paths contain no dots to object to; only where the link leads shows that they leave
    // the folder. The links are asserted because a link that was never made would give 404 too,
    // and the case would prove nothing.
    ASSERT_EQ(symlink((dir.path + "/outside.html").c_str(), (pages + "/link.html").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (pages + "/etc").c_str()), 0);

    FakeServer server;
    WebGateway web(server.port(), {"--pages", pages});
    ASSERT_TRUE(web.start(false)) << web.failure();

    // A null body means that only the status and the two leak checks apply. %2e decodes to a dot,
    // %2f to a slash and %00 to a zero byte, which would end a C string early and turn
    // "/index.html%00.js" into the existing "/index.html".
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
        HttpResult r = http_request(web.port(), "GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        // Checked whatever the status, so a 404 whose body carried the file's text would still
        // fail. "outside" is the content of outside.html, and "root:" is the usual start of a line
        // in /etc/passwd.
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.path;
    }
    HttpResult page = web.get("/");
    // With 'self' the browser takes scripts only from the page's own origin.
    EXPECT_NE(page.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
}

// The default is read from the program's help text: a child process runs the binary with --help,
// and the parent collects what it prints through a pipe.
TEST(WebSafety, ListensOnTheLoopbackAloneByDefault)
{
    // Without --listen it serves the loopback only.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 is standard output, so what the program prints after execl goes into the
        // pipe.
        dup2(out[1], 1);
        execl(MEVRA_WEB_BINARY, MEVRA_WEB_BINARY, "--help", nullptr);
        // Runs only if execl failed. _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    // The parent's own write end has to go first: while it is open, read never reports the end of
    // the pipe and the loop below would hang.
    close(out[1]);
    std::string printed;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting comes after reading to the end, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    EXPECT_NE(printed.find("=127.0.0.1:7780"), std::string::npos) << printed;
}

}  // namespace
}  // namespace mevra_test
