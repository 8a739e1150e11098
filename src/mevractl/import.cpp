// import: a folder of audio files becomes a new catalogue album, its tracks
// written into the server's Media directory and announced with ALBUM_WRITE.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "client/albums.h"
#include "client/root_config.h"
#include "mevractl/audio_file.h"
#include "mevractl/records.h"
#include "mevractl/verbs.h"

namespace {

// Text from tags and file names goes into the album file, whose lines it
// must not break: control characters become spaces, and it is cut to the
// field's 66 bytes without splitting a character.
std::string field_text(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    size_t b = out.find_first_not_of(' ');
    size_t e = out.find_last_not_of(' ');
    out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
    if (out.size() > FIELD_MAX) {
        size_t n = FIELD_MAX;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
        out.resize(n);
        while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
}

// A title from a file name: no folder, no extension, no leading track
// number ("01 - ", "01. ", "1_"), underscores as spaces.
std::string title_from_name(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    size_t i = 0;
    while (i < name.size() && isdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i > 0 && i < name.size()) {
        size_t j = i;
        while (j < name.size() && strchr(" .-_", name[j])) ++j;
        if (j > i && j < name.size()) name = name.substr(j);
    }
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Orders file names as people number them: "2 x" before "10 x".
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
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

std::vector<SourceInfo> audio_files(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) usage_error("cannot read the folder " + dir + ": " + strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), natural_less);
    std::vector<SourceInfo> files;
    for (const auto& n : names) {
        SourceInfo info;
        if (probe_audio(dir + "/" + n, info))
            files.push_back(info);
        else
            std::cerr << "mevractl: skipping " << n << ": not an audio file libsndfile reads\n";
    }
    // The tracks' own numbers decide the order when every file has one.
    bool numbered = !files.empty() && std::all_of(files.begin(), files.end(),
                                                  [](const SourceInfo& f) { return f.track_number > 0; });
    if (numbered)
        std::stable_sort(files.begin(), files.end(),
                         [](const SourceInfo& a, const SourceInfo& b) { return a.track_number < b.track_number; });
    return files;
}

// The same tag on every file, or "".
std::string common(const std::vector<SourceInfo>& files, std::string SourceInfo::*tag)
{
    std::string first = field_text(files.front().*tag);
    for (const auto& f : files)
        if (field_text(f.*tag) != first) return "";
    return first;
}

struct Names {
    std::string artist, title;
};

Names album_names(const std::vector<SourceInfo>& files, const std::string& dir, std::string artist,
                  std::string title)
{
    // A folder named "Artist - Album" names both when the tags do not.
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder = folder.substr(folder.find_last_of('/') + 1);
    size_t dash = folder.find(" - ");
    std::string folder_artist = dash == std::string::npos ? "" : folder.substr(0, dash);
    std::string folder_title = dash == std::string::npos ? folder : folder.substr(dash + 3);
    if (artist.empty()) artist = common(files, &SourceInfo::artist);
    if (artist.empty()) {
        bool any = std::any_of(files.begin(), files.end(), [](const SourceInfo& f) { return !field_text(f.artist).empty(); });
        artist = any ? "Various Artists" : folder_artist;
    }
    if (artist.empty()) artist = "Unknown Artist";
    if (title.empty()) title = common(files, &SourceInfo::album);
    if (title.empty()) title = folder_title;
    return {field_text(artist), field_text(title)};
}

AlbumEntry make_entry(const std::string& artist, const std::string& title, long seconds, int online)
{
    AlbumEntry e{};
    snprintf(e.artist, sizeof e.artist, "%s", artist.c_str());
    snprintf(e.title, sizeof e.title, "%s", title.c_str());
    snprintf(e.duration, sizeof e.duration, "%s", entry_duration(seconds).c_str());
    e.status = '-';
    e.online = online;
    return e;
}

std::string track_file(const std::string& media, int album, int track)
{
    char name[32];
    snprintf(name, sizeof name, "/%4.4d_%2.2d.wav", album, track);
    return media + name;
}

// The first free catalogue number from first on; 0 when the catalogue is full.
int free_album(Context& ctx, int first)
{
    auto reply = new_message();
    ctx.ask(ALBUM_NEW, first, 0, "", *reply);
    return static_cast<int>(reply->p2);
}

class ProgressBar {
public:
    explicit ProgressBar(bool shown) : shown_(shown) {}
    void start(int track, int tracks, const std::string& title)
    {
        label_ = std::to_string(track) + "/" + std::to_string(tracks) + " " + title;
        if (text_width(label_) > 40) label_ = label_.substr(0, 40);
        last_ = -1;
    }
    void update(int64_t done, int64_t total)
    {
        if (!shown_) return;
        int percent = total > 0 ? static_cast<int>(std::min<int64_t>(100, done * 100 / total)) : 0;
        if (percent == last_) return;
        last_ = percent;
        int filled = percent * 30 / 100;
        fprintf(stderr, "\r%-40s [%s%s] %3d%%", label_.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(30 - filled), ' ').c_str(), percent);
        fflush(stderr);
    }
    void finish()
    {
        if (shown_) fprintf(stderr, "\n");
    }

private:
    bool shown_;
    std::string label_;
    int last_ = -1;
};

void remove_files(const std::vector<std::string>& paths)
{
    for (const auto& p : paths) unlink(p.c_str());
}

void import(Context& ctx, const std::string& dir, const std::string& artist_arg, const std::string& title_arg)
{
    std::string root = ctx.settings.root;
    if (root.empty())
        if (const char* m = getenv("MEVRA"); m && *m) root = m;
    if (root.empty())
        usage_error("import writes the tracks into the server's Media directory: give the server's root "
                    "with --root DIR (or $MEVRA)");
    RootConfig cfg;
    std::string error;
    if (!read_root_config(root, cfg, error)) usage_error("--root: " + error);
    std::string media = find_media_dir(root, cfg, error);
    if (media.empty())
        refuse("the server's Media directory is not reachable (" + error +
               "); import runs on the server's machine, or where its Media directory is shared");

    auto files = audio_files(dir);
    if (files.empty()) refuse("no audio files in " + dir);
    if (files.size() > static_cast<size_t>(MAX_TRACKS))
        refuse(std::to_string(files.size()) + " audio files in " + dir + ": an album holds at most 99 tracks");
    Names names = album_names(files, dir, artist_arg, title_arg);

    int album = free_album(ctx, 1);
    if (album == 0) refuse("the catalogue is full");
    int tracks = static_cast<int>(files.size());
    ProgressBar bar(isatty(STDERR_FILENO) == 1);
    std::vector<std::string> parts;
    ClientAlbum made;
    made.number = album;
    made.entries.push_back(AlbumEntry{});
    long total = 0;
    for (int t = 1; t <= tracks; ++t) {
        const SourceInfo& f = files[static_cast<size_t>(t - 1)];
        std::string title = field_text(f.title);
        if (title.empty()) title = field_text(title_from_name(f.path));
        // An empty title would end the album where it stands.
        if (title.empty()) title = "Track " + std::to_string(t);
        std::string artist = field_text(f.artist);
        if (artist.empty()) artist = names.artist;
        // Written under a hidden name and renamed when whole, so the DJ never
        // finds a half-written track.
        std::string part = media + "/.import-" + std::to_string(getpid()) + "-" + std::to_string(t) + ".wav";
        parts.push_back(part);
        bar.start(t, tracks, title);
        int64_t frames = convert_to_track(f, part, error, [&](int64_t done, int64_t all) { bar.update(done, all); });
        bar.finish();
        if (frames < 0) {
            remove_files(parts);
            refuse(error);
        }
        long seconds = static_cast<long>((frames + TRACK_RATE / 2) / TRACK_RATE);
        total += seconds;
        made.entries.push_back(make_entry(artist, title, seconds, 1));
    }
    made.entries[0] = make_entry(names.artist, names.title, total, 0);

    // Another client may have taken the number meanwhile.
    int still = free_album(ctx, album);
    if (still != album) {
        album = still == 0 ? 0 : still;
        if (album == 0) {
            remove_files(parts);
            refuse("the catalogue is full");
        }
        made.number = album;
    }
    std::vector<std::string> finals;
    for (int t = 1; t <= tracks; ++t) {
        std::string final_path = track_file(media, album, t);
        if (rename(parts[static_cast<size_t>(t - 1)].c_str(), final_path.c_str()) != 0) {
            std::string why = strerror(errno);
            remove_files(parts);
            remove_files(finals);
            refuse("cannot put " + final_path + " in place: " + why);
        }
        chmod(final_path.c_str(), 0666);
        finals.push_back(final_path);
    }
    auto reply = new_message();
    ctx.ask(ALBUM_WRITE, album, 0, album_text(made), *reply);

    if (ctx.want_json()) {
        ctx.print(album_json(made, true));
        return;
    }
    std::cout << "album " << album_number(album) << " " << names.artist << " - " << names.title << ": "
              << tracks << " track" << (tracks == 1 ? "" : "s") << ", " << format_duration(total) << "\n";
}

}  // namespace

void add_import_verb(Verbs& verbs)
{
    Context& ctx = verbs.ctx();
    static std::string dir, artist, title;
    auto* i = verbs.add("import",
                        "make a folder of audio files (WAV, FLAC, Ogg, ...) a new album; runs where the "
                        "server's Media directory is reachable (--root)",
                        "mevractl --root /srv/mevra import ~/Music/Some\\ Album --artist 'Some Artist'",
                        [&] { import(ctx, dir, artist, title); });
    i->add_option("DIR", dir, "the folder")->required();
    i->add_option("--artist", artist, "the album's artist (default: from the tags or the folder name)");
    i->add_option("--album", title, "the album's title (default: from the tags or the folder name)");
}
