/*
 * Reads the tags and the embedded cover of an audio file through TagLib. read_tags() takes what
 * the common tag offers and fills in the rest from the property map. read_embedded_cover() finds
 * the concrete file type by dynamic_cast, because pictures sit in a different place in each
 * format, and passes the list it finds to from_xiph() or from_id3v2(). Both lead to pick(), which
 * chooses by picture type. Each call opens the file anew, and a file TagLib cannot open gives an
 * empty result.
 */
#include "mevractl/tags.h"

#include <cstdlib>

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace {

// Passing true asks TagLib for UTF-8; false would give Latin-1.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// A key can hold several values; the first one counts, and a missing key or an empty list gives
// "".
std::string first(const TagLib::PropertyMap& p, const char* key)
{
    auto it = p.find(key);
    return it == p.end() || it->second.isEmpty() ? "" : utf8(it->second.front());
}

// "3" and "3/12" alike.
int leading_number(const std::string& s) { return atoi(s.c_str()); }

// Copies the bytes, so the result outlives the TagLib file that owns the picture.
std::vector<unsigned char> bytes_of(const TagLib::ByteVector& v)
{
    return std::vector<unsigned char>(v.data(), v.data() + v.size());
}

// Front covers first, then pictures whose type nobody set.
template <typename Picture, typename TypeOf, typename DataOf>
std::vector<unsigned char> pick(const TagLib::List<Picture*>& pictures, TypeOf type_of, DataOf data_of,
                                int front, int other)
{
    // The wanted type is the outer loop, so a front cover late in the list still wins over an
    // earlier picture of type Other. Pictures of further types, a back cover say, are passed over.
    for (int wanted : {front, other})
        for (Picture* p : pictures)
            if (type_of(p) == wanted) return bytes_of(data_of(p));
    return {};
}

std::vector<unsigned char> from_xiph(const TagLib::List<TagLib::FLAC::Picture*>& pictures)
{
    return pick(
        pictures, [](TagLib::FLAC::Picture* p) { return static_cast<int>(p->type()); },
        [](TagLib::FLAC::Picture* p) { return p->data(); }, TagLib::FLAC::Picture::FrontCover,
        TagLib::FLAC::Picture::Other);
}

std::vector<unsigned char> from_id3v2(TagLib::ID3v2::Tag* tag)
{
    if (!tag) return {};
    TagLib::List<TagLib::ID3v2::AttachedPictureFrame*> pictures;
    for (TagLib::ID3v2::Frame* f : tag->frameList("APIC"))
        if (auto* a = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f)) pictures.append(a);
    return pick(
        pictures, [](TagLib::ID3v2::AttachedPictureFrame* p) { return static_cast<int>(p->type()); },
        [](TagLib::ID3v2::AttachedPictureFrame* p) { return p->picture(); },
        TagLib::ID3v2::AttachedPictureFrame::FrontCover, TagLib::ID3v2::AttachedPictureFrame::Other);
}

}  // namespace

FileTags read_tags(const std::string& path)
{
    FileTags t;
    // The false skips the audio properties such as length and bitrate, which are not used here.
    TagLib::FileRef f(path.c_str(), false);
    if (f.isNull() || !f.tag()) return t;
    TagLib::Tag* tag = f.tag();
    t.title = utf8(tag->title());
    t.artist = utf8(tag->artist());
    t.album = utf8(tag->album());
    t.year = static_cast<int>(tag->year());
    t.track = static_cast<int>(tag->track());
    // Album artist, disc and compilation have no place in the common tag;
    // the property map names them alike in every format.
    TagLib::PropertyMap p = f.file()->properties();
    t.album_artist = first(p, "ALBUMARTIST");
    t.disc = leading_number(first(p, "DISCNUMBER"));
    // Tried when the common tag gives 0. A text of "3/12" yields 3, and an empty one 0, which
    // stands for none.
    if (t.track == 0) t.track = leading_number(first(p, "TRACKNUMBER"));
    t.compilation = leading_number(first(p, "COMPILATION")) == 1;
    if (t.track < 0) t.track = 0;
    if (t.disc < 0) t.disc = 0;
    return t;
}

std::vector<unsigned char> read_embedded_cover(const std::string& path)
{
    TagLib::FileRef f(path.c_str(), false);
    if (f.isNull()) return {};
    TagLib::File* file = f.file();
    // FLAC can hold pictures in blocks of its own or inside the Xiph comment; the comment is
    // searched when the blocks give nothing.
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        auto found = from_xiph(flac->pictureList());
        if (found.empty() && flac->hasXiphComment()) found = from_xiph(flac->xiphComment()->pictureList());
        return found;
    }
    if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(file)) return from_id3v2(mp3->ID3v2Tag());
    if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file))
        return vorbis->tag() ? from_xiph(vorbis->tag()->pictureList()) : std::vector<unsigned char>{};
    if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file))
        return opus->tag() ? from_xiph(opus->tag()->pictureList()) : std::vector<unsigned char>{};
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file))
        return wav->hasID3v2Tag() ? from_id3v2(wav->ID3v2Tag()) : std::vector<unsigned char>{};
    if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file))
        return aiff->hasID3v2Tag() ? from_id3v2(aiff->tag()) : std::vector<unsigned char>{};
    // Formats not handled above give no cover, even where read_tags() can read their tags.
    return {};
}
