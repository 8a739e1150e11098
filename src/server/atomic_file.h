// Whole-file rewrites that never lose the old file: the new text goes to a
// temporary file in the same directory, which is then renamed over the old.
#pragma once

#include <cstddef>

// Writes size bytes of text as the file path with permissions mode.  On
// failure the old file is left intact, errno tells why and the result says
// which step failed.
enum class WriteResult { ok, open_failed, write_failed };
WriteResult write_file_atomically(const char* path, const char* text, size_t size,
                                  unsigned mode = 0666);

// A write cut short (the server killed between creating its temporary file
// and the rename) leaves the temporary file behind: removes every one of
// them in dir, each with a log line.
void remove_interrupted_writes(const char* dir);
