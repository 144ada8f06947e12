// Reading a file's tags: TagLib's unified keys from every tag the container holds (the main one
// first), what those keys leave out (MP4 freeform atoms, SYLT), the pictures and the stream's facts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "edit_stream.hpp"
#include "tag_keys.hpp"
#include "tagged_file.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"

namespace vornix {
namespace tags_detail {
namespace {

using Texts = std::map<std::string, std::vector<std::string>>;

void add_properties(Texts& out, const TagLib::PropertyMap& map) {
  // Callers add the main tag first. A key whose list came out empty leaves an empty slot, which a
  // later tag may still fill.
  for (const auto& [key, values] : map) {
    auto& slot = out[utf8(key)];
    if (!slot.empty()) continue; // the main tag's value stands
    for (const auto& v : values) slot.push_back(utf8(v));
  }
}

// MP4 freeform atoms TagLib's keys leave out ("----:com.apple.iTunes:replaygain_track_gain"), by
// their upper-cased name.
void add_freeform(Texts& out, TagLib::MP4::Tag& tag) {
  const auto items = tag.itemMap();
  for (const auto& [key, item] : items) {
    const std::string name = utf8(key);
    if (!name.starts_with("----:")) continue;
    // The search starts after "----:", so it finds the colon that ends the owner:
    // "----:com.apple.iTunes:replaygain_track_gain" is kept as "REPLAYGAIN_TRACK_GAIN". A value
    // already under that key from the unified ones stands.
    const std::size_t colon = name.find(':', 5);
    if (colon == std::string::npos) continue;
    auto& slot = out[unicode_upper(name.substr(colon + 1))];
    if (!slot.empty()) continue;
    for (const auto& v : item.toStringList()) slot.push_back(utf8(v));
  }
}

void add_id3_pictures(std::vector<TagPicture>& out, TagLib::ID3v2::Tag& tag) {
  for (auto* frame : tag.frameList("APIC")) {
    const auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    // The frame list holds base frames, so one under this id that is not of the picture class is
    // passed over. Only the size is kept here; front_cover_of copies the bytes.
    if (pic == nullptr) continue;
    out.push_back({.type = static_cast<int>(pic->type()),
                   .mime = utf8(pic->mimeType()),
                   .description = utf8(pic->description()),
                   .size = pic->picture().size()});
  }
}

void add_flac_pictures(std::vector<TagPicture>& out, const TagLib::List<TagLib::FLAC::Picture*>& list) {
  for (const auto* pic : list)
    out.push_back({.type = static_cast<int>(pic->type()),
                   .mime = utf8(pic->mimeType()),
                   .description = utf8(pic->description()),
                   .size = pic->data().size()});
}

std::string mime_of(TagLib::MP4::CoverArt::Format f) {
  switch (f) {
  case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
  case TagLib::MP4::CoverArt::PNG: return "image/png";
  case TagLib::MP4::CoverArt::GIF: return "image/gif";
  case TagLib::MP4::CoverArt::BMP: return "image/bmp";
  // An unknown format gives an empty type, which front_cover_of replaces with what the picture's
  // bytes show.
  default: return {};
  }
}

// "[mm:ss.xx]line" for each stamped text; only millisecond stamps have a time to give.
std::optional<std::string> sylt_as_lrc(TagLib::ID3v2::Tag& tag) {
  for (auto* frame : tag.frameList("SYLT")) {
    const auto* sylt = dynamic_cast<TagLib::ID3v2::SynchronizedLyricsFrame*>(frame);
    if (sylt == nullptr || sylt->timestampFormat() != TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds) continue;
    std::string out;
    for (const auto& line : sylt->synchedText()) {
      char stamp[32];
      const unsigned ms = line.time;
      // Hundredths are cut, not rounded, and minutes run past 59: 83,456 ms gives [01:23.45] and
      // 3,725,000 ms gives [62:05.00]. The longest stamp, from the largest 32-bit time, has five
      // digits of minutes and fits the buffer.
      std::snprintf(stamp, sizeof stamp, "[%02u:%02u.%02u]", ms / 60000, (ms / 1000) % 60, (ms % 1000) / 10);
      out += stamp;
      out += trim_white_space(utf8(line.text));
      out += '\n';
    }
    // The first frame that gives any line wins; further ones, such as other languages, are not
    // merged in.
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

// What the tags hold before interpret_texts gives the texts their meaning.
struct Collected {
  Texts texts;
  std::vector<TagPicture> pictures;
  std::optional<std::string> synced_lyrics;
};

// The order of the calls in each case is the order of precedence, since add_properties keeps the
// first value of a key: moving a line changes which tag wins. The casts rely on `container`
// matching the class of the open file.
Collected collect(const TaggedFile& tf) {
  Collected c;
  TagLib::File& file = *tf.file;
  switch (tf.container) {
  case TagContainer::Mpeg: {
    auto& mpeg = static_cast<TagLib::MPEG::File&>(file);
    if (auto* id3 = tf.id3v2()) {
      add_properties(c.texts, id3->properties());
      add_id3_pictures(c.pictures, *id3);
      c.synced_lyrics = sylt_as_lrc(*id3);
    }
    if (auto* ape = tf.ape()) add_properties(c.texts, ape->properties());
    if (mpeg.hasID3v1Tag()) add_properties(c.texts, mpeg.ID3v1Tag()->properties());
    break;
  }
  case TagContainer::Wav:
  case TagContainer::Aiff:
    if (auto* id3 = tf.id3v2()) {
      add_properties(c.texts, id3->properties());
      add_id3_pictures(c.pictures, *id3);
      c.synced_lyrics = sylt_as_lrc(*id3);
    }
    // Fills only the keys that the ID3v2 tag left empty.
    add_properties(c.texts, file.properties());
    break;
  case TagContainer::Flac: {
    auto& flac = static_cast<TagLib::FLAC::File&>(file);
    if (auto* xiph = tf.xiph()) {
      add_properties(c.texts, xiph->properties());
      add_flac_pictures(c.pictures, xiph->pictureList());
    }
    // FLAC keeps pictures in blocks of its own as well as inside the Vorbis comment. Both are
    // listed, and a picture present in both appears twice.
    add_flac_pictures(c.pictures, flac.pictureList());
    if (auto* id3 = tf.id3v2()) {
      add_properties(c.texts, id3->properties());
      add_id3_pictures(c.pictures, *id3);
    }
    break;
  }
  case TagContainer::OggVorbis:
  case TagContainer::OggOpus:
  case TagContainer::OggFlac:
  case TagContainer::OggSpeex:
    if (auto* xiph = tf.xiph()) {
      add_properties(c.texts, xiph->properties());
      add_flac_pictures(c.pictures, xiph->pictureList());
    }
    break;
  case TagContainer::Mp4:
    if (auto* mp4 = tf.mp4()) {
      add_properties(c.texts, mp4->properties());
      add_freeform(c.texts, *mp4);
      // MP4 covers carry no picture type, so each is listed as a front cover.
      if (mp4->contains("covr")) {
        for (const auto& art : mp4->item("covr").toCoverArtList())
          c.pictures.push_back(
              {.type = kPictureFrontCover, .mime = mime_of(art.format()), .description = {}, .size = art.data().size()});
      }
    }
    break;
  default: add_properties(c.texts, file.properties()); break;
  }
  return c;
}

} // namespace

FileTags tags_of(const TaggedFile& tf) {
  Collected c = collect(tf);
  FileTags out = interpret_texts(c.texts, tf.container);
  out.pictures = std::move(c.pictures);
  // The SYLT frame counts only when the text keys gave no synced lyrics.
  if (!out.synced_lyrics) out.synced_lyrics = std::move(c.synced_lyrics);
  if (const auto* props = tf.file->audioProperties()) {
    // Zero means that TagLib does not know the value; the field then stays unset instead of saying
    // 0.
    if (props->lengthInMilliseconds() > 0) out.duration_secs = props->lengthInMilliseconds() / 1000.0;
    if (props->sampleRate() > 0) out.sample_rate = props->sampleRate();
    if (props->channels() > 0) out.channels = props->channels();
    if (props->bitrate() > 0) out.bitrate_kbps = props->bitrate();
  }
  // A constant-rate MP3 declares its rate in every frame: the average over the file (TagLib's, from the
  // Xing header) is that rate a few percent off. A variable one keeps its average.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(tf.file.get()); mpeg != nullptr && out.bitrate_kbps) {
    if (const long first = mpeg->firstFrameOffset(); first >= 0) {
      const TagLib::MPEG::Header header(mpeg, first, false);
      const int declared = header.isValid() ? header.bitrate() : 0;
      // Within 3 % the declared rate is taken: an average of 312 against 320 gives 800 <= 960, so
      // 320 is shown. An average of 245 against a first frame of 128 gives 11,700 > 384 and stays
      // 245.
      if (declared > 0 && std::abs(*out.bitrate_kbps - declared) * 100 <= declared * 3) out.bitrate_kbps = declared;
    }
  }
  return out;
}

Result<OpenedFile> open_for_reading(const std::filesystem::path& path) {
  // Looked at before opening: anything but a regular file (links followed) is never opened, and the
  // open itself does not wait on a FIFO put in the file's place meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "abrir"));
  if (!S_ISREG(st.st_mode)) return fail(Error("no es un archivo normal", std::make_error_code(std::errc::not_supported)));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return fail(Error::from_errno(errno, "abrir"));
  // Asked again of the descriptor, because the path may have come to name another file since the
  // first look. This second answer is the one kept, so device, inode, size and time belong to the
  // file that is really open.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "abrir"));
  if (!S_ISREG(st.st_mode)) return fail(Error("no es un archivo normal", std::make_error_code(std::errc::not_supported)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was wanted only for the open itself; later reads use the ordinary mode.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  OpenedFile out;
  out.stat = st;
  // The stream borrows the descriptor's number while `fd` owns it, so the OpenedFile must outlive
  // whatever reads through the stream.
  out.stream = std::make_unique<EditStream>(fd.get(), static_cast<std::uint64_t>(st.st_size), path.native());
  out.fd = std::move(fd);
  return out;
}

} // namespace tags_detail

namespace tags_detail {
namespace {

// The front cover of an open file, or its first picture when none says front.
std::optional<PictureData> front_cover_of(const TaggedFile& tf) {
  // Two slots are filled in one pass: the first picture marked as front cover, and the first of
  // any other type as a fallback.
  std::optional<PictureData> first;
  std::optional<PictureData> front;
  const auto offer = [&](int type, const TagLib::String& mime, const TagLib::ByteVector& data) {
    // Empty pictures are skipped, so an empty front cover does not hide a usable one after it.
    if (front || data.isEmpty()) return;
    PictureData p{.mime = utf8(mime), .bytes = std::vector<std::uint8_t>(data.begin(), data.end())};
    // A type without a slash is no MIME type; the picture's own bytes decide instead.
    if (p.mime.empty() || p.mime.find('/') == std::string::npos) p.mime = picture_mime(p.bytes);
    if (type == kPictureFrontCover) front = std::move(p);
    else if (!first) first = std::move(p);
  };
  const auto offer_flac = [&](const TagLib::List<TagLib::FLAC::Picture*>& list) {
    for (const auto* pic : list) offer(static_cast<int>(pic->type()), pic->mimeType(), pic->data());
  };
  if (auto* id3 = tf.id3v2()) {
    for (auto* frame : id3->frameList("APIC"))
      if (const auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
        offer(static_cast<int>(pic->type()), pic->mimeType(), pic->picture());
  }
  // Among several front covers the first offered wins: ID3v2 before FLAC's own blocks, those
  // before the Vorbis comment, MP4 last.
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(tf.file.get())) offer_flac(flac->pictureList());
  if (auto* xiph = tf.xiph()) offer_flac(xiph->pictureList());
  if (auto* mp4 = tf.mp4(); mp4 != nullptr && mp4->contains("covr")) {
    for (const auto& art : mp4->item("covr").toCoverArtList())
      offer(kPictureFrontCover, tag_string(mime_of(art.format())), art.data());
  }
  return front ? std::move(front) : std::move(first);
}

} // namespace
} // namespace tags_detail

TagReading read_file_tags(const std::filesystem::path& path) { return read_file_tags(path, nullptr); }

TagReading read_file_tags(const std::filesystem::path& path, std::optional<PictureData>* front_cover) {
  using namespace tags_detail;
  TagReading out;
  auto opened = open_for_reading(path);
  if (!opened) {
    const auto code = opened.error().code();
    // not_supported is what open_for_reading answers for a folder, a FIFO or another special file.
    // Other causes, such as a denied permission, mean that the file may be there but cannot be
    // read now.
    const bool gone = code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
                      code == std::errc::not_supported || code == std::errc::too_many_symbolic_link_levels;
    out.status = gone ? TagReadStatus::NotAFile : TagReadStatus::Unreadable;
    return out;
  }
  const TaggedFile tf = open_tagged(*opened->stream, true);
  // Looked at before the missing file object: a failed read looks like the end of the file to
  // TagLib, and a damaged disk would otherwise be reported as an unsupported format.
  if (opened->stream->read_failed()) {
    out.status = TagReadStatus::Unreadable;
    return out;
  }
  if (!tf.file) {
    out.status = TagReadStatus::Unsupported;
    return out;
  }
  out.tags = tags_of(tf);
  out.tags.container = tf.container;
  // The picture's bytes are copied only for a caller that asked for them.
  if (front_cover != nullptr && !out.tags.pictures.empty()) *front_cover = front_cover_of(tf);
  // tags_of can still read from the stream, for instance the first MP3 frame's header, so the flag
  // is checked a second time.
  out.status = opened->stream->read_failed() ? TagReadStatus::Unreadable : TagReadStatus::Read;
  return out;
}

// A file that cannot be opened and one without pictures both answer nothing; a caller that must
// tell them apart needs read_file_tags and its status.
std::optional<PictureData> read_front_cover(const std::filesystem::path& path) {
  std::optional<PictureData> front;
  (void)read_file_tags(path, &front);
  return front;
}

} // namespace vornix
