/*
 * Stamps each log line with local time, sends it to the open log or else to standard error, and
 * flushes it before returning. Both line writers find their stream through log_stream, so they
 * also work while logfile is null. archive_logs closes that stream, copies log and history to
 * files named by the time, empties both and leaves logfile open again.
 */
#include "server/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

FILE* logfile = nullptr;

namespace {

constexpr const char* log_name = "mevra.log";
constexpr const char* history_name = "history.hst";

FILE* log_stream() { return logfile ? logfile : stderr; }

void write_stamp(FILE* out)
{
    char stamp[32];
    format_log_stamp(stamp, static_cast<long>(time(nullptr)));
    fputs(stamp, out);
}

[[noreturn]] void fail(const char* what)
{
    // errno is read here, so fail has to come straight after the call that failed.
    fprintf(stderr, "%s - %s\n", what, strerror(errno));
    exit(1);
}

// Copies from into a new file named to, line by line as the log is written.
void copy_file(FILE* from, const char* to, const char* failure)
{
    FILE* out = fopen(to, "w");
    if (!out) fail(failure);
    static char line[32768];
    while (fgets(line, sizeof line, from)) fputs(line, out);
    fclose(out);
}

// Logs/YYMMDDhhmmss.log and History/YYMMDDhhmmss.hst, from one clock reading.
void archive_name(char* out, size_t size, const char* dir, const char* ext,
                  const struct tm& lt)
{
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024, 14:07:09, gives
    // Logs/240305140709.log.
    snprintf(out, size, "%s/%2.2d%2.2d%2.2d%2.2d%2.2d%2.2d.%s", dir, lt.tm_year % 100,
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ext);
}

}  // namespace

void format_log_stamp(char* out, long seconds)
{
    time_t t = seconds;
    struct tm lt;
    localtime_r(&t, &lt);
    // Eighteen characters and a terminator, so out needs room for 19 bytes.
    snprintf(out, 18 + 1, "%2.2d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d ", lt.tm_mday,
             lt.tm_mon + 1, lt.tm_year % 100, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

void mevralog(const char* format, ...)
{
    FILE* out = log_stream();
    write_stamp(out);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
    fflush(out);
}

void pr_msg(int caller, const Message& msg)
{
    if (msg.code == ALBUM_READ) return;

    char name[32];
    // A code without a name is shown as eight hex digits: ALERT, 165, becomes 000000A5.
    if (const char* log_name = code_log_name(msg.code))
        snprintf(name, sizeof name, "%-16.16s", log_name);
    else
        snprintf(name, sizeof name, "%8.8lX", static_cast<unsigned long>(msg.code));

    char shown[73];
    size_t n = strnlen(msg.text, 72);
    // A line feed in the text becomes a star, so that it cannot split the log line.
    for (size_t i = 0; i < n; ++i) shown[i] = msg.text[i] == '\n' ? '*' : msg.text[i];
    shown[n] = '\0';

    FILE* out = log_stream();
    write_stamp(out);
    unsigned long p2 = static_cast<unsigned long>(msg.p2);
    unsigned long p3 = static_cast<unsigned long>(msg.p3);
    // The number in parentheses counts the whole text, not just the 72 characters shown; NO_ALBUM
    // in p2 appears as 65534=0xFFFE.
    fprintf(out, "%4.4d: %2ld %s %4.4lX %5ld=0x%4.4lX %5ld=0x%4.4lX (%d)%-72.72s\r\n",
            caller, static_cast<long>(msg.origin), name,
            static_cast<unsigned long>(msg.p1), static_cast<long>(msg.p2), p2,
            static_cast<long>(msg.p3), p3,
            static_cast<int>(strnlen(msg.text, MESSAGE_TEXT_MAX)), shown);
    fflush(out);
}

void archive_logs()
{
    if (logfile) {
        // Written before the copy below, so it becomes the last line of the archived log.
        mevralog("Logs Archived");
        fclose(logfile);
        logfile = nullptr;
    }

    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char archive[64];

    if (FILE* log = fopen(log_name, "r")) {
        archive_name(archive, sizeof archive, "Logs", "log", lt);
        copy_file(log, archive, "Failed to open archive log file");
        fclose(log);
    }

    if (FILE* history = fopen(history_name, "r")) {
        archive_name(archive, sizeof archive, "History", "hst", lt);
        copy_file(history, archive, "Failed to open archive history file");
        fclose(history);
        // Opening for writing empties the history, so this must come after the copy.
        FILE* emptied = fopen(history_name, "w");
        if (!emptied) fail("Failed to open history file");
        fclose(emptied);
    }

    // The first open empties the log; the second, in append mode, makes every write land at its
    // end.
    FILE* fresh = fopen(log_name, "w");
    if (!fresh) fail("Failed to open log file");
    fclose(fresh);
    logfile = fopen(log_name, "a+");
    if (!logfile) fail("Failed to open log file for append");
}
