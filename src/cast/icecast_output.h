// The feed as Ogg Opus to an Icecast mount, as its source, with libshout.
// Every track starts a new Ogg stream in the chain (libopusenc's chaining),
// whose Opus comments carry its title, artist and album: that is how an Ogg
// stream names its tracks to its listeners.  A lost connection is made again
// once a second, with a new stream that starts with the current title.
#pragma once

#include <cstdint>
#include <string>

#include "cast/output.h"
#include "cast/settings.h"

struct OggOpusEnc;
struct OggOpusComments;
struct shout;

class IcecastOutput : public ThreadedOutput {
public:
    explicit IcecastOutput(const CastSettings& settings);
    ~IcecastOutput() override;

private:
    static int pages_out(void* user, const unsigned char* data, int32_t len);
    void run() override;
    bool set_up();
    bool connect();
    void disconnect();
    bool start_encoder();
    bool send_pages(const unsigned char* data, int len);
    OggOpusComments* comments_for(const TrackInfo& info) const;

    CastSettings settings_;
    shout* shout_ = nullptr;   // made once: see the .cpp
    bool open_ = false;
    OggOpusEnc* encoder_ = nullptr;
    TrackInfo track_;
    bool send_failed_ = false;
    std::string last_error_;
};
