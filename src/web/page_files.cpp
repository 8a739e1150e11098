/*
 * Turns a request's path into a file on disk in two stages: the text is checked part by part, then
 * the resolved file is compared with the resolved folder. The extension is looked up before the
 * disk is touched, and the two outputs are written only on success. The folder itself is found
 * from where the running binary lies.
 */
#include "web/page_files.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* type_of(const std::string& name)
{
    static const struct { const char* ext; const char* type; } types[] = {
        {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
    };
    for (const auto& t : types) {
        std::string ext = t.ext;
        // The name must be longer than the extension, and case counts: "A.PNG" has no type and is
        // refused.
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            return t.type;
    }
    return nullptr;
}

bool plain_part(const std::string& part)
{
    if (part.empty() || part[0] == '.') return false;
    for (char c : part)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

std::string real(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

bool page_file(const std::string& page_dir, const std::string& url_path, std::string& file,
               std::string& content_type)
{
    if (url_path.empty() || url_path[0] != '/') return false;
    std::string rel = url_path == "/" ? "index.html" : url_path.substr(1);
    size_t at = 0;
    // With <= a trailing slash gives one more round: "css/" yields "css" and then an empty part,
    // which is refused.
    while (at <= rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        if (!plain_part(rel.substr(at, slash - at))) return false;
        at = slash + 1;
    }
    const char* type = type_of(rel);
    if (!type) return false;
    std::string dir = real(page_dir);
    std::string found = real(page_dir + "/" + rel);
    if (dir.empty() || found.empty() || found.compare(0, dir.size() + 1, dir + "/") != 0) return false;
    struct stat st;
    if (stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    file = found;
    content_type = type;
    return true;
}

std::string default_page_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no ending zero, so the string below is built from the count.
    if (n <= 0) return "web";
    std::string exe(buf, static_cast<size_t>(n));
    std::string bin = exe.substr(0, exe.rfind('/'));
    // Beside the program in a build or a plain install; where the package
    // puts it (/usr/share/mevra/web for /usr/bin) otherwise.
    struct stat st;
    if (stat((bin + "/web").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return bin + "/web";
    std::string packaged = bin.substr(0, bin.rfind('/')) + "/share/mevra/web";
    if (stat(packaged.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return packaged;
    // While this folder does not exist either, page_file() refuses every path, since the folder
    // does not resolve.
    return bin + "/web";
}
