// Requests about single tracks: their status marks and the chains of
// linked tracks that the DJ plays together.
#pragma once

#include <string>
#include <vector>

#include "client/connection.h"
#include "client/playlists.h"
#include "client/request.h"

struct TrackMark {
    const char* name;  // what a user calls it
    int code;          // the request
    char status;       // the status it leaves ('-' also for offline, which drops the file)
    const char* meaning;
};
constexpr TrackMark track_marks[] = {
    {"normal", DONOTPLAY, '-', "may be picked at random"},
    {"shortlist", SHORTLIST, 'S', "on the shortlist"},
    {"noselect", NO_SELECT, 'N', "never picked at random"},
    {"unplayable", UNPLAYABLE, 'U', "never played"},
    {"offline", OFFLINE, '-', "audio file dropped, to be ripped again"},
};
// The mark of a name, or nullptr.
const TrackMark* find_mark(const std::string& name);
// What a track's status character means.
const char* status_meaning(char status);

// Marks the track.
Acked mark_track(Connection& c, const TrackMark& mark, int album, int track,
                 int timeout_ms = default_answer_ms);

// The chain the track belongs to, from its head; empty when it is in none.
// False when no answer came.
bool query_link(Connection& c, int album, int track, std::vector<ListEntry>& chain,
                int timeout_ms = default_answer_ms);

// Puts the track at the end of the chain whose head is head (a track that
// is its own head starts a chain).
Acked link_track(Connection& c, ListEntry track, ListEntry head, int timeout_ms = default_answer_ms);

// Dissolves the chain from head on.
Acked unlink_chain(Connection& c, ListEntry head, int timeout_ms = default_answer_ms);

// Every chain, from the link files the server lists; each chain once.
bool all_links(Connection& c, std::vector<std::vector<ListEntry>>& chains,
               int timeout_ms = default_answer_ms);
