// The configuration reader: any file as mevra.cfg, looked up with keys that
// are prefixes of one another, as the server's own are.
#include <cstring>

#include "fuzz_dir.h"
#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enter_work_dir();
    fuzz::write_file("mevra.cfg", data, size);
    for (const char* key : {"SERVER_MODE", "SERVER", "MASTER_PORT", "TIMEOUT", "COMP_RATIO", "#",
                            "", "NFS_MOUNTS"}) {
        const char* v = get_cfg_item(key, 0);
        if (strlen(v) >= 1024) abort();
    }
    (void)cfg_integer("TIMEOUT");
    (void)cfg_nfs_mounts();
    char out[16];
    cfg_copy(out, sizeof out, "SERVER_NAME", 0);
    return 0;
}
