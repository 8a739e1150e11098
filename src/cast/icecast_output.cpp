#include "cast/icecast_output.h"

#include <opus/opusenc.h>
#include <shout/shout.h>

#include "cast/audio_format.h"

namespace {

int close_nothing(void*) { return 0; }

}  // namespace

// libopusenc hands out the Ogg pages it makes; a failed send stops it.
int IcecastOutput::pages_out(void* user, const unsigned char* data, int32_t len)
{
    return static_cast<IcecastOutput*>(user)->send_pages(data, len) ? 0 : 1;
}

IcecastOutput::IcecastOutput(const CastSettings& settings)
    : ThreadedOutput("icecast", settings.max_behind_ms), settings_(settings)
{
    shout_init();
}

IcecastOutput::~IcecastOutput()
{
    disconnect();
    // libshout 2.4.6 frees a shout_t only while it holds a connection (its
    // test is the wrong way round), and one freed while connected leaks the
    // connection instead.  That is why one is made for the life of the
    // output and opened again for every connection, rather than one made
    // for each: what it keeps of itself then stays one object, not one a
    // second for as long as Icecast is away.
    if (shout_) shout_free(shout_);
}

OggOpusComments* IcecastOutput::comments_for(const TrackInfo& info) const
{
    OggOpusComments* c = ope_comments_create();
    if (!c) return nullptr;
    ope_comments_add(c, "TITLE", info.playing() ? info.title.c_str() : settings_.icecast_name.c_str());
    if (!info.artist.empty()) ope_comments_add(c, "ARTIST", info.artist.c_str());
    if (!info.album_title.empty()) ope_comments_add(c, "ALBUM", info.album_title.c_str());
    return c;
}

bool IcecastOutput::send_pages(const unsigned char* data, int len)
{
    if (send_failed_ || !open_) return false;
    if (shout_send(shout_, data, static_cast<size_t>(len)) != SHOUTERR_SUCCESS) {
        send_failed_ = true;
        return false;
    }
    return true;
}

bool IcecastOutput::set_up()
{
    if (shout_) return true;
    shout_ = shout_new();
    if (!shout_) return false;
    const CastSettings& s = settings_;
    bool set = shout_set_host(shout_, s.icecast.host.c_str()) == SHOUTERR_SUCCESS &&
               shout_set_port(shout_, static_cast<unsigned short>(s.icecast.port)) == SHOUTERR_SUCCESS &&
               shout_set_user(shout_, s.icecast_user.c_str()) == SHOUTERR_SUCCESS &&
               shout_set_password(shout_, s.icecast_password.c_str()) == SHOUTERR_SUCCESS &&
               shout_set_mount(shout_, s.icecast_mount.c_str()) == SHOUTERR_SUCCESS &&
               shout_set_protocol(shout_, SHOUT_PROTOCOL_HTTP) == SHOUTERR_SUCCESS &&
               shout_set_tls(shout_, SHOUT_TLS_DISABLED) == SHOUTERR_SUCCESS &&
               shout_set_content_format(shout_, SHOUT_FORMAT_OGG, SHOUT_USAGE_AUDIO, nullptr) == SHOUTERR_SUCCESS &&
               shout_set_meta(shout_, SHOUT_META_NAME, s.icecast_name.c_str()) == SHOUTERR_SUCCESS &&
               shout_set_audio_info(shout_, SHOUT_AI_BITRATE, std::to_string(s.icecast_bitrate_kbps).c_str()) ==
                   SHOUTERR_SUCCESS &&
               shout_set_audio_info(shout_, SHOUT_AI_SAMPLERATE, "48000") == SHOUTERR_SUCCESS &&
               shout_set_audio_info(shout_, SHOUT_AI_CHANNELS, "2") == SHOUTERR_SUCCESS;
    if (!set) last_error_ = std::string("cannot set up the connection: ") + shout_get_error(shout_);
    return set;
}

bool IcecastOutput::connect()
{
    if (!set_up()) return false;
    if (shout_open(shout_) != SHOUTERR_SUCCESS) {
        last_error_ = shout_get_error(shout_);
        shout_close(shout_);
        return false;
    }
    open_ = true;
    send_failed_ = false;
    if (!start_encoder()) {
        disconnect();
        return false;
    }
    connected_ = true;
    say("source of http://" + settings_.icecast.text() + settings_.icecast_mount);
    return true;
}

bool IcecastOutput::start_encoder()
{
    OpusEncCallbacks callbacks{pages_out, close_nothing};
    OggOpusComments* comments = comments_for(track_);
    int err = 0;
    encoder_ = ope_encoder_create_callbacks(&callbacks, this, comments, cast_rate, 2, 0, &err);
    ope_comments_destroy(comments);
    if (!encoder_) {
        say(std::string("cannot start the Opus encoder: ") + ope_strerror(err));
        return false;
    }
    // Live: packets as soon as their audio is there, and pages at least five
    // times a second, so that a listener is not seconds behind the house.
    ope_encoder_ctl(encoder_, OPE_SET_DECISION_DELAY(0));
    ope_encoder_ctl(encoder_, OPE_SET_MUXING_DELAY(9600));
    ope_encoder_ctl(encoder_, OPUS_SET_BITRATE(settings_.icecast_bitrate_kbps * 1000));
    return true;
}

void IcecastOutput::disconnect()
{
    if (encoder_) {
        // Its last pages would go to a connection that is gone.
        send_failed_ = true;
        ope_encoder_destroy(encoder_);
        encoder_ = nullptr;
    }
    if (open_) shout_close(shout_);
    open_ = false;
    connected_ = false;
}

void IcecastOutput::run()
{
    bool told = false;
    while (!queue_.closed()) {
        if (!open_) {
            // A new stream starts with the title that holds now.
            queue_.discard_audio();
            FeedItem item;
            while (queue_.pop(item, 0))
                if (item.kind == FeedItem::Kind::track) track_ = item.info;
            if (!connect()) {
                if (!told) say("cannot reach http://" + settings_.icecast.text() + settings_.icecast_mount + " (" +
                               last_error_ + "), trying again");
                told = true;
                pause_between_attempts(1000);
                continue;
            }
        }
        told = false;
        FeedItem item;
        if (!queue_.pop(item, 1000)) continue;
        if (item.kind == FeedItem::Kind::track) {
            if (item.info == track_) continue;
            track_ = item.info;
            OggOpusComments* comments = comments_for(track_);
            if (comments) {
                ope_encoder_chain_current(encoder_, comments);
                ope_comments_destroy(comments);
            }
            continue;
        }
        int err = ope_encoder_write(encoder_, reinterpret_cast<const opus_int16*>(item.pcm.data()),
                                    static_cast<int>(item.frames()));
        if (err != OPE_OK || send_failed_) {
            say(std::string("lost the connection: ") + (send_failed_ ? shout_get_error(shout_) : ope_strerror(err)));
            disconnect();
        }
    }
    disconnect();
}
