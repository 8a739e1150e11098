/*
 * Looks for a cover first in the pictures embedded in the tracks, in track order, then among
 * picture files in the album's folder and in the folders its tracks lie in. Both searches use the
 * same test of size and type, and the first picture that passes ends the work.
 */
#include "mevractl/album_cover.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "catalogue/art_text.h"
#include "mevractl/tags.h"

namespace {

// The pictures of a folder that may be its cover, in any case of letters:
// cover, folder, front (in that order) with .jpg, .jpeg or .png.
std::vector<std::string> cover_files(const std::string& dir)
{
    static const char* const bases[] = {"cover", "folder", "front"};
    std::vector<std::pair<int, std::string>> found;
    DIR* d = opendir(dir.c_str());
    if (!d) return {};
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t dot = name.find_last_of('.');
        if (dot == std::string::npos) continue;
        std::string ext = name.substr(dot + 1);
        if (ext != "jpg" && ext != "jpeg" && ext != "png") continue;
        // The whole stem must match, so cover2.jpg is passed over. The rank leads each pair, so
        // the sort puts Cover.PNG before folder.jpg; equal ranks go by path.
        for (int b = 0; b < 3; ++b)
            if (name.compare(0, dot, bases[b]) == 0) found.push_back({b, dir + "/" + e->d_name});
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [rank, path] : found) {
        struct stat st;
        // Checking the size before the file is read keeps an oversized picture out of memory; a
        // directory named cover.jpg is dropped too.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= ART_MAX_BYTES)
            paths.push_back(path);
    }
    return paths;
}

}  // namespace

std::vector<unsigned char> find_cover(const PlannedAlbum& album, std::string& from)
{
    // The type is judged from the bytes, whatever the file's extension says.
    auto usable = [](const std::vector<unsigned char>& b) {
        return !b.empty() && b.size() <= ART_MAX_BYTES && art_mime_type(b.data(), b.size());
    };
    for (const auto& t : album.tracks) {
        auto bytes = read_embedded_cover(t.source.audio.path);
        if (usable(bytes)) {
            from = t.source.audio.path;
            return bytes;
        }
    }
    std::vector<std::string> dirs{album.dir};
    for (const auto& t : album.tracks) {
        std::string d = t.source.audio.path.substr(0, t.source.audio.path.find_last_of('/'));
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    }
    for (const auto& d : dirs)
        for (const auto& path : cover_files(d)) {
            std::ifstream in(path, std::ios::binary);
            std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
            if (usable(bytes)) {
                from = path;
                return bytes;
            }
        }
    // With no cover found, from keeps the caller's value.
    return {};
}
