#include "web/art.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr off_t max_art_bytes = 8 << 20;

// A cover arrives with the library's import; until an album has one the
// placeholder is only briefly kept, so the cover shows soon after.
constexpr const char* art_cache = "public, max-age=86400";
constexpr const char* placeholder_cache = "public, max-age=300";

constexpr const char* placeholder_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 120\">"
    "<rect width=\"120\" height=\"120\" fill=\"#8a93a6\" opacity=\".25\"/>"
    "<circle cx=\"60\" cy=\"60\" r=\"34\" fill=\"none\" stroke=\"#8a93a6\" stroke-width=\"4\" opacity=\".7\"/>"
    "<circle cx=\"60\" cy=\"60\" r=\"8\" fill=\"#8a93a6\" opacity=\".7\"/></svg>";

bool not_modified(const httplib::Request& req, httplib::Response& res, const std::string& etag, const char* cache)
{
    res.set_header("ETag", etag);
    res.set_header("Cache-Control", cache);
    res.set_header("X-Content-Type-Options", "nosniff");
    if (req.get_header_value("If-None-Match") != etag) return false;
    res.status = 304;
    return true;
}

}  // namespace

std::string art_file(const std::string& dir, int album)
{
    if (dir.empty() || album < 1) return "";
    static const char* const kinds[] = {"jpg", "png", "webp"};
    for (const char* kind : kinds) {
        char name[32];
        snprintf(name, sizeof name, "/%4.4d.%s", album, kind);
        std::string path = dir + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_art_bytes) return path;
    }
    return "";
}

void serve_art(const std::string& dir, int album, const httplib::Request& req, httplib::Response& res)
{
    std::string path = art_file(dir, album);
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        char etag[64];
        snprintf(etag, sizeof etag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_size),
                 static_cast<unsigned long>(st.st_mtime));
        if (not_modified(req, res, etag, art_cache)) return;
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        const char* type = path.ends_with(".png") ? "image/png" : path.ends_with(".webp") ? "image/webp" : "image/jpeg";
        res.set_content(content.str(), type);
        return;
    }
    if (not_modified(req, res, "\"placeholder-1\"", placeholder_cache)) return;
    res.set_content(placeholder_svg, "image/svg+xml");
}
