// The name of the file in which the server saves match n (1..) of a CD
// database lookup, relative to its root; its clients read it back by this
// name.
#pragma once

#include <cstddef>
#include <cstdio>

inline void match_file_name(char* out, size_t size, int n) { snprintf(out, size, "%s/freedbfile%d", "Local", n); }

// The front cover the lookup fetched for match n, kept beside it until a
// client makes the album from that match.
inline void match_cover_name(char* out, size_t size, int n) { snprintf(out, size, "%s/cover%d", "Local", n); }
