/*
 * Turns mode names into numbers and back, reads the mode, selection and current track from the
 * server, and asks it to change the first two. The changes go through request(), one answer each;
 * get_mode instead sends two requests at once and makes a single wait, during which
 * take_now_playing collects what comes before the last answer. Both setters read p2 1 as success.
 */
#include "client/modes.h"

#include <cstdio>
#include <strings.h>

int mode_number(const std::string& name)
{
    for (int m = 0; m < MODE_COUNT; ++m)
        if (strcasecmp(name.c_str(), mode_names[m]) == 0) return m;
    return -1;
}

std::string mode_name(int mode)
{
    if (mode >= 0 && mode < MODE_COUNT) return mode_names[mode];
    return "mode " + std::to_string(mode);
}

NowPlaying now_playing_from(const Message& msg)
{
    NowPlaying now;
    int remaining = 0, paused = 0;
    // Text that does not parse leaves both at 0, which reads as nothing remaining and not paused.
    sscanf(msg.text, "%d %d", &remaining, &paused);
    now.playing = msg.p2 != NO_ALBUM && msg.p3 >= 1;
    now.album = static_cast<int>(msg.p2);
    now.track = static_cast<int>(msg.p3);
    now.remaining = remaining < 0 ? 0 : remaining;
    now.paused = paused != 0;
    return now;
}

namespace {

struct ModeWait {
    bool mode_seen = false;
    ModeReport* report;
};

// await_code calls this for each message ahead of the GET_PLIST answer. A PLIST_NOW counts only
// once the GET_MODE answer has passed, so an earlier broadcast is ignored; of several later ones
// the last stays.
void take_now_playing(const Message& msg, void* context)
{
    auto* wait = static_cast<ModeWait*>(context);
    if (msg.code == GET_MODE) {
        wait->mode_seen = true;
        wait->report->mode = static_cast<int>(msg.p2);
    } else if (msg.code == PLIST_NOW && wait->mode_seen) {
        wait->report->now = now_playing_from(msg);
    }
}

}  // namespace

Answer get_mode(Connection& c, ModeReport& report, int timeout_ms)
{
    report = ModeReport{};
    if (!c.send(GET_MODE, 0, 0, 0) || !c.send(GET_PLIST, 0, 0, 0)) return Answer::closed;
    ModeWait wait{false, &report};
    auto reply = new_message();
    Answer a = await_code(c, GET_PLIST, *reply, timeout_ms, take_now_playing, &wait);
    if (a != Answer::received) return a;
    // The GET_PLIST answer came without a GET_MODE answer before it, so the mode is unknown and
    // the report counts as unanswered.
    if (!wait.mode_seen) return Answer::timeout;
    report.selection.assign(reply->text, reply->length);
    return a;
}

ModeChange set_mode(Connection& c, int mode, int timeout_ms)
{
    auto reply = new_message();
    // Mode 3 goes out as request 179. The range of mode is not checked here, so that is up to the
    // caller.
    if (request(c, MODE_REQUEST_BASE + mode, 0, 0, "", *reply, timeout_ms) != Answer::received)
        return ModeChange::no_answer;
    return reply->p2 == 1 ? ModeChange::done : ModeChange::not_console;
}

ModeChange set_selection(Connection& c, const std::string& name, int mode, bool announce,
                         std::string& selection, int timeout_ms)
{
    auto reply = new_message();
    if (request(c, SET_PLIST, mode, announce ? 1 : 0, name.c_str(), *reply, timeout_ms) !=
        Answer::received)
        return ModeChange::no_answer;
    ModeChange result = ModeChange::done;
    if (reply->p2 != 1)
        result = reply->p3 == 1   ? ModeChange::not_console
                 : reply->p3 == 2 ? ModeChange::no_such_playlist
                                  : ModeChange::too_small;
    // The server may send its answer a second time, or CHANGE MODE; the
    // answer to GET_PLIST comes after all of them and tells what is chosen.
    auto after = new_message();
    if (request(c, GET_PLIST, 0, 0, "", *after, timeout_ms) != Answer::received)
        return ModeChange::no_answer;
    selection.assign(after->text, after->length);
    return result;
}
