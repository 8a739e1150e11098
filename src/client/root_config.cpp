/*
 * Reads the master's address and root from a configuration file under a given root, and picks a
 * Media directory that this process can write to. The configuration reader works on the current
 * directory, so read_root_config enters the root through InDirectory and leaves it on return.
 * find_media_dir then uses the master_root obtained that way as its second choice.
 */
#include "client/root_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/config.h"

namespace {

// The server's reader looks in the working directory; it is moved to the
// root for the lookups and back afterwards.
class InDirectory {
public:
    // The old directory is kept as a descriptor, and chdir is not tried without one, since there
    // would be no way back. The working directory belongs to the whole process, so other threads
    // see the change while this object lives.
    explicit InDirectory(const std::string& dir)
        : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        ok_ = saved_ >= 0 && chdir(dir.c_str()) == 0;
    }
    ~InDirectory()
    {
        if (saved_ >= 0) {
            if (fchdir(saved_) != 0) _exit(1);  // nothing relative would be right any more
            ::close(saved_);
        }
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_ = false;
};

// Why dir cannot take new files; "" when it can.
std::string unwritable(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    // Creating a file in a directory takes search permission as well as write permission.
    if (access(dir.c_str(), W_OK | X_OK) != 0) return strerror(errno);
    return "";
}

}  // namespace

bool read_root_config(const std::string& root, RootConfig& config, std::string& error)
{
    std::string file = root + "/mevra.cfg";
    if (access(file.c_str(), R_OK) != 0) {
        error = "cannot read " + file + ": " + strerror(errno);
        return false;
    }
    InDirectory in(root);
    if (!in.ok()) {
        error = "cannot enter " + root + ": " + strerror(errno);
        return false;
    }
    config.host = get_cfg_item("MASTER_SERVER", 0);
    config.port = static_cast<int>(cfg_integer("MASTER_PORT"));
    config.master_root = get_cfg_item("MASTER_ROOT", 0);
    return true;
}

std::string find_media_dir(const std::string& root, const RootConfig& config, std::string& error)
{
    std::string here = root + "/Media";
    std::string why = unwritable(here);
    if (why.empty()) return here;
    // The reason is stored before the second choice is tried, so error can be filled even when a
    // directory is returned; the result alone tells success.
    error = here + ": " + why;
    if (!config.master_root.empty() && config.master_root != root) {
        std::string shared = config.master_root + "/Media";
        std::string why_shared = unwritable(shared);
        if (why_shared.empty()) return shared;
        error += "; " + shared + ": " + why_shared;
    }
    return "";
}
