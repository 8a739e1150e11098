#include "client/volume.h"

namespace {

// Any p2 outside 0..100 asks without changing.
constexpr int64_t ask = 0xfffe;

void take_volume(const Message& m, void* context)
{
    if (m.code == VOLUME) *static_cast<int*>(context) = static_cast<int>(m.p2);
}

// Another client's change comes as a VOLUME too, maybe before the answer: a
// fence behind the request takes the answer and any such change off the
// connection, and the last of them is the volume now.
Answer volume_request(Connection& c, int64_t p2, int& volume, int timeout_ms)
{
    int last = -1;
    if (!c.send(VOLUME, 0, p2, 0)) return Answer::closed;
    Answer a = fence(c, take_volume, &last, timeout_ms);
    if (a == Answer::received && last < 0) return Answer::timeout;  // a server that ignores VOLUME
    if (a == Answer::received) volume = last;
    return a;
}

}  // namespace

Answer read_volume(Connection& c, int& volume, int timeout_ms) { return volume_request(c, ask, volume, timeout_ms); }

Answer set_volume(Connection& c, int wanted, int& volume, int timeout_ms)
{
    return volume_request(c, wanted, volume, timeout_ms);
}
