/*
 * Keeps the last known track and pause state of one server and calls changed_ when either differs.
 * The owner's loop calls ensure_connected, waits on fd and then calls readable; track notices and
 * the answer to refresh both end in apply, which compares and reports. Naming a track may need an
 * album request in the middle of handling a message, so messages met during that wait are queued
 * in passed_over_, and readable handles them before it reads the socket again.
 */
#include "cast/server_watch.h"

#include <cstdio>

#include "client/request.h"
#include "server/clock.h"

namespace {

// Runs inside await_code while album waits for its answer; context is the passed_over_ queue,
// which owns the copies and keeps them in order of arrival.
void keep_passed_over(const Message& msg, void* context)
{
    auto* kept = static_cast<std::deque<std::unique_ptr<Message>>*>(context);
    auto copy = std::make_unique<Message>(msg);
    kept->push_back(std::move(copy));
}

}  // namespace

ServerWatch::ServerWatch(HostPort server, Changed changed)
    : server_(std::move(server)), changed_(std::move(changed)), msg_(new_message())
{
}

bool ServerWatch::ensure_connected()
{
    if (c_.is_open()) return true;
    long now = monotonic_ms();
    if (now < next_attempt_ms_) return false;
    // Set before the attempt, so that a failed open also counts towards the one-second limit.
    next_attempt_ms_ = now + 1000;
    if (!c_.open(server_.host, server_.port, 2000)) return false;
    fprintf(stderr, "mevra-cast: following the server at %s\n", server_.text().c_str());
    // Albums rewritten while there was no connection were not announced here, so the cached ones
    // may be stale.
    albums_.clear();
    refresh();
    // refresh may have closed the connection again through lost.
    return c_.is_open();
}

void ServerWatch::lost()
{
    if (!c_.is_open()) return;
    c_.close();
    passed_over_.clear();
    fprintf(stderr, "mevra-cast: lost the server at %s\n", server_.text().c_str());
}

void ServerWatch::refresh()
{
    if (!c_.is_open()) return;
    ModeReport report;
    if (get_mode(c_, report) != Answer::received) return lost();
    apply(report.now);
}

bool ServerWatch::send(int code)
{
    if (!c_.is_open() || !c_.send(static_cast<uint64_t>(code), 0, 0, 0)) {
        lost();
        return false;
    }
    return true;
}

void ServerWatch::readable(bool socket_ready)
{
    while (c_.is_open()) {
        if (!passed_over_.empty()) {
            // Taken off the queue before it is handled, because handle can reach album, which may
            // append to the same queue.
            std::unique_ptr<Message> m = std::move(passed_over_.front());
            passed_over_.pop_front();
            handle(*m);
            continue;
        }
        if (!socket_ready && !c_.message_buffered()) return;
        // Poll's finding covers one read; further reads need a message already in the buffer.
        socket_ready = false;
        Connection::Read r = c_.read(*msg_, 1);
        if (r == Connection::Read::closed) return lost();
        if (r == Connection::Read::timeout) return;
        handle(*msg_);
    }
}

void ServerWatch::handle(const Message& msg)
{
    switch (msg.code) {
    case PLIST_NOW: {
        NowPlaying now = now_playing_from(msg);
        // A skip's notice (track 0) says only that the track fades out; the
        // next track's own PLIST_NOW follows.
        if (now.playing) apply(now);
        break;
    }
    case ALBUM_WRITTEN:
    case ALBUM_DELETED: {
        int number = static_cast<int>(msg.p2);
        albums_.erase(number);
        if (now_.playing() && number == now_.album) {
            TrackInfo again = describe(now_.album, now_.track);
            if (!(again == now_)) {
                now_ = again;
                changed_(now_, paused_);
            }
        }
        break;
    }
    default: break;
    }
}

void ServerWatch::apply(const NowPlaying& now)
{
    TrackInfo info = now.playing ? describe(now.album, now.track) : TrackInfo{};
    bool paused = now.playing && now.paused;
    if (info == now_ && paused == paused_) return;
    now_ = info;
    paused_ = paused;
    changed_(now_, paused_);
}

const ClientAlbum* ServerWatch::album(int number)
{
    if (auto it = albums_.find(number); it != albums_.end()) return &it->second;
    if (!c_.is_open() || !c_.send(ALBUM_READ, 0, number, 0)) return nullptr;
    auto reply = new_message();
    if (await_code(c_, ALBUM_READ, *reply, default_answer_ms, keep_passed_over, &passed_over_) != Answer::received)
        return nullptr;
    ClientAlbum a = album_from_text(number, reply->text, reply->length);
    // A failed lookup is not cached, so the next one asks the server again.
    if (a.entries.empty()) return nullptr;
    return &(albums_[number] = std::move(a));
}

TrackInfo ServerWatch::describe(int album_number, int track)
{
    TrackInfo info;
    info.album = album_number;
    info.track = track;
    const ClientAlbum* a = album(album_number);
    if (a && a->has_track(track)) {
        info.title = a->track(track).title;
        info.artist = a->track(track).artist;
        info.album_title = a->header().title;
    }
    if (info.title.empty()) {
        char label[32];
        // Without a title, track 3 of album 12 is shown as 0012/03.
        snprintf(label, sizeof label, "%04d/%02d", album_number, track);
        info.title = label;
    }
    return info;
}
