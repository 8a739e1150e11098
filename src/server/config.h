// Lookups in mevra.cfg.  Nothing is cached: every lookup reads the file
// afresh, so a running server sees edits (the player re-reads COMP_RATIO).
#pragma once

#include <cstddef>
#include <cstdint>

// The value of key, in a static buffer valid until the next lookup; "" for a
// missing optional key.  No file, or a missing required key, ends the process
// with exit status 1 and a message on standard error.
const char* get_cfg_item(const char* key, int required);

// The value of key copied into out (size bytes, so cut to size - 1 characters).
void cfg_copy(char* out, size_t size, const char* key, int required);

// Optional integer key, read with the usual stop-at-first-non-digit rule.
int64_t cfg_integer(const char* key);

// The programs and services the server reaches outside itself.  Each default
// is the fixed command line a production machine uses; tests point them at
// stand-ins.  Read when they are needed, like every other key.
constexpr const char* default_pulseaudio_start = "/usr/bin/pulseaudio --start";
constexpr const char* default_cdparanoia = "/usr/bin/cdparanoia";
constexpr const char* default_cdrdao = "/usr/bin/cdrdao";
constexpr const char* default_reboot_command = "/sbin/reboot";
constexpr const char* default_shutdown_command = "/sbin/shutdown -hP 0";
constexpr int default_freedb_port = 8880;
// ARCHIVE_HOUR: the hour of the night in which a running DJ archives the
// logs; a value outside 0..23 never archives (the test suite's servers, whose
// logs the tests read, whatever the hour they run at).
constexpr int default_archive_hour = 2;

// The value of an optional key, or fallback when the key is absent or empty.
const char* cfg_or(const char* key, const char* fallback);

// NFS_MOUNTS: true unless the key says no (the directories are shared by
// other means, such as an administrator's fstab or two servers in a test).
bool cfg_nfs_mounts();
