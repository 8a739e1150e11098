#include "control/dispatch.h"

#include "catalogue/art_requests.h"
#include "catalogue/requests.h"
#include "catalogue/status.h"
#include "cd/cd_control.h"
#include "dj/dj_control.h"
#include "playlists/chain.h"
#include "playlists/modes.h"
#include "playlists/playlist_control.h"
#include "playlists/playlist_file.h"
#include "server/startup.h"

namespace {

// Codes 64..79 that belong to the retrieval of tracks from discs.
bool retrieval_code(uint64_t code)
{
    return code == CANCEL || code == CD_EMPTY || code == CD_READY || code == RIP_DONE ||
           code == RET_QUEUE;
}

bool changes_catalogue(uint64_t code)
{
    return code == ALBUM_WRITE || code == ALBUM_DELETE || code == REFRESH;
}

}  // namespace

void process_message(Message& msg)
{
    switch (msg.code >> 4) {
    case 0x1:  // album requests; a DJ waiting for something to play may now find it
        {
            bool changes = changes_catalogue(msg.code);
            album_request(msg);
            if (changes) run_scheduling_step();
        }
        break;
    case 0x2:  // file requests
        send_file_data(msg);
        break;
    case 0x3:  // playlist editing; a Local only adds, and keeps the Master's queue
        if (master)
            playlist_control(msg);
        else if (msg.code == PLIST_ADD || msg.code == PLIST_ADD_LOCAL)
            playlist_control(msg);
        else if (msg.code == PLIST_READ)
            playlist_chain(msg);
        break;
    case 0x4:  // playback control and the children's reports
        if (retrieval_code(msg.code))
            cd_control(msg);
        else
            dj_control(msg);
        break;
    case 0x5:  // track status and links
        status_modify(msg);
        break;
    case 0x6:  // retrieval and the CD; a Local looks for the track its Master asks for
        if (msg.code == AUDIO)
            dj_control(msg);
        else if (!master && msg.code == RET_REQ)
            cd_retrieval_request(msg);
        else
            cd_control(msg);
        break;
    case 0x7:  // client and offline playlists
        if (msg.code == OFFLINE_PLIST_READ) offline_playlist_read(msg);
        break;
    case 0x8:  // the sound: volume, and the pause told to every client
    case 0xa:  // system
        dj_control(msg);
        break;
    case 0xb:  // playing modes, and the answer to a waiting disc
        if (msg.code == CD_WAITING)
            cd_waiting_answer(msg);
        else
            playing_mode_change(msg);
        break;
    case 0xc:  // album art
        art_request(msg);
        break;
    default:  // families without a handler are dropped without a reply
        break;
    }
}
