// Who may use the gateway: only its own page (no other site, no other name
// for it), only with the PIN when one is set, a guest of a party only for
// looking and queueing; and no one address can take the gateway from the
// others.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "client/art.h"
#include "client/volume.h"
#include "harness/server_root.h"
#include "harness/tones.h"
#include "server/message.h"
#include "web/web_fixture.h"

namespace mevra_test {
namespace {

using Clock = std::chrono::steady_clock;

// Checks by HTTP status what the gateway lets through, and by the server's side what came of it.
// Where nothing may reach the server, a FakeServer stands behind the gateway: the test notes how
// many requests it has received, sends the refused ones and expects requests_since() to find
// nothing after that mark. Where the queue, the covers or the volume must really change, a
// ServerRoot runs instead, with its files written before it starts. The server always comes before
// the gateway, which is built with its port.
const char* const one_album =
    "Artist\nAlbum\n00:40 - 00000000 0 00000000 0\n"
    "Artist\nFirst\n00:20 - 00000000 1 00000000 0\n"
    "Artist\nSecond\n00:20 - 00000000 1 00000000 0\n";

// The codes the server received after index from, but for the gateway's
// own asking for the mode now and then.
std::vector<uint64_t> requests_since(FakeServer& server, size_t from)
{
    std::vector<uint64_t> codes;
    auto got = server.received();
    // The index from is the length of the list at an earlier moment: with a mark of 5, entries 0
    // to 4 are passed over. GET_PLIST is dropped as well as GET_MODE, so an empty result does not
    // show that neither of these was sent.
    for (size_t i = from; i < got.size(); ++i)
        if (got[i].code != GET_MODE && got[i].code != GET_PLIST) codes.push_back(got[i].code);
    return codes;
}

// The headers are raw lines, and each must bring its own "\r\n". The body defaults to an empty
// JSON object, for commands that take no arguments.
HttpResult post_with(int port, const std::string& path, const std::string& headers, const std::string& body = "{}")
{
    return http_request(port, "POST", path, body, "application/json", 15000, headers);
}

TEST(WebAccess, AnotherSiteOrAnotherNameForTheGatewayIsRefusedAndNothingReachesTheServer)
{
    FakeServer server;
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());
    // The mark is taken once the gateway's audio client has connected, so that what the server
    // received up to then is not counted against the refused requests.
    size_t mark = server.received().size();
    const std::string port = std::to_string(web.port());
    const std::string own = "http://127.0.0.1:" + port;

    // A foreign Origin or a cross-site mark gives 403, a Host that is not the gateway's gives 421.
    // In the rebound post Origin and Host agree with each other, so comparing the two would let it
    // pass; only checking Host against the gateway's own names stops it.
    static const struct { const char* name; const char* method; std::string headers; int status; } cases[] = {
        {"a post from another site", "POST", "Origin: http://evil.example\r\n", 403},
        {"a post from a page without an origin", "POST", "Origin: null\r\n", 403},
        {"a post from another port of this machine", "POST", "Origin: http://127.0.0.1:1\r\n", 403},
        {"a post over https from elsewhere", "POST", "Origin: https://127.0.0.1:" + port + "\r\n", 403},
        {"a post the browser marks cross-site", "POST", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"a rebound name", "POST", "Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n", 421},
        {"a rebound name, read", "GET", "Host: evil.example:" + port + "\r\n", 421},
        {"a rebound name for the page", "GET", "Host: rebind.example\r\n", 421},
        {"the gateway's address on another port", "GET", "Host: 127.0.0.1:1\r\n", 421},
        {"no Host at all", "GET", "Host: \r\n", 421},
    };
    for (const auto& c : cases) {
        // The posts go to a command the server would hear as GO, so one that slipped through would
        // show in the list below.
        std::string path = std::string(c.method) == "POST" ? "/api/go" : "/api/state";
        HttpResult r = http_request(web.port(), c.method, path, c.method == std::string("POST") ? "{}" : "",
                                    c.method == std::string("POST") ? "application/json" : "", 15000, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(r.data().value("error", "").empty()) << c.name;
    }
    EXPECT_EQ(http_request(web.port(), "GET", "/", "", "", 15000, "Host: rebind.example\r\n").status, 421);
    EXPECT_TRUE(requests_since(server, mark).empty()) << "the server heard a refused request";

    // The gateway's own page, by any of its names, is served.
    static const char* const own_hosts[] = {"127.0.0.1", "localhost", "LOCALHOST."};
    // Host names do not depend on case, and a trailing dot only marks a name as complete, so
    // "LOCALHOST." has to count as localhost.
    for (const char* host : own_hosts) {
        std::string headers = std::string("Host: ") + host + ":" + port + "\r\n";
        EXPECT_EQ(http_request(web.port(), "GET", "/api/state", "", "", 15000, headers).status, 200) << host;
    }
    EXPECT_EQ(post_with(web.port(), "/api/go", "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n").status, 200);
    // The one GO comes from the accepted post. It shows that the fake server does record such a
    // command, so the empty list above means something, and that no refused post arrived late.
    EXPECT_EQ(requests_since(server, mark), std::vector<uint64_t>{GO});
}

TEST(WebAccess, WithAPinNothingButThePageIsServedWithoutIt)
{
    FakeServer server;
    server.set_album(1, one_album);
    WebGateway web(server.port(), {"--pin", "4711"});
    ASSERT_TRUE(web.start()) << web.failure();
    ASSERT_TRUE(server.wait_audio_client());
    size_t mark = server.received().size();
    const int port = web.port();

    EXPECT_EQ(http_request(port, "GET", "/").status, 200) << "the page, so that it can ask";
    // The whole object is compared, so a field added to this answer has to be added here too.
    EXPECT_EQ(http_request(port, "GET", "/api/access").data(),
              json({{"pin", true}, {"party", false}, {"role", "none"}, {"stale", false}}));
    // A PIN kept from before it was changed is told, so that the page forgets it.
    EXPECT_EQ(http_request(port, "GET", "/api/access", "", "", 15000, "Cookie: mevra_pin=1234\r\n").data()["stale"], true);
    // The last three rows come close to the PIN 4711: one digit off, only its beginning, and the
    // right value under another cookie's name. With the stale cookie above and the wrong login
    // below, at most four wrong PINs are sent, fewer than the six after which an address is held
    // off; more rows with wrong PINs could turn the expected answers into 429.
    static const struct { const char* method; const char* path; const char* headers; } without[] = {
        {"GET", "/api/state", ""},
        {"GET", "/api/events", ""},
        {"GET", "/listen.ogg", ""},
        {"GET", "/api/search?q=first", ""},
        {"POST", "/api/go", ""},
        {"POST", "/api/queue/add", ""},
        {"POST", "/api/stop", "X-Mevra-Pin: 4712\r\n"},
        {"POST", "/api/stop", "Cookie: mevra_pin=471\r\n"},
        {"POST", "/api/stop", "Cookie: other=4711\r\n"},
    };
    for (const auto& w : without) {
        bool posting = w.method == std::string("POST");
        HttpResult r = http_request(port, w.method, w.path, posting ? "{\"album\": 1}" : "",
                                    posting ? "application/json" : "", 15000, w.headers);
        EXPECT_EQ(r.status, 401) << w.method << " " << w.path << " " << w.headers;
    }
    EXPECT_TRUE(requests_since(server, mark).empty()) << "the server heard a request without the PIN";

    // The page asks once and keeps what the gateway sets.
    HttpResult wrong = post_with(port, "/api/login", "", "{\"pin\": \"1234\"}");
    // A wrong PIN at the login gives 403, not the 401 of a request that lacks one, and must leave
    // no cookie behind.
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.headers.count("set-cookie"), 0u);
    HttpResult right = post_with(port, "/api/login", "", "{\"pin\": \"4711\"}");
    ASSERT_EQ(right.status, 200);
    std::string cookie = right.headers["set-cookie"];
    // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps the browser
    // from sending it with requests that come from other sites.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    // Cutting at the first semicolon leaves the name and value without the attributes, as a
    // browser would send them. Another cookie stands in front, so the gateway has to find its own
    // among several.
    std::string sent = "Cookie: theme=dark; " + cookie.substr(0, cookie.find(';')) + "\r\n";
    EXPECT_EQ(http_request(port, "GET", "/api/access", "", "", 15000, sent).data()["role"], "admin");
    EXPECT_EQ(post_with(port, "/api/stop", sent).status, 200);
    EXPECT_EQ(post_with(port, "/api/skip", "X-Mevra-Pin: 4711\r\n").status, 200);
    // Exactly the two accepted commands, in the order sent; the stops refused earlier would show
    // up here as extra entries.
    EXPECT_EQ(requests_since(server, mark), (std::vector<uint64_t>{STOP, SKIP}));
}

TEST(WebAccess, WrongPinsFromOneAddressAreHeldOff)
{
    // However the PIN is tried: at the login, or sent along with a request.
    static const struct { const char* name; bool login; } ways[] = {{"the login", true}, {"a header", false}};
    // Each way gets a gateway of its own, so that the wrong tries of the first do not count
    // against the second.
    for (const auto& way : ways) {
        FakeServer server;
        WebGateway web(server.port(), {"--pin", "4711"});
        ASSERT_TRUE(web.start()) << web.failure();
        auto attempt = [&](const std::string& pin) {
            return way.login ? post_with(web.port(), "/api/login", "", "{\"pin\": \"" + pin + "\"}").status
                             : post_with(web.port(), "/api/go", "X-Mevra-Pin: " + pin + "\r\n").status;
        };
        int refused = 0, held_off = 0;
        // The eight tries use the PINs 0000 to 0007. Tries 0 to 5 are answered as wrong, with 403
        // at the login or 401 for the header, and tries 6 and 7 get 429.
        for (int i = 0; i < 8; ++i) {
            int status = attempt("000" + std::to_string(i));
            refused += status == (way.login ? 403 : 401);
            held_off += status == 429;
        }
        EXPECT_EQ(refused, 6) << way.name << ": five free tries, and the sixth starts the wait";
        EXPECT_EQ(held_off, 2) << way.name;
        // Even the right PIN waits its turn.
        EXPECT_EQ(attempt("4711"), 429) << way.name;
    }
}

// A real server, so that the queue the guest adds to is the server's.
TEST(WebAccess, APartyGuestMayLookAndQueueButNotSteer)
{
    ServerRoot root;
    root.write_file("Data/cd0001", one_album);
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port(), {"--pin", "4711", "--party"});
    ASSERT_TRUE(web.start()) << web.failure();
    const int port = web.port();

    // A PIN is set, yet a request without one has the role of guest, not none, because the gateway
    // runs with --party.
    EXPECT_EQ(http_request(port, "GET", "/api/access").data()["role"], "guest");
    // Track 2 is added before track 1, so that the order of the queue later shows the order of
    // adding and not that of the album. The refused rows follow the two adds, when there is
    // something to delete, move or clear.
    static const struct { const char* method; const char* path; const char* body; int status; } guest[] = {
        {"GET", "/api/state", "", 200},
        {"GET", "/api/search?q=first", "", 200},
        {"GET", "/api/albums/1", "", 200},
        {"POST", "/api/queue/add", "{\"album\": 1, \"track\": 2}", 200},
        {"POST", "/api/queue/add", "{\"album\": 1, \"track\": 1}", 200},
        {"POST", "/api/skip", "{}", 403},
        {"POST", "/api/pause", "{}", 403},
        {"POST", "/api/stop", "{}", 403},
        {"POST", "/api/go", "{}", 403},
        {"POST", "/api/queue/delete", "{\"album\": 1, \"track\": 2}", 403},
        {"POST", "/api/queue/now", "{\"album\": 1, \"track\": 2}", 403},
        {"POST", "/api/queue/clear", "{}", 403},
        {"POST", "/api/mode", "{\"mode\": \"Random\"}", 403},
        {"POST", "/api/mark", "{\"album\": 1, \"track\": 1, \"mark\": \"offline\"}", 403},
        {"POST", "/api/playlists/save", "{\"name\": \"mine\"}", 403},
        {"POST", "/api/volume", "{\"volume\": 10}", 403},
        {"POST", "/api/cd/eject", "{}", 403},
    };
    for (const auto& g : guest) {
        bool posting = g.method == std::string("POST");
        HttpResult r = http_request(port, g.method, g.path, g.body, posting ? "application/json" : "");
        EXPECT_EQ(r.status, g.status) << g.method << " " << g.path;
    }
    json queue = web.get("/api/state").data()["queue"];
    // Both entries are still there, so the refused delete and clear did nothing on the server
    // either.
    ASSERT_EQ(queue.size(), 2u) << queue;
    EXPECT_EQ(queue[0]["track"], 2);
    EXPECT_EQ(queue[1]["track"], 1);
    EXPECT_NE(web.get("/api/state").data()["mode"]["name"], "Random");

    // With the PIN the same requests are done.
    EventReader events(port);
    // Waiting for the first state makes sure the stream is running before the delete, whose queue
    // event could otherwise be sent before anyone listens.
    ASSERT_TRUE(events.wait_for("state"));
    EXPECT_EQ(web.post("/api/queue/delete", {{"album", 1}, {"track", 1}}).status, 200);
    // Two entries less the deleted one. The condition passes over queue events that still show
    // another length.
    EXPECT_TRUE(events.wait_for("queue", [](const json& q) { return q["queue"].size() == 1; }));
}

TEST(WebAccess, PinsThatCannotTravelAndPartiesWithoutAPinAreRefusedAtStart)
{
    FakeServer server;
    // A semicolon ends a cookie's value, so a PIN holding one could not come back whole. The first
    // element spells out its type because the loop cannot deduce one from the bare braces of the
    // others.
    for (std::vector<std::string> args : {std::vector<std::string>{"--pin", "12"}, {"--pin", "12 34"},
                                          {"--pin", "ab;cd"}, {"--party"}}) {
        WebGateway web(server.port(), args);
        EXPECT_FALSE(web.start(false)) << args.back();
    }
}

// One address (another of the loopback, as another machine would be) opens
// 200 connections that send their headers slowly and 64 event streams that
// never read; the page of another address is served all the while.
TEST(WebAccess, OneAddressCannotTakeTheGatewayFromTheOthers)
{
    FakeServer server;
    server.set_album(1, one_album);
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    const int port = web.port();

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        ASSERT_GE(held.back()->fd(), 0) << "the loopback takes 127.0.0.2";
        int size = 4096;  // a small window, soon full
        setsockopt(held.back()->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The request is complete, so the gateway starts a stream or refuses it; nothing is read
        // from this end until the count at the bottom.
        held.back()->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        // The header line is left open and no blank line follows, so the gateway goes on waiting
        // for the rest of the request.
        held.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }

    // Every page of the other address is served, and soon.
    static const char* const pages[] = {"/", "/app.js", "/style.css", "/api/state", "/api/albums/1"};
    auto longest = Clock::duration::zero();
    for (int round = 0; round < 8; ++round) {
        for (const char* page : pages) {
            auto start = Clock::now();
            EXPECT_EQ(http_request(port, "GET", page, "", "", 8000).status, 200) << page << " in round " << round;
            longest = std::max(longest, Clock::now() - start);
        }
        // A new stream is opened in every round and closed at its end, so this address holds one
        // at a time and stays under its own bound on streams.
        EventReader events(port);
        EXPECT_TRUE(events.wait_for("state", {}, 8000)) << "an event stream in round " << round;
    }
    // A status of 200 is not enough: the slowest of the forty page requests must also take less
    // than five seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 5000);

    // Of the address's own connections no more than its bound are still
    // held: the rest were answered (most of them 503) or closed.
    int waiting = 0, busy = 0;
    for (auto& c : held) {
        pollfd p{c->fd(), POLLIN, 0};
        // With a timeout of 0 poll only looks. No data and no hang-up means the gateway still
        // holds the connection without having answered.
        if (poll(&p, 1, 0) <= 0) {
            ++waiting;
            continue;
        }
        char buf[256];
        ssize_t n = recv(c->fd(), buf, sizeof buf - 1, MSG_PEEK);
        // recv returns -1 for a reset connection, and max turns that into index 0, an empty
        // string. Reading one byte less than the buffer leaves room for the terminator when it is
        // full.
        buf[std::max<ssize_t>(n, 0)] = 0;
        // Refused at once: 503, or reset with the request still unread.
        busy += n <= 0 || strstr(buf, " 503 ") != nullptr;
    }
    EXPECT_LE(waiting, 64);
    // 264 connections were opened, so with at most 64 waiting at least 200 have ended or hold an
    // answer. Only 150 must be refusals, because an accepted event stream with unread data is
    // neither waiting nor busy.
    EXPECT_GE(busy, 150);
}

// Reads from c until its answer's status line and the first event are in;
// the status, or 0 when the connection ended first.
int stream_status(RawConnection& c)
{
    std::string got;
    char buf[4096];
    // A refusal is complete at the blank line after its headers. An answer of 200 is read on to
    // its first state event, which shows that the stream is really running.
    while (got.find("\r\n\r\n") == std::string::npos || (got.find(" 200 ") != std::string::npos &&
                                                            got.find("event: state") == std::string::npos)) {
        pollfd p{c.fd(), POLLIN, 0};
        // Ten seconds of silence also give 0, so a stream that hangs cannot block the test.
        if (poll(&p, 1, 10000) <= 0) return 0;
        ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0) return 0;
        got.append(buf, static_cast<size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so atoi starts at the status: "HTTP/1.1 503 ..." gives
    // 503.
    return atoi(got.c_str() + 9);
}

// A page that reloads finds its old streams gone: the gateway notices a
// closed stream at once, not at its next keep-alive, 15 seconds on.
TEST(WebAccess, APageThatWentFreesItsEventStreamAtOnce)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    const std::string open_stream = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    {
        std::vector<std::unique_ptr<RawConnection>> pages;
        for (int i = 0; i < 8; ++i) {
            pages.push_back(std::make_unique<RawConnection>(web.port(), "127.0.0.2"));
            ASSERT_TRUE(pages.back()->send(open_stream));
            ASSERT_EQ(stream_status(*pages.back()), 200) << "stream " << i;
        }
        // Each of the eight streams has delivered its first event by now, so all of them hold a
        // place when the ninth asks. All nine connections close at the end of this block.
        RawConnection ninth(web.port(), "127.0.0.2");
        ASSERT_TRUE(ninth.send(open_stream));
        EXPECT_EQ(stream_status(ninth), 503) << "eight streams an address";
    }
    // Six seconds is well short of the 15 between keep-alives, so a gateway that noticed closed
    // streams only when writing the next one would be too late.
    auto give_up = Clock::now() + std::chrono::seconds(6);
    int status = 0;
    // A refused try closes its connection at the end of the pass and the next opens a new one, so
    // the tries do not pile up against the bound.
    while (status != 200 && Clock::now() < give_up) {
        RawConnection again(web.port(), "127.0.0.2");
        ASSERT_TRUE(again.send(open_stream));
        status = stream_status(again);
    }
    EXPECT_EQ(status, 200) << "the closed streams still hold their places";
}

TEST(WebAccess, ARequestLineAndHeadersPastTheirBoundAreRefused)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    std::string many;
    // A line takes about 115 bytes, so some 700 of them make up the 80 KiB.
    for (int i = 0; many.size() < 80 * 1024; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
    HttpResult r = http_request(web.port(), "GET", "/api/state", "", "", 15000, many);
    // A server that closes while part of the request is unread can reset the connection before the
    // client reads the answer, so no status at all is accepted beside 431.
    EXPECT_TRUE(r.status == 431 || r.status == 0) << r.status;
    // Cuts after the first line end at or past 20 KiB, and the + 2 keeps that "\r\n", so the last
    // header is whole. With this accepted and 80 KiB refused, the bound must lie between the two.
    std::string fewer = many.substr(0, many.find("\r\n", 20 * 1024) + 2);
    EXPECT_EQ(http_request(web.port(), "GET", "/api/state", "", "", 15000, fewer).status, 200);
}

TEST(WebAccess, CoversComeFromTheServerWithTheirETagsAndAPlaceholder)
{
    ServerRoot root;
    root.write_file("Data/cd0001", tone_album("Tone Artist", "Tones", 1));
    root.write_file("Data/cd0002", tone_album("Tone Artist", "More Tones", 1));
    // Only the signature is real. The file's name has no extension, so the type expected below has
    // to come from these first bytes.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a picture";
    // mkdir makes only the last folder of a path, so Data must exist by now.
    mkdir(root.path("Data/Art").c_str(), 0755);
    root.write_file("Data/Art/0001", png);
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();

    HttpResult cover = web.get("/api/art/1");
    ASSERT_EQ(cover.status, 200);
    EXPECT_EQ(cover.headers["content-type"], "image/png");
    EXPECT_EQ(cover.body, png);
    // no-cache lets a browser keep the picture but makes it ask before each use; with the ETag
    // that costs only a 304 as long as the cover is the same.
    EXPECT_EQ(cover.headers["cache-control"], "no-cache");
    std::string etag = cover.headers["etag"];
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(http_request(web.port(), "GET", "/api/art/1", "", "", 15000, "If-None-Match: " + etag + "\r\n").status, 304);

    // Album 2 has no picture, and 0 and 2999 are no albums here, yet each gets a picture with
    // status 200, so a page never shows a broken image.
    for (const char* none : {"/api/art/2", "/api/art/0", "/api/art/2999"}) {
        HttpResult p = web.get(none);
        EXPECT_EQ(p.status, 200) << none;
        EXPECT_EQ(p.headers["content-type"], "image/svg+xml") << none;
    }
    EXPECT_EQ(web.get("/api/art/12345").status, 404);
    // %2f is an encoded slash: decoded, this would be ../0001, a path out of the folder instead of
    // a number.
    EXPECT_EQ(web.get("/api/art/..%2f0001").status, 404);

    // Another client gives album 1 a new cover: the gateway serves the new
    // one once the server has told it, under another ETag.
    Connection importer;
    ASSERT_TRUE(importer.open("127.0.0.1", root.port())) << importer.error();
    // The text is added as a separate string because a hex escape takes in every hex digit after
    // it: "\xe0" followed directly by the a of another would be read as one longer escape.
    const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "another picture";
    ASSERT_TRUE(write_art(importer, 1, std::vector<unsigned char>(jpeg.begin(), jpeg.end())));
    HttpResult changed;
    // The gateway learns of the change a little later, so the cover is asked for again until it
    // matches or ten seconds are over. The last answer is kept and checked below.
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        changed = web.get("/api/art/1");
        if (changed.body == jpeg) break;
    }
    EXPECT_EQ(changed.body, jpeg);
    EXPECT_EQ(changed.headers["content-type"], "image/jpeg");
    // With an unchanged ETag a browser that asks again would get 304 and go on showing the old
    // cover.
    EXPECT_NE(changed.headers["etag"], etag);
}

TEST(WebAccess, TheVolumeIsTheServersAndEveryPageHearsOfAChange)
{
    ServerRoot root;
    ASSERT_TRUE(root.start()) << root.failure();
    WebGateway web(root.port());
    ASSERT_TRUE(web.start()) << web.failure();
    EventReader events(web.port());
    ASSERT_TRUE(events.wait_for("state"));
    EXPECT_EQ(web.state()["volume_control"], true);
    EXPECT_EQ(web.state()["volume"], 100);

    HttpResult set = web.post("/api/volume", {{"volume", 40}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.data()["volume"], 40);
    EXPECT_EQ(web.state()["volume"], 40);
    // Another client's change reaches the pages.
    Connection other;
    ASSERT_TRUE(other.open("127.0.0.1", root.port())) << other.error();
    // No volume is -1, so the 65 below must have been filled in by the call.
    int now = -1;
    ASSERT_EQ(set_volume(other, 65, now), Answer::received);
    EXPECT_EQ(now, 65);
    // The earlier change to 40 may have sent a volume event too, so the wait is for the value 65
    // and not just for the next event.
    EXPECT_TRUE(events.wait_for("volume", [](const json& v) { return v["volume"] == 65; }));
    EXPECT_EQ(web.state()["volume"], 65);
}

TEST(WebAccess, TheVolumeIsCheckedAndAnswered501WhereTheServerHasNone)
{
    FakeServer server;
    WebGateway web(server.port());
    ASSERT_TRUE(web.start()) << web.failure();
    size_t mark = server.received().size();
    // The value is checked before the server's ability: 101 is just past the top of the range and
    // "loud" is no number, so both give 400 even here, and only the valid 40 gets as far as 501.
    EXPECT_EQ(web.post("/api/volume", {{"volume", 101}}).status, 400);
    EXPECT_EQ(web.post("/api/volume", {{"volume", "loud"}}).status, 400);
    EXPECT_EQ(web.post("/api/volume", {{"volume", 40}}).status, 501);
    EXPECT_EQ(web.state()["volume_control"], false);
    // The gateway answers all three by itself; not even the valid volume is sent on to a server
    // that has no control for it.
    EXPECT_TRUE(requests_since(server, mark).empty());
}

}  // namespace
}  // namespace mevra_test
