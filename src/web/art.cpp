/*
 * Answers cover requests from memory, going to the server only when an album's cover is not held
 * or has changed. ArtCache::cover hands back the held copy or calls a fetcher such as fetch_art,
 * and serve_cover turns the result into a 200 or a 304. A counter per album, raised by changed(),
 * tells whether a held copy is still current.
 */
#include "web/art.h"

#include <cstdio>

#include "client/art.h"

namespace {

// Revalidated every time: a new cover shows at once, and an unchanged one
// costs a 304.
constexpr const char* cover_cache = "no-cache";

constexpr const char* placeholder_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 120\">"
    "<rect width=\"120\" height=\"120\" fill=\"#8a93a6\" opacity=\".25\"/>"
    "<circle cx=\"60\" cy=\"60\" r=\"34\" fill=\"none\" stroke=\"#8a93a6\" stroke-width=\"4\" opacity=\".7\"/>"
    "<circle cx=\"60\" cy=\"60\" r=\"8\" fill=\"#8a93a6\" opacity=\".7\"/></svg>";

// An ETag from the content itself, so that one a browser kept from an
// earlier run of the gateway is never taken for another cover.
std::string content_etag(const std::string& bytes)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    // The longest tag is 35 characters, two quotes, a dash and twice 16 hex digits, so 40 bytes
    // hold it with its end.
    char tag[40];
    snprintf(tag, sizeof tag, "\"%zx-%016llx\"", bytes.size(), static_cast<unsigned long long>(h));
    return tag;
}

bool not_modified(const httplib::Request& req, httplib::Response& res, const std::string& etag)
{
    // Set before the comparison, so that the 304 carries the same headers as a full answer.
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", cover_cache);
    res.set_header("X-Content-Type-Options", "nosniff");
    if (req.get_header_value("If-None-Match") != etag) return false;
    res.status = 304;
    return true;
}

}  // namespace

void ArtCache::changed(int album)
{
    std::lock_guard lock(mutex_);
    ++generations_[album];
}

bool ArtCache::cover(int album, const Fetcher& fetch, Cover& out)
{
    unsigned generation;
    {
        // The lock is let go before fetch runs, so a slow read holds up neither other albums nor
        // changed(). Two requests for one album may then both fetch.
        std::lock_guard lock(mutex_);
        generation = generations_[album];
        auto it = entries_.find(album);
        if (it != entries_.end() && it->second.held && it->second.generation == generation) {
            out = it->second.cover;
            return true;
        }
    }
    Cover fetched;
    Fetch result = fetch(album, fetched);
    // Nothing is stored, so the next request tries again.
    if (result == Fetch::no_answer) return false;
    std::lock_guard lock(mutex_);
    // A change announced while it was read makes the next request read again.
    entries_[album] = Entry{fetched, generation, true};
    // If the generation was 3 at the start and changed() made it 4 meanwhile, the entry is stored
    // as 3 and fails the next comparison.
    out = std::move(fetched);
    return true;
}

ArtCache::Fetch fetch_art(Connection& c, int album, ArtCache::Cover& cover)
{
    AlbumArt art;
    switch (read_art(c, album, art)) {
    case ArtRead::found:
        cover.found = true;
        cover.bytes.assign(art.bytes.begin(), art.bytes.end());
        cover.mime_type = art.mime_type;
        cover.etag = content_etag(cover.bytes);
        return ArtCache::Fetch::found;
    case ArtRead::none:
    // Cached like a cover, so the album is not read again until changed() is called for it.
    case ArtRead::failed: cover = ArtCache::Cover{}; return ArtCache::Fetch::none;
    case ArtRead::no_answer: break;
    }
    return ArtCache::Fetch::no_answer;
}

void serve_cover(const ArtCache::Cover* cover, const httplib::Request& req, httplib::Response& res)
{
    if (cover && cover->found) {
        if (not_modified(req, res, cover->etag)) return;
        res.set_content(cover->bytes, cover->mime_type);
        return;
    }
    // A fixed tag, to be changed along with the drawing. It cannot equal a content tag, which
    // starts with a hex digit.
    if (not_modified(req, res, "\"placeholder-1\"")) return;
    res.set_content(placeholder_svg, "image/svg+xml");
}
