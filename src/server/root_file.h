// Opening the files of the server's tree (albums, playlists, the history,
// links, the log).  Some of its directories are shared with other servers
// and their users, so a name in them may be a symbolic link that leads out
// of the tree, or a FIFO or device: an open of a FIFO would block the
// whole control process, a create through a link would make a file
// anywhere the server's user may write.  Every open here is non-blocking
// and yields a regular file only; the ones that create or rewrite never
// follow a final symbolic link.  They fail with errno set (EINVAL for a file
// that is not a regular one, ELOOP for a final link).
#pragma once

#include <cstdio>

// For reading, as fopen(path, "r").
FILE* open_root_file(const char* path);

// For reading and writing, created empty or emptied, as fopen(path, "w+").
FILE* create_root_file(const char* path);

// For writing, created empty or emptied, as fopen(path, "w").
FILE* rewrite_root_file(const char* path);

// For appending and reading, created when missing, as fopen(path, "a+");
// for appending alone, as fopen(path, "a").
FILE* append_root_file(const char* path, bool readable = false);
