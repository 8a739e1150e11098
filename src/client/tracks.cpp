/*
 * Turns operations on tracks into requests, and the lines of replies into album and track pairs.
 * Marking and linking hand back the server's acknowledgement; the readers return false when no
 * answer comes. The full list of chains rests on the single query, put only for listed members
 * that no earlier reply covered.
 */
#include "client/tracks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const TrackMark* find_mark(const std::string& name)
{
    for (const TrackMark& m : track_marks)
        if (name == m.name) return &m;
    return nullptr;
}

const char* status_meaning(char status)
{
    switch (status) {
    case 'S': return "shortlist";
    case 'N': return "noselect";
    case 'U': return "unplayable";
    default: return "normal";
    }
}

Acked mark_track(Connection& c, const TrackMark& mark, int album, int track, int timeout_ms)
{
    Acked a = request_ack(c, mark.code, album, track, "", timeout_ms);
    // A Master answers an offline track's queue entry after the
    // acknowledgement; it is waited out here.
    if (a && mark.code == OFFLINE && fence(c, nullptr, nullptr, timeout_ms) != Answer::received)
        a.outcome = Ack::no_answer;
    // no_answer can thus come back although the server had acknowledged the mark.
    return a;
}

bool query_link(Connection& c, int album, int track, std::vector<ListEntry>& chain, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, LINK_QUERY, album, track, "", *reply, timeout_ms) != Answer::received) return false;
    chain.clear();
    // A p2 other than 1 is still an answer: true, with the chain left empty.
    if (reply->p2 != 1) return true;
    const char* p = reply->text;
    while (*p) {
        ListEntry e;
        if (sscanf(p, "%d %d", &e.album, &e.track) == 2) chain.push_back(e);
        const char* nl = strchr(p, '\n');
        if (!nl) break;
        p = nl + 1;
    }
    return true;
}

Acked link_track(Connection& c, ListEntry track, ListEntry head, int timeout_ms)
{
    char text[32];
    snprintf(text, sizeof text, "%d %d", head.album, head.track);
    return request_ack(c, LINK_TRACK, track.album, track.track, text, timeout_ms);
}

Acked unlink_chain(Connection& c, ListEntry head, int timeout_ms)
{
    // The same request as linking, with 0 0 in place of a head.
    return request_ack(c, LINK_TRACK, head.album, head.track, "0 0", timeout_ms);
}

bool all_links(Connection& c, std::vector<std::vector<ListEntry>>& chains, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, DIRLIST, 0, 0, "Links", *reply, timeout_ms) != Answer::received) return false;
    std::vector<ListEntry> members;
    const char* p = reply->text;
    while (*p) {
        ListEntry e;
        // A name such as 0012_03 gives album 12, track 3; names of another form are skipped.
        if (sscanf(p, "%4d_%2d", &e.album, &e.track) == 2) members.push_back(e);
        const char* nl = strchr(p, '\n');
        if (!nl) break;
        p = nl + 1;
    }
    chains.clear();
    std::vector<ListEntry> seen;
    for (ListEntry m : members) {
        // With 0012_03 and 0012_04 in one chain, the first reply names both and the second is not
        // asked for.
        if (std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
        std::vector<ListEntry> chain;
        // Chains found before a failure stay in chains.
        if (!query_link(c, m.album, m.track, chain, timeout_ms)) return false;
        if (chain.empty()) continue;
        seen.insert(seen.end(), chain.begin(), chain.end());
        // Covers m even when the reply leaves it out, so a repeated name is not queried again.
        if (std::find(chain.begin(), chain.end(), m) == chain.end()) seen.push_back(m);
        chains.push_back(std::move(chain));
    }
    return true;
}
