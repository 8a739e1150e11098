// The event log mevra.log: timestamped event lines, message lines for failed
// sends, and the archive step that moves the log and history aside.
#pragma once

#include <cstdio>

#include "server/message.h"

// The open log, or nullptr before start-up has archived the previous one
// (lines asked for before then go to standard error).
extern FILE* logfile;

// One event line: timestamp, the formatted text, a line feed; flushed at once.
// Outside text goes in as an argument ("%s"), never as the format.
void mevralog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One message line for msg, tagged with the caller number.
void pr_msg(int caller, const Message& msg);

// Archives mevra.log into Logs/ and history.hst into History/, then opens a
// fresh log.  Any failure ends the process with exit status 1.
void archive_logs();

// The timestamp "dd/mm/yy hh:mm:ss " for the given time, into out (18 bytes).
void format_log_stamp(char* out, long seconds);
