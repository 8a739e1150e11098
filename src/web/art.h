// Album covers for the page, read from the server (ART_READ) and kept in
// memory until the server announces a change (ART_WRITTEN): the gateway may
// run on another machine than the server's root.  An album without a cover,
// and the disc in the drive (album 0), get a neutral placeholder.  Both go
// out with an ETag of their content and must be revalidated, so a page that
// shows the same cover in many places fetches it once and sees a new one at
// once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "client/connection.h"
#include "web/http.h"

class ArtCache {
public:
    // The server announced that album's art changed.
    void changed(int album);

    struct Cover {
        bool found = false;  // false: the album has none
        std::string bytes;
        std::string mime_type;
        std::string etag;
    };
    enum class Fetch { found, none, no_answer };
    // The cover of album, fetched with fetch (over the request connection)
    // when it is not known or has changed since.
    using Fetcher = std::function<Fetch(int album, Cover& cover)>;
    bool cover(int album, const Fetcher& fetch, Cover& out);

private:
    struct Entry {
        Cover cover;
        unsigned generation = 0;  // of the cover held
        bool held = false;
    };
    std::mutex mutex_;
    std::map<int, Entry> entries_;
    std::map<int, unsigned> generations_;  // bumped by each change
};

// Reads album's art with the client library into cover.
ArtCache::Fetch fetch_art(Connection& c, int album, ArtCache::Cover& cover);

// Answers GET /api/art/N with cover, or with the placeholder when found is
// false.
void serve_cover(const ArtCache::Cover* cover, const httplib::Request& req, httplib::Response& res);
