/*
 * Generates sound files and picture bytes for tests, then tags those files. make_audio writes a
 * sine tone through libsndfile and closes the file before it returns, so tag_file, which needs an
 * existing file, comes after it. tag_file takes no format: it tells the container from the class
 * of the file object TagLib opened. The fake pictures are only a signature and filler bytes,
 * enough for picture_mime to choose a type but not a decodable image.
 */
#include "library_maker.h"

#include <cmath>
#include <memory>
#include <sndfile.h>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

namespace mevra_test {

namespace {

// Lets unique_ptr close the sound file on each way out of make_audio; a null handle from a failed
// open never reaches it.
struct Closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

std::string picture_mime(const std::string& bytes)
{
    // The cast matters where char is signed: the byte 0x89 would otherwise compare as a negative
    // number and a PNG would be labelled a JPEG.
    return bytes.size() > 1 && static_cast<unsigned char>(bytes[0]) == 0x89 ? "image/png" : "image/jpeg";
}

// The caller gets a raw pointer and hands it to addPicture, which takes ownership, so nothing here
// deletes it.
TagLib::FLAC::Picture* flac_picture(const std::string& cover)
{
    auto* p = new TagLib::FLAC::Picture;
    p->setType(TagLib::FLAC::Picture::FrontCover);
    p->setMimeType(picture_mime(cover));
    p->setData(TagLib::ByteVector(cover.data(), static_cast<unsigned>(cover.size())));
    return p;
}

std::string picture(int seed, size_t size, const std::string& magic)
{
    std::string s = magic;
    // Unsigned arithmetic wraps without undefined behaviour, so the same seed, size and signature
    // give the same bytes on each run. A size below the signature's length returns the whole
    // signature: fake_png(1, 4) is 8 bytes long.
    unsigned v = static_cast<unsigned>(seed) * 2654435761u + 1;
    while (s.size() < size) {
        v = v * 1103515245u + 12345u;
        s += static_cast<char>(v >> 16);
    }
    return s;
}

}  // namespace

bool make_audio(const std::string& path, AudioFormat format, double seconds, double freq, int rate, int channels)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    switch (format) {
    case AudioFormat::flac: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case AudioFormat::mp3: info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III; break;
    // Opus accepts only 8, 12, 16, 24 and 48 kHz, so a caller has to pass one of these in place of
    // the default rate.
    case AudioFormat::opus: info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS; break;
    case AudioFormat::wav: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    }
    std::unique_ptr<SNDFILE, Closer> f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!f) return false;
    // Part frames are cut off: 1.5 s at 44100 is 66150 frames, which in stereo makes 132300
    // interleaved samples.
    auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> buf(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<float>(0.3 * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
    return sf_writef_float(f.get(), buf.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
}

bool tag_file(const std::string& path, const TrackTags& t, const std::string& cover)
{
    TagLib::FileRef f(path.c_str());
    if (f.isNull()) return false;
    // Starts from the tags already in the file, because setProperties replaces the whole set and
    // would drop those not listed.
    TagLib::PropertyMap p = f.file()->properties();
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) p.replace(key, TagLib::StringList(TagLib::String(v, TagLib::String::UTF8)));
    };
    put("TITLE", t.title);
    put("ARTIST", t.artist);
    put("ALBUMARTIST", t.album_artist);
    put("ALBUM", t.album);
    if (t.track) put("TRACKNUMBER", std::to_string(t.track));
    // The total is fixed at two, so disc 1 is written as "1/2".
    if (t.disc) put("DISCNUMBER", std::to_string(t.disc) + "/2");
    if (t.year) put("DATE", std::to_string(t.year));
    f.file()->setProperties(p);
    if (!cover.empty()) {
        TagLib::File* file = f.file();
        if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
            flac->addPicture(flac_picture(cover));
        } else if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(file)) {
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
            frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
            frame->setMimeType(picture_mime(cover));
            frame->setPicture(TagLib::ByteVector(cover.data(), static_cast<unsigned>(cover.size())));
            // The argument true creates an ID3v2 tag if the file has none; the tag then owns the
            // frame.
            mp3->ID3v2Tag(true)->addFrame(frame);
        } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
            opus->tag()->addPicture(flac_picture(cover));
        } else {
            // WAV ends here when a cover is given. This comes before save, so the text tags are
            // not written either.
            return false;
        }
    }
    return f.save();
}

std::string fake_jpeg(int seed, size_t size) { return picture(seed, size, "\xff\xd8\xff\xe0"); }
std::string fake_png(int seed, size_t size) { return picture(seed, size, "\x89PNG\r\n\x1a\n"); }

}  // namespace mevra_test
