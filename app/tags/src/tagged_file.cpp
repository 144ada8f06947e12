/*
 * Opens a stream as the TagLib file class its leading bytes call for and hands out that file's
 * tags by kind. open_tagged reads the head past a leading ID3v2 tag, builds the matching class
 * through make and, for MPEG, has read_footer_tag look for a v2.4 tag with a footer. Such a tag is
 * parsed from a copy in memory, and the accessors then prefer it to TagLib's own. TaggedFile holds
 * the stream by plain pointer, so the stream must outlive it.
 */
#include "tagged_file.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace vornix::tags_detail {
namespace {

using TagLib::ByteVector;

// The first bytes after an ID3v2 tag that some taggers put in front of any file.
ByteVector head_after_id3(TagLib::IOStream& stream) {
  stream.seek(0);
  ByteVector head = stream.readBlock(12);
  long skip = 0;
  if (head.size() >= 10 && head.startsWith("ID3")) {
    const auto b = [&](int i) { return static_cast<long>(static_cast<unsigned char>(head[i]) & 0x7f); };
    // The tag size is four bytes of seven bits each and leaves out the ten-byte header: 00 00 02
    // 01 is 2 * 128 + 1 = 257, so the skip is 267.
    skip = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    if ((static_cast<unsigned char>(head[5]) & 0x10) != 0) skip += 10; // a footer
    stream.seek(skip);
    head = stream.readBlock(12);
  }
  stream.seek(0);
  return head;
}

template <class M>
struct FirstArgument;
// Matches a const member function that returns bool and takes one argument. The general template
// has no body, so a hook with another signature stops the build.
template <class C, class A>
struct FirstArgument<bool (C::*)(A) const> {
  using type = A;
};

class KeepingFrameFactory final : public TagLib::ID3v2::FrameFactory {
  // TagLib keeps the frame header's type out of reach by name; the hook's own signature gives it.
  using HeaderPtr = FirstArgument<decltype(&KeepingFrameFactory::updateFrame)>::type;

protected:
  // Returning true keeps the frame as it was read. Other versions, and the other v2.3 frames,
  // still get TagLib's own conversion.
  bool updateFrame(HeaderPtr header) const override {
    const ByteVector id = header->frameID();
    if (header->version() == 3 && (id == "RVAD" || id == "TSIZ" || id == "TRDA" || id == "EQUA" || id == "TIME")) return true;
    return FrameFactory::updateFrame(header);
  }
};

// Reads four bytes from `at` without checking the length, so callers make sure of a full ten-byte
// header or footer first.
std::uint32_t syncsafe(const ByteVector& b, unsigned at) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v = (v << 7) | (static_cast<unsigned char>(b[at + i]) & 0x7f);
  return v;
}

// A tag's bytes as a file of its own, for TagLib's tag parser.
class BytesFile final : public TagLib::File {
public:
  explicit BytesFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// Where an ID3v2.4 tag with a footer lies: in front with its footer flag, or appended at the end, its
// footer ("3DI") ending the file or coming before an APE tag and an ID3v1 tag at the end.
struct FooterPlace {
  long at = 0;
  long length = 0;
};
// With `front_tag` only the header at the start is examined, and a tag there without a footer
// gives nothing. Otherwise the search goes backwards from the end of the file.
std::optional<FooterPlace> footer_tag_place(TagLib::IOStream& stream, bool front_tag) {
  const auto block_at = [&](long from, unsigned n) {
    // In a file shorter than the block looked for, the position is negative; the empty result then
    // matches no marker.
    if (from < 0) return ByteVector();
    stream.seek(from);
    return stream.readBlock(n);
  };
  const ByteVector front = block_at(0, 10);
  stream.seek(0);
  // Indexes the bytes directly, so the size must be tested before it is called.
  const auto footer_flag = [](const ByteVector& h) { return h[3] == 4 && (static_cast<unsigned char>(h[5]) & 0x10) != 0; };
  if (front_tag) {
    if (front.size() != 10 || !front.startsWith("ID3") || !footer_flag(front)) return std::nullopt;
    // The size field counts neither header nor footer, ten bytes each: a size of 257 makes a tag
    // of 277 bytes.
    return FooterPlace{.at = 0, .length = 20 + static_cast<long>(syncsafe(front, 6))};
  }
  long end = stream.length();
  if (block_at(end - 128, 3) == "TAG") end -= 128;
  if (const ByteVector ape = block_at(end - 32, 32); ape.size() == 32 && ape.startsWith("APETAGEX")) {
    // An APE tag's size covers its items and its footer but not its header: with a size of 200 and
    // a header, the end moves back 232 bytes.
    const long size = ape.toUInt(12, false);
    const bool header = (static_cast<unsigned char>(ape[23]) & 0x80) != 0;
    end -= size + (header ? 32 : 0);
  }
  const ByteVector footer = block_at(end - 10, 10);
  stream.seek(0);
  if (footer.size() != 10 || !footer.startsWith("3DI") || !footer_flag(footer)) return std::nullopt;
  // The footer repeats the header's size, which leads back to the start: with the end at 5000 and
  // a size of 257, the tag starts at 4723. An "ID3" must stand there, or the match was chance.
  const long start = end - 20 - static_cast<long>(syncsafe(footer, 6));
  if (start < 0 || block_at(start, 3) != "ID3") return std::nullopt;
  stream.seek(0);
  return FooterPlace{.at = start, .length = end - start};
}

} // namespace

// The order of the members matters: the file reads from the stream and the tag from the file, so
// each is built after what it uses and destroyed before it.
struct FooterTag {
  TagLib::ByteVectorStream stream;
  BytesFile file;
  TagLib::ID3v2::Tag tag;
  // The header with its footer flag cleared and the frames: what TagLib parses whole.
  FooterTag(const ByteVector& bytes, const TagLib::ID3v2::FrameFactory* frames)
      : stream(bytes), file(&stream), tag(&file, 0, frames) {}
};

// Defined here because the header only declares FooterTag, and delete needs the complete type.
void FooterTagDeleter::operator()(FooterTag* tag) const { delete tag; }

namespace {

void read_footer_tag(TaggedFile& out, TagLib::IOStream& stream, bool front_tag) {
  const auto place = footer_tag_place(stream, front_tag);
  if (!place) return;
  stream.seek(place->at);
  // Leaves the footer out of the copy: of a 277-byte tag, 267 bytes are read, the header and the
  // 257 its size field announces.
  ByteVector bytes = stream.readBlock(static_cast<unsigned long>(place->length - 10));
  stream.seek(0);
  if (bytes.size() != static_cast<unsigned>(place->length - 10)) return;
  bytes[5] = static_cast<char>(static_cast<unsigned char>(bytes[5]) & ~0x10);
  out.footer_tag.reset(new FooterTag(bytes, id3_frame_factory()));
  // The place and length are those in the file, footer included, so that saving replaces the whole
  // old tag.
  out.footer_tag_at = place->at;
  out.footer_tag_length = place->length;
}

template <class F, class... Args>
TaggedFile make(TagContainer container, TagLib::IOStream& stream, Args&&... args) {
  // The arguments after the stream differ by class: FLAC and MPEG take the frame factory first.
  auto file = std::make_unique<F>(&stream, std::forward<Args>(args)...);
  // An invalid file gives an empty TaggedFile, its `file` null; open_tagged returns that without
  // trying another type.
  if (!file->isValid()) return {};
  return TaggedFile{.file = std::move(file), .container = container, .footer_tag = {}, .stream = &stream};
}

} // namespace

TaggedFile open_tagged(TagLib::IOStream& stream, bool audio_properties) {
  using Style = TagLib::AudioProperties::ReadStyle;
  constexpr Style kStyle = Style::Average;
  auto* frames = id3_frame_factory();
  const ByteVector head = head_after_id3(stream);
  const auto at = [&](unsigned offset, const char* magic) {
    const auto n = static_cast<unsigned>(std::strlen(magic));
    // The size test comes first because a short file gives fewer than twelve bytes.
    return head.size() >= offset + n && head.containsAt(ByteVector(magic, n), offset);
  };
  // The bytes decide where they are clear: a FLAC named .mp3 is still FLAC.
  if (at(0, "fLaC")) return make<TagLib::FLAC::File>(TagContainer::Flac, stream, frames, audio_properties, kStyle);
  if (at(4, "ftyp")) return make<TagLib::MP4::File>(TagContainer::Mp4, stream, audio_properties, kStyle);
  if (at(0, "RIFF") && at(8, "WAVE")) return make<TagLib::RIFF::WAV::File>(TagContainer::Wav, stream, audio_properties, kStyle);
  if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC")))
    return make<TagLib::RIFF::AIFF::File>(TagContainer::Aiff, stream, audio_properties, kStyle);
  if (at(0, "MAC ")) return make<TagLib::APE::File>(TagContainer::Ape, stream, audio_properties, kStyle);
  if (at(0, "wvpk")) return make<TagLib::WavPack::File>(TagContainer::WavPack, stream, audio_properties, kStyle);
  // Ogg only wraps a codec, so each class is asked in turn. An unknown codec gives no file instead
  // of falling through to the MPEG test.
  if (at(0, "OggS")) {
    if (TagLib::Ogg::Opus::File::isSupported(&stream))
      return make<TagLib::Ogg::Opus::File>(TagContainer::OggOpus, stream, audio_properties, kStyle);
    if (TagLib::Ogg::Vorbis::File::isSupported(&stream))
      return make<TagLib::Ogg::Vorbis::File>(TagContainer::OggVorbis, stream, audio_properties, kStyle);
    if (TagLib::Ogg::FLAC::File::isSupported(&stream))
      return make<TagLib::Ogg::FLAC::File>(TagContainer::OggFlac, stream, audio_properties, kStyle);
    if (TagLib::Ogg::Speex::File::isSupported(&stream))
      return make<TagLib::Ogg::Speex::File>(TagContainer::OggSpeex, stream, audio_properties, kStyle);
    return {};
  }
  if (at(0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"))
    return make<TagLib::ASF::File>(TagContainer::Asf, stream, audio_properties, kStyle);
  // What is left is MPEG audio or nothing TagLib reads.
  if (TagLib::MPEG::File::isSupported(&stream)) {
    TaggedFile out = make<TagLib::MPEG::File>(TagContainer::Mpeg, stream, frames, audio_properties, kStyle);
    // `out.file` is null when the file was not valid, and then no footer is looked for.
    if (const auto* mpeg = static_cast<TagLib::MPEG::File*>(out.file.get())) read_footer_tag(out, stream, mpeg->hasID3v2Tag());
    return out;
  }
  return {};
}

TagLib::ID3v2::FrameFactory* id3_frame_factory() {
  static auto* factory = new KeepingFrameFactory(); // never destroyed: workers read it to the end
  return factory;
}

TagLib::ID3v2::Tag* TaggedFile::id3v2(bool create) const {
  TagLib::File* f = file.get();
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
    // Comes before TagLib's own tag even with `create`, so that no second ID3v2 tag is made beside
    // this one.
    if (footer_tag) return &footer_tag->tag;
    return create || m->hasID3v2Tag() ? m->ID3v2Tag(create) : nullptr;
  }
  if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return create || w->hasID3v2Tag() ? w->ID3v2Tag() : nullptr;
  if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return create || a->hasID3v2Tag() ? a->tag() : nullptr;
  // `create` is ignored here: a FLAC file's ID3v2 tag is given only if it already has one.
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) return fl->hasID3v2Tag() ? fl->ID3v2Tag() : nullptr;
  return nullptr;
}

TagLib::ID3v2::Tag* TaggedFile::footer_id3v2() const { return footer_tag ? &footer_tag->tag : nullptr; }

TagLib::Ogg::XiphComment* TaggedFile::xiph(bool create) const {
  TagLib::File* f = file.get();
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) return create || fl->hasXiphComment() ? fl->xiphComment(create) : nullptr;
  // Ogg FLAC comes this way, since its class is an Ogg::File and not a FLAC::File. `create` plays
  // no part.
  if (auto* o = dynamic_cast<TagLib::Ogg::File*>(f)) return dynamic_cast<TagLib::Ogg::XiphComment*>(o->tag());
  return nullptr;
}

TagLib::MP4::Tag* TaggedFile::mp4() const {
  if (auto* m = dynamic_cast<TagLib::MP4::File*>(file.get())) return m->tag();
  return nullptr;
}

TagLib::APE::Tag* TaggedFile::ape(bool create) const {
  TagLib::File* f = file.get();
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) return create || m->hasAPETag() ? m->APETag(create) : nullptr;
  // In these two containers APE is the main tag, so it is created whatever `create` says; only
  // MPEG heeds the argument.
  if (auto* a = dynamic_cast<TagLib::APE::File*>(f)) return a->APETag(true);
  if (auto* w = dynamic_cast<TagLib::WavPack::File*>(f)) return w->APETag(true);
  return nullptr;
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }
// The view is copied into a std::string first because it need not end in a NUL.
TagLib::String tag_string(std::string_view text) { return TagLib::String(std::string(text), TagLib::String::UTF8); }

} // namespace vornix::tags_detail
