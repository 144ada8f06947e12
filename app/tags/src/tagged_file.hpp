#pragma once

// Opening a file as the TagLib type its bytes say, and the tags of each container as TagLib holds them.

#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "edit_stream.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/tags/file_tags.hpp"

namespace TagLib {
namespace ID3v2 {
class Tag;
class FrameFactory;
} // namespace ID3v2
namespace Ogg {
class XiphComment;
}
namespace MP4 {
class Tag;
}
namespace APE {
class Tag;
}
} // namespace TagLib

namespace vornix::tags_detail {

// An ID3v2.4 tag with a footer, parsed here rather than by TagLib: TagLib 1.13 takes the footer's ten
// bytes off the frames once more (the tag size leaves the footer out already) and loses the last frames.
struct FooterTag;
struct FooterTagDeleter {
  void operator()(FooterTag* tag) const;
};

struct TaggedFile {
  std::unique_ptr<TagLib::File> file;
  TagContainer container = TagContainer::None;
  // An MPEG file's ID3v2.4 tag with a footer: the one in front, or one appended at the end (found by its
  // footer) where there is none in front. It is the file's ID3v2 tag, read and written here.
  std::unique_ptr<FooterTag, FooterTagDeleter> footer_tag;
  long footer_tag_at = 0;             // where it starts, header included
  long footer_tag_length = 0;         // header, frames and footer
  TagLib::IOStream* stream = nullptr; // what `file` reads and saves through

  // The container's own tag, created when `create` (nullptr when the container has none of that kind);
  // the footer tag where there is one.
  [[nodiscard]] TagLib::ID3v2::Tag* id3v2(bool create = false) const;
  [[nodiscard]] TagLib::ID3v2::Tag* footer_id3v2() const;
  [[nodiscard]] TagLib::Ogg::XiphComment* xiph(bool create = false) const;
  [[nodiscard]] TagLib::MP4::Tag* mp4() const;
  [[nodiscard]] TagLib::APE::Tag* ape(bool create = false) const;
};

// The container by the file's first bytes (an ID3v2 tag in front skipped), TagLib's own choice by the
// name and then the content otherwise. A file TagLib cannot read as valid gives no file.
[[nodiscard]] TaggedFile open_tagged(TagLib::IOStream& stream, bool audio_properties);

// A regular file opened for reading (never a FIFO waited on), with the stream TagLib works through.
struct OpenedFile {
  UniqueFd fd;
  struct stat stat {};
  std::unique_ptr<EditStream> stream;
};
// Errors keep the system's code; anything but a regular file is ENOTSUP ("no es un archivo normal").
[[nodiscard]] Result<OpenedFile> open_for_reading(const std::filesystem::path& path);

// Everything the file's tags say, with the stream's facts.
[[nodiscard]] FileTags tags_of(const TaggedFile& file);

// TagLib's ID3v2 frame factory, but keeping the ID3v2.3 frames it would drop on reading (RVAD, TSIZ, TRDA,
// EQUA, TIME): a v2.3 tag is written back as v2.3, where they belong.
[[nodiscard]] TagLib::ID3v2::FrameFactory* id3_frame_factory();

// TagLib's text as UTF-8, and back.
[[nodiscard]] std::string utf8(const TagLib::String& s);
[[nodiscard]] TagLib::String tag_string(std::string_view utf8_text);

} // namespace vornix::tags_detail
