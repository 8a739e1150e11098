// The link file reader and the walk along a chain: the input holds up to
// five link files (for tracks 0001_01..0001_05, cut at '|'), and every
// chain is walked from each of them.
#include <cstring>
#include <string>

#include "catalogue/links.h"
#include "fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (int t = 1; t <= 5; ++t) {
        char name[32];
        snprintf(name, sizeof name, "Links/0001_%02d", t);
        if (at > all.size()) {
            unlink(name);
            continue;
        }
        size_t bar = all.find('|', at);
        std::string file = all.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        fuzz::write_file(name, reinterpret_cast<const uint8_t*>(file.data()), file.size());
        at = bar == std::string::npos ? all.size() + 1 : bar + 1;
    }
    TrackRef members[120];
    for (int t = 0; t <= 6; ++t) {
        int n = chain_members(1, t, members, 120);
        if (n < 0 || n > 120) abort();
        LinkLine line;
        (void)read_link(1, t, line);
    }
    LinkLine line;
    (void)parse_link_line(all.c_str(), line);
    return 0;
}
