// The name of the file in which the server saves match n (1..) of a CD
// database lookup, relative to its root; its clients read it back by this
// name.
#pragma once

#include <cstddef>
#include <cstdio>

inline void match_file_name(char* out, size_t size, int n) { snprintf(out, size, "%s/freedbfile%d", "Local", n); }
