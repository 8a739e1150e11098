// Synthetic track files and small helpers shared by the sound tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "sound/sound_constants.h"

// A scratch directory removed at the end of the test.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/mevra-sound-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~ScratchDir()
    {
        std::string cmd = "rm -rf " + path_;
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes a RIFF/WAVE file of interleaved stereo samples (any count, so a
// malformed odd one too); extra bytes go after the samples.
inline void write_wav(const std::string& path, const std::vector<int16_t>& samples,
                      const std::string& extra = "")
{
    uint32_t data = static_cast<uint32_t>(samples.size() * 2 + extra.size());
    unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                           16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x10, 0xb1, 2, 0,
                           4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    uint32_t riff = data + 36;
    memcpy(h + 4, &riff, 4);
    memcpy(h + 40, &data, 4);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(h, 1, sizeof h, f);
    if (!samples.empty()) fwrite(samples.data(), 2, samples.size(), f);
    if (!extra.empty()) fwrite(extra.data(), 1, extra.size(), f);
    fclose(f);
}

// frames stereo frames made by f(frame, channel).
template <typename F>
std::vector<int16_t> make_frames(size_t frames, F f)
{
    std::vector<int16_t> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<int16_t>(f(i, 0));
        s[2 * i + 1] = static_cast<int16_t>(f(i, 1));
    }
    return s;
}

// A deterministic noise value in [-range, range].
inline int noise(uint64_t i, int range)
{
    uint64_t x = i * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<int>(x % (2 * static_cast<uint64_t>(range) + 1)) - range;
}

// Runs a command and returns its standard output.
inline std::string run_output(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string tool(const char* name) { return std::string(MEVRA_BUILD_DIR) + "/" + name; }
