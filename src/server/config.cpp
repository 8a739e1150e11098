/*
 * Looks settings up by scanning mevra.cfg line by line until one begins with the key, ignoring
 * case. get_cfg_item does the reading and the other lookups interpret its result. They all share
 * one static buffer, so a value must be used or copied before the next lookup.
 */
#include "server/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

char value_buffer[1024];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts the value that starts at v in place: a '#' from the value's third
// character on starts a comment, and the blanks before it go with it.
void cut_comment(char* v)
{
    size_t n = strlen(v);
    // Starting at 2 lets a value begin with '#'. "3  # night" becomes "3", while "3#x" stays
    // whole.
    for (size_t i = 2; i < n; ++i) {
        if (v[i] != '#') continue;
        size_t end = i;
        while (end > 0 && is_blank(v[end - 1])) --end;
        v[end] = '\0';
        return;
    }
}

}  // namespace

const char* get_cfg_item(const char* key, int required)
{
    FILE* cfg = fopen("mevra.cfg", "r");
    if (!cfg) {
        fprintf(stderr, "Cannot open configuration file - %s\n", strerror(errno));
        exit(1);
    }
    size_t key_len = strlen(key);
    while (fgets(value_buffer, sizeof value_buffer, cfg)) {
        size_t n = strlen(value_buffer);
        if (n > 0 && value_buffer[n - 1] == '\n') value_buffer[--n] = '\0';
        char* line = value_buffer;
        while (is_blank(*line)) ++line;
        if (*line == '\0' || *line == '#') continue;
        if (strncasecmp(line, key, key_len) != 0) continue;
        char* v = line + key_len;
        while (is_blank(*v) || *v == '=') ++v;
        cut_comment(v);
        // The value lies inside the same buffer, so the two ranges may overlap, which memcpy does
        // not allow.
        memmove(value_buffer, v, strlen(v) + 1);
        fclose(cfg);
        return value_buffer;
    }
    fclose(cfg);
    if (required) {
        fprintf(stderr, "Configuration error: \"%s\"\n", key);
        exit(1);
    }
    value_buffer[0] = '\0';
    return value_buffer;
}

void cfg_copy(char* out, size_t size, const char* key, int required)
{
    snprintf(out, size, "%s", get_cfg_item(key, required));
}

// An absent key reads as "", which converts to 0, so callers cannot tell it from a key set to 0.
int64_t cfg_integer(const char* key)
{
    return strtoll(get_cfg_item(key, 0), nullptr, 10);
}

const char* cfg_or(const char* key, const char* fallback)
{
    const char* v = get_cfg_item(key, 0);
    return *v ? v : fallback;
}

bool cfg_nfs_mounts()
{
    const char* v = get_cfg_item("NFS_MOUNTS", 0);
    // An absent key gives "" and so means yes. The words match by their beginning, so "none" also
    // counts as no, but "0" must stand alone.
    return !(strncasecmp(v, "no", 2) == 0 || strcmp(v, "0") == 0 ||
             strncasecmp(v, "off", 3) == 0 || strncasecmp(v, "false", 5) == 0);
}
