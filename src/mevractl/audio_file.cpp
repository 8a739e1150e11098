/*
 * Turns sound files into track files of 16-bit stereo samples. A probe opens a source and records
 * its length, rate and channels; a conversion opens the same path again, trusts what it finds
 * there and writes the samples out. Sources of one or two channels at the track rate are copied as
 * integers, while the others pass through floats and, when their rate differs, through
 * libsamplerate. The header goes out first with a length of zero to hold its place and is
 * rewritten when the length is known. The smart pointers close the handles on every early return.
 */
#include "mevractl/audio_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <samplerate.h>
#include <sndfile.h>
#include <vector>

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndfileCloser>;
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct ResamplerCloser {
    void operator()(SRC_STATE* s) const { src_delete(s); }
};
using Resampler = std::unique_ptr<SRC_STATE, ResamplerCloser>;

// The header of a track file holding data_bytes of samples.
void put_le(unsigned char* at, uint32_t v, int bytes)
{
    // Lowest byte first, whatever the machine's own order: 44100 is 0xAC44, so four bytes become
    // 44 AC 00 00. bytes may be at most 4, since a shift by 32 or more is undefined here.
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void wav_header(unsigned char out[44], uint32_t data_bytes)
{
    memcpy(out, "RIFF", 4);
    // The RIFF length leaves out its own first eight bytes, so it is the other 36 header bytes
    // plus the samples.
    put_le(out + 4, data_bytes + 36, 4);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_le(out + 16, 16, 4);                // format chunk length
    put_le(out + 20, 1, 2);                 // PCM
    put_le(out + 22, 2, 2);                 // channels
    put_le(out + 24, TRACK_RATE, 4);        // frames per second
    put_le(out + 28, TRACK_RATE * 4, 4);    // bytes per second
    put_le(out + 32, 4, 2);                 // bytes per frame
    put_le(out + 34, 16, 2);                // bits per sample
    memcpy(out + 36, "data", 4);
    put_le(out + 40, data_bytes, 4);
}

int16_t to_sample(float v)
{
    // libsndfile reads 16-bit sources as x / 32768, so this scale gives
    // their samples back exactly.
    float s = std::nearbyint(v * 32768.0f);
    // Full scale, 1.0, becomes 32768, one more than int16_t holds, and resampling can overshoot
    // further. Casting a float that is out of range is undefined, so it is clamped first.
    if (s > 32767.0f) return 32767;
    if (s < -32768.0f) return -32768;
    return static_cast<int16_t>(s);
}

}  // namespace

bool probe_audio(const std::string& path, SourceInfo& info, std::string& error)
{
    SF_INFO sf{};
    SoundFile f(sf_open(path.c_str(), SFM_READ, &sf));
    if (!f) {
        error = sf_strerror(nullptr);
        return false;
    }
    // info is filled only past this test, so a source that passed has a rate that can be divided
    // by.
    if (sf.channels < 1 || sf.samplerate < 1 || sf.frames < 1) {
        error = "no audio in it";
        return false;
    }
    info.path = path;
    info.frames = sf.frames;
    info.rate = sf.samplerate;
    info.channels = sf.channels;
    return true;
}

int64_t track_file_bytes(const SourceInfo& source)
{
    // A SourceInfo that no probe filled has rate 0; it counts as a bare header instead of dividing
    // by zero.
    if (source.rate <= 0) return 44;
    // The cast drops a part frame before the four bytes per frame are counted. One second at 48000
    // Hz gives 48000 * 44100 / 48000 = 44100 frames, so 44 + 176400 = 176444 bytes.
    return 44 + static_cast<int64_t>(static_cast<double>(source.frames) * TRACK_RATE / source.rate) * 4;
}

int64_t convert_to_track(const SourceInfo& source, const std::string& out_path, std::string& error,
                         const Progress& progress)
{
    // The conversion goes by the rate and channels read here; of source it uses only the path.
    SF_INFO sf{};
    SoundFile in(sf_open(source.path.c_str(), SFM_READ, &sf));
    if (!in) {
        error = sf_strerror(nullptr);
        return -1;
    }
    // Large writes: the conversion runs on every core at once and should
    // cost the disk few calls.  The buffer outlives the file, which is
    // flushed as it closes.
    std::vector<char> out_buffer(1 << 20);
    File out(fopen(out_path.c_str(), "wb"));
    if (!out) {
        error = "cannot create " + out_path + ": " + strerror(errno);
        return -1;
    }
    // setvbuf has to come before the first write to the stream.
    setvbuf(out.get(), out_buffer.data(), _IOFBF, out_buffer.size());
    unsigned char header[44];
    wav_header(header, 0);
    // Keeps the first 44 bytes for the real header, so the samples start at their final offset.
    fwrite(header, 1, sizeof header, out.get());

    const bool resample = sf.samplerate != TRACK_RATE;
    Resampler resampler;
    if (resample) {
        int err = 0;
        resampler.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 2, &err));
        if (!resampler) {
            error = std::string("cannot resample: ") + src_strerror(err);
            return -1;
        }
    }
    // Output frames per input frame, as libsamplerate wants it: 0.91875 for a 48000 Hz source.
    const double ratio = static_cast<double>(TRACK_RATE) / sf.samplerate;
    constexpr sf_count_t chunk = 8192;
    int64_t done = 0, written = 0;
    std::vector<int16_t> samples;

    // count is in frames, so twice as many samples are converted. samples must already be large
    // enough for the biggest block, as nothing here grows it.
    auto emit = [&](const float* frames, long count) {
        for (long i = 0; i < count * 2; ++i) samples[static_cast<size_t>(i)] = to_sample(frames[i]);
        fwrite(samples.data(), sizeof(int16_t), static_cast<size_t>(count * 2), out.get());
        written += count;
    };

    if (!resample && sf.channels <= 2) {
        // The common case, a CD-rate file: read as 16-bit samples, which
        // libsndfile gives exactly for a 16-bit source, and write them as
        // they come (mono doubled onto both sides).
        std::vector<int16_t> raw(static_cast<size_t>(chunk * sf.channels));
        samples.resize(static_cast<size_t>(chunk * 2));
        for (;;) {
            sf_count_t got = sf_readf_short(in.get(), raw.data(), chunk);
            if (got <= 0) break;
            const int16_t* frames = raw.data();
            if (sf.channels == 1) {
                for (sf_count_t i = 0; i < got; ++i)
                    samples[static_cast<size_t>(2 * i)] = samples[static_cast<size_t>(2 * i + 1)] = raw[static_cast<size_t>(i)];
                frames = samples.data();
            }
            // A failed write is not noticed at once: the stream's error flag stays set and ferror
            // finds it at the end.
            fwrite(frames, sizeof(int16_t), static_cast<size_t>(got * 2), out.get());
            written += got;
            done += got;
            if (progress && !progress(done)) {
                error = "stopped";
                return -1;
            }
        }
    } else {
        std::vector<float> raw(static_cast<size_t>(chunk * sf.channels));
        std::vector<float> stereo(static_cast<size_t>(chunk * 2));
        // Room for more than one chunk can yield. From 48000 Hz, 8192 frames make about 7526, and
        // the buffer holds 15750.
        std::vector<float> resampled(static_cast<size_t>(chunk * 2 * (ratio + 1) + 64));
        samples.resize(resampled.size());
        for (bool end = false; !end;) {
            sf_count_t got = sf_readf_float(in.get(), raw.data(), chunk);
            // A short read marks the end. A source of exactly 8192 frames therefore takes a second
            // pass with none, which is what tells the resampler that the input is over.
            end = got < chunk;
            // Mono plays on both sides; of more channels the first two are kept.
            for (sf_count_t i = 0; i < got; ++i) {
                const float* frame = &raw[static_cast<size_t>(i * sf.channels)];
                stereo[static_cast<size_t>(2 * i)] = frame[0];
                stereo[static_cast<size_t>(2 * i + 1)] = sf.channels > 1 ? frame[1] : frame[0];
            }
            if (!resample) {
                emit(stereo.data(), static_cast<long>(got));
            } else {
                SRC_DATA d{};
                d.data_in = stereo.data();
                d.input_frames = static_cast<long>(got);
                d.src_ratio = ratio;
                d.end_of_input = end ? 1 : 0;
                // One call may use only part of the input, so the rest is offered again. After the
                // last chunk the calls go on without input until one yields nothing, which draws
                // out the frames the filter still holds.
                do {
                    d.data_out = resampled.data();
                    d.output_frames = static_cast<long>(resampled.size() / 2);
                    if (int err = src_process(resampler.get(), &d); err != 0) {
                        error = std::string("cannot resample: ") + src_strerror(err);
                        return -1;
                    }
                    emit(resampled.data(), d.output_frames_gen);
                    d.data_in += d.input_frames_used * 2;
                    d.input_frames -= d.input_frames_used;
                } while (d.input_frames > 0 || (end && d.output_frames_gen > 0));
            }
            done += got;
            if (progress && !progress(done)) {
                error = "stopped";
                return -1;
            }
        }
    }
    // A file that ends in damage reads as shorter; one that gives nothing
    // at all is no track.
    if (sf_error(in.get()) != SF_ERR_NO_ERROR && written == 0) {
        error = sf_strerror(in.get());
        return -1;
    }
    if (written == 0) {
        error = "no audio in it";
        return -1;
    }
    uint64_t bytes = static_cast<uint64_t>(written) * 4;
    // The RIFF length field is 32 bits and holds the data plus 36, so the data must stay that much
    // below the limit.
    if (bytes > 0xffffffffull - 36) {
        error = "too long for a track file";
        return -1;
    }
    wav_header(header, static_cast<uint32_t>(bytes));
    // The flush makes buffered data reach the file while a failure can still be reported; the
    // closer ignores what fclose returns.
    if (fseek(out.get(), 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, out.get()) != sizeof header ||
        fflush(out.get()) != 0 || ferror(out.get())) {
        error = "cannot write " + out_path + ": " + strerror(errno);
        return -1;
    }
    return written;
}
