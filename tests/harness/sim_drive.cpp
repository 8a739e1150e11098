/*
 * Models a CD drive as a directory in which the presence of a file is the state: disc is the disc
 * in the tray, disc.ejected one put out, locked the lock. The insert methods all end in
 * insert_text(), which replaces the disc file in one step, and the queries look at the file system
 * afresh on each call, so nothing is cached between them.
 */
#include "harness/sim_drive.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mevra_test {

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Written aside and renamed, so that the drive never reads half a disc.
void put_file(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".new";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    if (rename(tmp.c_str(), path.c_str()) != 0) perror("sim drive: rename");
}

}  // namespace

std::string audio_disc_text(const std::vector<int64_t>& starts, int64_t leadout)
{
    std::string text = "audio\n";
    for (int64_t s : starts) text += std::to_string(s) + "\n";
    return text + "leadout " + std::to_string(leadout) + "\n";
}

SimulatedDrive::SimulatedDrive(const std::string& dir) : dir_(dir) { mkdir(dir_.c_str(), 0777); }

void SimulatedDrive::insert_audio(const std::vector<int64_t>& starts, int64_t leadout)
{
    insert_text(audio_disc_text(starts, leadout));
}

void SimulatedDrive::insert_tracks(const std::vector<int>& seconds)
{
    std::vector<int64_t> starts;
    // Positions count 75 frames to a second: lengths {2, 3} give starts 150 and 300 and a lead-out
    // of 525.
    int64_t at = 150;
    for (int s : seconds) {
        starts.push_back(at);
        at += static_cast<int64_t>(s) * 75;
    }
    insert_audio(starts, at);
}

void SimulatedDrive::insert_blank() { insert_text("blank\n"); }

void SimulatedDrive::insert_text(const std::string& content) { put_file(dir_ + "/disc", content); }

void SimulatedDrive::remove() { unlink((dir_ + "/disc").c_str()); }

void SimulatedDrive::reinsert_ejected()
{
    // The rename makes has_disc() true and ejected() false together, and replaces a disc already
    // in the tray.
    if (rename((dir_ + "/disc.ejected").c_str(), (dir_ + "/disc").c_str()) != 0)
        perror("sim drive: reinsert");
}

bool SimulatedDrive::has_disc() const { return file_exists(dir_ + "/disc"); }
bool SimulatedDrive::ejected() const { return file_exists(dir_ + "/disc.ejected"); }
bool SimulatedDrive::locked() const { return file_exists(dir_ + "/locked"); }

std::string SimulatedDrive::disc() const
{
    // With no disc the stream fails to open and the result is an empty string.
    std::ifstream in(dir_ + "/disc", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void SimulatedDrive::set_ripping(const std::string& modes) { put_file(dir_ + "/paranoia.cfg", modes); }

}  // namespace mevra_test
