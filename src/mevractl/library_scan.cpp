/*
 * Walks a directory tree from the top down and turns the folders that hold audio files into
 * albums, with the files of disc folders joined to the folder above them. Walk::folder does one
 * folder at a time: it lists it, sorts its subfolders into discs and others by disc_folder_number,
 * stores the album, then calls itself for what lies below. The album list, the caller's list of
 * unreadable folders and the set of visited folders are shared by the whole recursion. Since
 * readdir promises no order, the sorting by natural_less is what makes the result repeatable.
 */
#include "mevractl/library_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char of a UTF-8 name can have, hence
    // the cast.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Listing {
    std::vector<std::string> files, folders;
};

bool list_folder(const std::string& dir, Listing& out)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        // This also drops "." and "..", which readdir returns like other entries.
        if (e->d_name[0] == '.') continue;
        struct stat st;
        std::string path = dir + "/" + e->d_name;
        // stat follows symbolic links, so a link to a folder counts as a folder; a dangling link
        // fails here and is passed over.
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            out.folders.push_back(e->d_name);
        else if (S_ISREG(st.st_mode) && audio_file_name(e->d_name))
            out.files.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.files.begin(), out.files.end(), natural_less);
    std::sort(out.folders.begin(), out.folders.end(), natural_less);
    return true;
}

class Walk {
public:
    Walk(const std::string& top, std::vector<std::string>& unreadable) : top_(top), unreadable_(unreadable) {}

    void folder(const std::string& dir, const std::string& label)
    {
        struct stat st;
        // Device and inode identify a folder whatever path led to it, so a link back to a parent
        // ends the recursion here.
        if (stat(dir.c_str(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) return;
        Listing here;
        if (!list_folder(dir, here)) {
            unreadable_.push_back(dir);
            return;
        }
        AlbumFolder album{dir, label, {}};
        // Disc 0 marks the folder's own files, which stand before those of the discs.
        for (const auto& f : here.files) album.files.push_back({dir + "/" + f, 0});
        // Disc folders join this folder's album, in the order of their
        // numbers; their own subfolders are albums of their own.
        std::vector<std::pair<int, std::string>> discs;
        std::vector<std::string> others;
        for (const auto& f : here.folders) {
            if (int n = disc_folder_number(f); n > 0)
                discs.push_back({n, f});
            else
                others.push_back(f);
        }
        // Stable, so that "CD1" and "Disc 1", both number 1, keep their natural order.
        std::stable_sort(discs.begin(), discs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> below;
        for (const auto& [n, f] : discs) {
            std::string path = dir + "/" + f;
            Listing disc;
            // An unreadable disc costs the album only that disc's files.
            if (!list_folder(path, disc)) {
                unreadable_.push_back(path);
                continue;
            }
            for (const auto& file : disc.files) album.files.push_back({path + "/" + file, n});
            // The disc's name stays in front, as in "CD1/Extras", so that the path still holds
            // when joined to dir.
            for (const auto& sub : disc.folders) below.push_back(f + "/" + sub);
        }
        // Stored before the recursion, so an album precedes those below it; album is moved from
        // and must not be used afterwards.
        if (!album.files.empty()) albums.push_back(std::move(album));
        for (const auto& f : discs.empty() ? others : merge(others, below))
            folder(dir + "/" + f, label == "." ? f : label + "/" + f);
    }

    std::vector<AlbumFolder> albums;

private:
    static std::vector<std::string> merge(std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end(), natural_less);
        return a;
    }

    std::string top_;
    std::vector<std::string>& unreadable_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

// Takes "Disc 02 - Live" like this: the word ends at 4, the separator at 5, the digits at 7, and
// the space after them lets 2 through.
int disc_folder_number(const std::string& name)
{
    std::string s = lower(name);
    size_t i = 0;
    for (const char* word : {"disc", "disk", "cd"})
        if (s.rfind(word, 0) == 0) {
            i = std::string(word).size();
            break;
        }
    if (i == 0) return 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '_' || s[i] == '-' || s[i] == '.')) ++i;
    size_t digits = i;
    while (digits < s.size() && isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    // "CD1", "Disc 2 - Live"; not "cds" nor "discography".
    if (digits == i || digits - i > 2) return 0;
    if (digits < s.size() && isalnum(static_cast<unsigned char>(s[digits]))) return 0;
    // "CD0" gives 0 as well and so counts as an ordinary folder.
    return atoi(s.substr(i, digits - i).c_str());
}

bool audio_file_name(const std::string& name)
{
    size_t dot = name.find_last_of('.');
    // A name such as ".flac" is all extension and does not count.
    if (dot == std::string::npos || dot == 0) return false;
    static const std::set<std::string> extensions = {
        "flac", "ogg", "oga", "opus", "mp3", "wav", "wave", "aif", "aiff", "aifc", "caf", "w64",
        // Audio that libsndfile does not read: named among the files skipped.
        "m4a", "aac", "wma", "ape", "wv", "mpc", "alac"};
    return extensions.count(lower(name.substr(dot + 1))) > 0;
}

bool natural_less(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) ++je;
            unsigned long x = strtoul(a.substr(i, ie - i).c_str(), nullptr, 10);
            unsigned long y = strtoul(b.substr(j, je - j).c_str(), nullptr, 10);
            if (x != y) return x < y;
            // Equal numbers may differ in length, as "02" and "2" do, so each side skips its own
            // digits.
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, so the shorter one comes first; equal names give false,
    // as std::sort requires.
    return a.size() - i < b.size() - j;
}

std::vector<AlbumFolder> scan_library(const std::string& top, std::vector<std::string>& unreadable)
{
    // "/music//" becomes "/music", while "/" alone is kept.
    std::string dir = top;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    Walk walk(dir, unreadable);
    walk.folder(dir, ".");
    return std::move(walk.albums);
}
