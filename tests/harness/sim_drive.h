// The simulated CD drive as tests handle it: discs put into the tray and
// taken out by writing and removing the file the drive reads (README, "The
// simulated CD drive").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mevra_test {

class SimulatedDrive {
public:
    // The drive's directory, created empty (the tray is empty).
    explicit SimulatedDrive(const std::string& dir);
    const std::string& dir() const { return dir_; }

    // An audio disc whose tracks start at the given frames (lead-in
    // included), ending at leadout.
    void insert_audio(const std::vector<int64_t>& starts, int64_t leadout);
    // An audio disc of tracks of the given lengths in seconds, from frame 150.
    void insert_tracks(const std::vector<int>& seconds);
    void insert_blank();
    void insert_text(const std::string& content);  // the disc file exactly so
    void remove();                                // the disc taken out
    void reinsert_ejected();                      // the ejected disc put back

    bool has_disc() const;
    bool ejected() const;  // an eject has put the disc out
    bool locked() const;
    std::string disc() const;

    // What the cdparanoia stand-in does with tracks: lines "TRACK MODE"
    // (slow, fail, vanish, short); see tests/cd/cdparanoia.
    void set_ripping(const std::string& modes);

private:
    std::string dir_;
};

// The disc id of a disc of tracks of these lengths in seconds, as the
// drive reads it from SimulatedDrive::insert_tracks.
int64_t disc_id_of(const std::vector<int>& seconds);

// The disc file text of an audio disc.
std::string audio_disc_text(const std::vector<int64_t>& starts, int64_t leadout);

}  // namespace mevra_test
