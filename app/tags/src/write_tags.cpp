// Applying a change to the tags TagLib read, container by container, and saving them through the
// stream (which keeps the result aside). Each edit touches only the frames, comments or atoms of the
// fields it was given; the others are left as TagLib parsed them.

#include "write_tags.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2synchdata.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <string>

#include "tag_keys.hpp"
#include "vornix/base/text.hpp"

namespace vornix::tags_detail {
namespace {

using TagLib::ByteVector;
using TagLib::String;
using TagLib::StringList;

constexpr std::string_view kReferenceLoudness = "-18.00 LUFS";

// The gains' tag names, in writing order, with the values to write (nothing: leave, or remove).
struct GainField {
  std::string_view name;
  std::optional<std::string> text;
};

std::array<GainField, 4> gain_fields(const GainTags& g) {
  const auto gain = [](const std::optional<double>& v) { return v ? std::optional(format_gain_tag(*v)) : std::nullopt; };
  const auto peak = [](const std::optional<double>& v) { return v ? std::optional(format_peak_tag(*v)) : std::nullopt; };
  return {GainField{"REPLAYGAIN_TRACK_GAIN", gain(g.track_gain_db)}, GainField{"REPLAYGAIN_TRACK_PEAK", peak(g.track_peak)},
          GainField{"REPLAYGAIN_ALBUM_GAIN", gain(g.album_gain_db)}, GainField{"REPLAYGAIN_ALBUM_PEAK", peak(g.album_peak)}};
}

// The reference the gains are measured against: written with them, gone when they all go.
std::optional<std::string> reference_text(const TagChanges& c) {
  if (!c.gains.empty()) return std::string(kReferenceLoudness);
  return std::nullopt;
}

// A date's year replaced, what follows it ("-05-01") kept.
std::string with_year(const std::optional<std::string>& old, std::int32_t year) {
  std::string out = std::to_string(year);
  if (old && old->size() > 4 && std::all_of(old->begin(), old->begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    out += old->substr(4);
  return out;
}

// ---- ID3v2 ---------------------------------------------------------------------------------------

// The values an edited text stands for: "; " parts the names of a field that holds several (the
// artists), as the reading joins them; any other field is one value.
StringList values_of(const std::string& text, bool several) {
  StringList out;
  if (!several) {
    out.append(tag_string(text));
    return out;
  }
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t cut = rest.find("; ");
    const std::string_view part = trim_white_space(rest.substr(0, cut));
    if (!part.empty()) out.append(tag_string(part));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
  }
  if (out.isEmpty()) out.append(tag_string(text));
  return out;
}

// Several values go into one frame as its strings (ID3v2.4's own form; TagLib writes a v2.3 tag's its way).
void set_id3_text(TagLib::ID3v2::Tag& tag, const char* id, const std::optional<std::string>& value, bool several = false) {
  const TagLib::ID3v2::FrameList frames = tag.frameList(id); // a copy: frames go while it is walked
  if (!value || value->empty()) {
    for (auto* f : frames) tag.removeFrame(f);
    return;
  }
  const StringList values = values_of(*value, several);
  if (!frames.isEmpty()) {
    if (auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frames.front())) {
      text->setText(values);
      for (auto it = std::next(frames.begin()); it != frames.end(); ++it) tag.removeFrame(*it);
      return;
    }
    for (auto* f : frames) tag.removeFrame(f);
  }
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::ID3v2::FrameFactory::instance()->defaultTextEncoding());
  frame->setText(values);
  tag.addFrame(frame);
}

std::optional<std::string> id3_text(TagLib::ID3v2::Tag& tag, const char* id) {
  const auto frames = tag.frameList(id);
  if (frames.isEmpty()) return std::nullopt;
  return utf8(frames.front()->toString());
}

// Every TXXX whose description is `name` in any letter case.
std::vector<TagLib::ID3v2::UserTextIdentificationFrame*> user_texts(TagLib::ID3v2::Tag& tag, std::string_view name) {
  std::vector<TagLib::ID3v2::UserTextIdentificationFrame*> out;
  const TagLib::ID3v2::FrameList frames = tag.frameList("TXXX");
  for (auto* f : frames)
    if (auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(f); u && ascii_iequal(utf8(u->description()), name))
      out.push_back(u);
  return out;
}

void set_id3_user_text(TagLib::ID3v2::Tag& tag, std::string_view name, const std::optional<std::string>& value, bool remove) {
  auto frames = user_texts(tag, name);
  if (!value) {
    if (remove)
      for (auto* f : frames) tag.removeFrame(f);
    return;
  }
  if (!frames.empty()) {
    frames.front()->setText(tag_string(*value));
    for (std::size_t i = 1; i < frames.size(); ++i) tag.removeFrame(frames[i]);
    return;
  }
  tag.addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(tag_string(name), StringList(tag_string(*value)),
                                                              TagLib::ID3v2::FrameFactory::instance()->defaultTextEncoding()));
}

void edit_id3(TagLib::ID3v2::Tag& tag, const TagChanges& c) {
  const TagFieldEdit& f = c.fields;
  if (f.title) set_id3_text(tag, "TIT2", f.title);
  if (f.artist) set_id3_text(tag, "TPE1", f.artist, true);
  if (f.album) set_id3_text(tag, "TALB", f.album);
  if (f.genre) set_id3_text(tag, "TCON", f.genre);
  if (f.year) set_id3_text(tag, "TDRC", with_year(id3_text(tag, "TDRC"), *f.year));
  if (c.front_cover) {
    const TagLib::ID3v2::FrameList pictures = tag.frameList("APIC"); // a copy: frames go while it is walked
    for (auto* frame : pictures)
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
          pic && pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
        tag.removeFrame(frame);
    auto* pic = new TagLib::ID3v2::AttachedPictureFrame();
    pic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    pic->setMimeType(tag_string(c.front_cover->mime));
    pic->setPicture(ByteVector(reinterpret_cast<const char*>(c.front_cover->bytes.data()),
                               static_cast<unsigned int>(c.front_cover->bytes.size())));
    tag.addFrame(pic);
  }
  if (!c.gains.empty() || c.remove_absent_gains) {
    for (const GainField& g : gain_fields(c.gains)) set_id3_user_text(tag, g.name, g.text, c.remove_absent_gains);
    set_id3_user_text(tag, "REPLAYGAIN_REFERENCE_LOUDNESS", reference_text(c), c.remove_absent_gains);
  }
}

TagLib::ID3v2::Version id3_version(TagLib::ID3v2::Tag& tag) {
  // A v2.3 tag stays v2.3; v2.2 (which TagLib cannot write) becomes v2.3, the version its readers know.
  const unsigned v = tag.header()->majorVersion();
  return v == 4 ? TagLib::ID3v2::v4 : TagLib::ID3v2::v3;
}

// ---- the basic fields of ID3v1, APE and RIFF INFO beside the main tag ------------------------------

void edit_basic(TagLib::Tag& tag, const TagFieldEdit& f) {
  if (f.title) tag.setTitle(tag_string(*f.title));
  if (f.artist) tag.setArtist(tag_string(*f.artist));
  if (f.album) tag.setAlbum(tag_string(*f.album));
  if (f.genre) tag.setGenre(tag_string(*f.genre));
  if (f.year) tag.setYear(static_cast<unsigned>(*f.year));
}

// ---- APE -----------------------------------------------------------------------------------------

void set_ape_text(TagLib::APE::Tag& tag, std::string_view name, const std::optional<std::string>& value, bool remove,
                  bool several = false) {
  // APE keys are compared without letter case: the old item goes whatever its case.
  std::vector<String> present;
  std::optional<String> spelling;
  for (const auto& [key, item] : tag.itemListMap())
    if (ascii_iequal(utf8(key), name)) {
      present.push_back(key);
      if (!spelling) spelling = item.key();
    }
  if (!value && !remove) return;
  for (const auto& key : present) tag.removeItem(key);
  if (!value) return;
  // The key keeps the spelling the file had ("Title" stays "Title").
  const String key = spelling.value_or(tag_string(name));
  bool first = true;
  for (const auto& v : values_of(*value, several)) {
    tag.addValue(key, v, first);
    first = false;
  }
}

void edit_ape(TagLib::APE::Tag& tag, const TagChanges& c, bool main_tag) {
  const TagFieldEdit& f = c.fields;
  // Beside ID3v2 an APE tag's fields are brought along where it has them, never added.
  const auto has = [&](const char* key) { return main_tag || tag.itemListMap().contains(key); };
  const auto set = [&](const char* key, const std::optional<std::string>& value, bool several = false) {
    if (value && has(key)) set_ape_text(tag, key, value->empty() ? std::nullopt : value, true, several);
  };
  set("TITLE", f.title);
  set("ARTIST", f.artist, true);
  set("ALBUM", f.album);
  set("GENRE", f.genre);
  if (f.year) set("YEAR", std::to_string(*f.year));
  if (!c.gains.empty() || c.remove_absent_gains) {
    bool has_gains = main_tag;
    for (const auto& [key, item] : tag.itemListMap()) has_gains = has_gains || ascii_lower(utf8(key)).starts_with("replaygain_");
    if (has_gains)
      for (const GainField& g : gain_fields(c.gains)) set_ape_text(tag, g.name, g.text, c.remove_absent_gains);
  }
  if (c.front_cover && main_tag) {
    ByteVector data("cover.jpg", 10); // the file name APE puts before the picture, NUL included
    data.append(ByteVector(reinterpret_cast<const char*>(c.front_cover->bytes.data()),
                           static_cast<unsigned int>(c.front_cover->bytes.size())));
    tag.setData("Cover Art (Front)", data);
  }
}

// ---- Xiph comments (FLAC, Ogg) -----------------------------------------------------------------

// Several values are the field repeated, as Vorbis comments keep them.
void set_xiph(TagLib::Ogg::XiphComment& x, const char* key, const std::optional<std::string>& value, bool remove,
              bool several = false) {
  if (!value) {
    if (remove) x.removeFields(key);
    return;
  }
  x.removeFields(key);
  if (value->empty()) return;
  for (const auto& v : values_of(*value, several)) x.addField(key, v, false);
}

std::optional<std::string> xiph_first(TagLib::Ogg::XiphComment& x, const char* key) {
  const auto map = x.fieldListMap();
  const auto it = map.find(key);
  if (it == map.end() || it->second.isEmpty()) return std::nullopt;
  return utf8(it->second.front());
}

// Width and height of a JPEG or PNG, for the picture block's header (0 when unknown).
std::pair<int, int> picture_size(std::span<const std::uint8_t> b) {
  if (b.size() >= 24 && b[0] == 0x89 && b[1] == 'P') {
    const auto be32 = [&](std::size_t at) { return (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]; };
    return {be32(16), be32(20)};
  }
  if (b.size() >= 4 && b[0] == 0xff && b[1] == 0xd8) {
    std::size_t at = 2;
    while (at + 9 < b.size()) {
      if (b[at] != 0xff) return {0, 0};
      const std::uint8_t marker = b[at + 1];
      const std::size_t length = (b[at + 2] << 8) | b[at + 3];
      const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (sof) return {(b[at + 7] << 8) | b[at + 8], (b[at + 5] << 8) | b[at + 6]};
      at += 2 + length;
    }
  }
  return {0, 0};
}

TagLib::FLAC::Picture* flac_picture(const PictureData& cover) {
  auto* pic = new TagLib::FLAC::Picture();
  pic->setType(TagLib::FLAC::Picture::FrontCover);
  pic->setMimeType(tag_string(cover.mime));
  const auto [w, h] = picture_size(cover.bytes);
  pic->setWidth(w);
  pic->setHeight(h);
  pic->setColorDepth(24);
  pic->setData(ByteVector(reinterpret_cast<const char*>(cover.bytes.data()), static_cast<unsigned int>(cover.bytes.size())));
  return pic;
}

void edit_xiph(TagLib::Ogg::XiphComment& x, const TagChanges& c, TagContainer container) {
  const TagFieldEdit& f = c.fields;
  if (f.title) set_xiph(x, "TITLE", f.title, false);
  if (f.artist) set_xiph(x, "ARTIST", f.artist, false, true);
  if (f.album) set_xiph(x, "ALBUM", f.album, false);
  if (f.genre) set_xiph(x, "GENRE", f.genre, false);
  if (f.year) set_xiph(x, "DATE", with_year(xiph_first(x, "DATE"), *f.year), false);
  if (c.front_cover) {
    for (auto* pic : x.pictureList())
      if (pic->type() == TagLib::FLAC::Picture::FrontCover) x.removePicture(pic, true);
    // A FLAC file keeps its pictures in blocks of their own (the caller adds it there).
    if (container != TagContainer::Flac) x.addPicture(flac_picture(*c.front_cover));
  }
  if (c.gains.empty() && !c.remove_absent_gains) return;
  if (container == TagContainer::OggOpus) {
    // What Opus players read: Q7.8 against -23 LUFS, on top of the header's output gain (left alone).
    const auto q = [](const std::optional<double>& g) {
      return g ? std::optional(std::to_string(r128_from_replaygain(*g))) : std::nullopt;
    };
    set_xiph(x, "R128_TRACK_GAIN", q(c.gains.track_gain_db), c.remove_absent_gains);
    set_xiph(x, "R128_ALBUM_GAIN", q(c.gains.album_gain_db), c.remove_absent_gains);
    // Gains of another dialect an older tagger left are brought along, never added.
    for (const GainField& g : gain_fields(c.gains))
      if (x.contains(String(std::string(g.name)))) set_xiph(x, std::string(g.name).c_str(), g.text, c.remove_absent_gains);
    return;
  }
  for (const GainField& g : gain_fields(c.gains)) set_xiph(x, std::string(g.name).c_str(), g.text, c.remove_absent_gains);
  set_xiph(x, "REPLAYGAIN_REFERENCE_LOUDNESS", reference_text(c), c.remove_absent_gains);
}

// ---- MP4 -----------------------------------------------------------------------------------------

void set_mp4_text(TagLib::MP4::Tag& tag, const char* key, const std::optional<std::string>& value, bool several = false) {
  if (!value) return;
  if (value->empty()) tag.removeItem(key);
  else tag.setItem(key, TagLib::MP4::Item(values_of(*value, several)));
}

void set_mp4_freeform(TagLib::MP4::Tag& tag, std::string_view name, const std::optional<std::string>& value, bool remove) {
  constexpr std::string_view kMean = "----:com.apple.iTunes:";
  std::vector<String> present;
  for (const auto& [key, item] : tag.itemMap()) {
    const std::string k = utf8(key);
    if (k.starts_with("----:") && k.rfind(':') != std::string::npos &&
        ascii_iequal(std::string_view(k).substr(k.rfind(':') + 1), name))
      present.push_back(key);
  }
  if (!value) {
    if (remove)
      for (const auto& key : present) tag.removeItem(key);
    return;
  }
  // The old atom's own name keeps its place; a second spelling of it goes.
  const String key = present.empty() ? tag_string(std::string(kMean) + ascii_lower(name)) : present.front();
  for (std::size_t i = 1; i < present.size(); ++i) tag.removeItem(present[i]);
  tag.setItem(key, TagLib::MP4::Item(StringList(tag_string(*value))));
}

TagLib::MP4::CoverArt::Format mp4_format(std::string_view mime) {
  if (mime == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  if (mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  return TagLib::MP4::CoverArt::JPEG;
}

void edit_mp4(TagLib::MP4::Tag& tag, const TagChanges& c) {
  const TagFieldEdit& f = c.fields;
  set_mp4_text(tag, "\251nam", f.title);
  set_mp4_text(tag, "\251ART", f.artist, true);
  set_mp4_text(tag, "\251alb", f.album);
  if (f.genre) {
    tag.removeItem("gnre"); // the numbered genre would contradict the text
    set_mp4_text(tag, "\251gen", f.genre);
  }
  if (f.year) {
    std::optional<std::string> old;
    if (tag.contains("\251day")) old = utf8(tag.item("\251day").toStringList().toString());
    set_mp4_text(tag, "\251day", with_year(old, *f.year));
  }
  if (c.front_cover) {
    // MP4 pictures have no kinds: the first is the front cover, the others stay after it.
    TagLib::MP4::CoverArtList list;
    list.append(TagLib::MP4::CoverArt(mp4_format(c.front_cover->mime),
                                      ByteVector(reinterpret_cast<const char*>(c.front_cover->bytes.data()),
                                                 static_cast<unsigned int>(c.front_cover->bytes.size()))));
    if (tag.contains("covr")) {
      const auto old = tag.item("covr").toCoverArtList();
      for (auto it = old.begin(); it != old.end(); ++it)
        if (it != old.begin()) list.append(*it);
    }
    tag.setItem("covr", TagLib::MP4::Item(list));
  }
  if (!c.gains.empty() || c.remove_absent_gains) {
    for (const GainField& g : gain_fields(c.gains)) set_mp4_freeform(tag, g.name, g.text, c.remove_absent_gains);
    set_mp4_freeform(tag, "replaygain_reference_loudness", reference_text(c), c.remove_absent_gains);
  }
}

// ---- an ID3v2.4 tag with a footer -------------------------------------------------------------------------

// The tag as it was kept: header, frames and the footer a reader from the end finds it by, no padding
// (ID3v2.4 allows none beside a footer). TagLib renders no footer; nothing when no frame is left.
ByteVector footer_tag_bytes(TagLib::ID3v2::Tag& tag) {
  // TagLib's own render marks every frame v2.4 (the frames' headers are out of reach otherwise): after
  // it each frame renders as v2.4 alone.
  (void)tag.render(TagLib::ID3v2::v4);
  ByteVector frames;
  for (auto* frame : tag.frameList()) {
    const ByteVector bytes = frame->render();
    if (bytes.size() > TagLib::ID3v2::Frame::headerSize(4)) frames.append(bytes);
  }
  if (frames.isEmpty()) return {};
  const auto edge = [&](const char* id) {
    ByteVector out(id, 3);
    out.append(char(4));
    out.append(char(0));
    out.append(char(0x10)); // a footer follows
    out.append(TagLib::ID3v2::SynchData::fromUInt(frames.size()));
    return out;
  };
  ByteVector out = edge("ID3");
  out.append(frames);
  out.append(edge("3DI"));
  return out;
}

// ---- RIFF WAVE -------------------------------------------------------------------------------------

// TagLib's own WAV save takes the tag chunks out and appends them after the audio as "ID3 " and LIST:
// readers that know only "id3 " or stop at the data chunk then lose them. Here each tag chunk keeps its
// name and its place; one the file did not have goes at the end as "id3 " (or LIST). An empty value
// takes the chunk out.
Status save_wav_chunks(TagLib::IOStream& s, const std::optional<ByteVector>& id3, const std::optional<ByteVector>& info) {
  s.seek(0);
  const ByteVector head = s.readBlock(12);
  if (head.size() != 12 || !head.startsWith("RIFF")) return fail(std::string("cabecera RIFF ilegible"));
  struct Chunk {
    ByteVector id;
    long offset = 0;
    long length = 0; // header, data and the pad byte
    bool info = false;
  };
  std::vector<Chunk> chunks;
  const long length = s.length();
  long at = 12;
  while (at + 8 <= length) {
    s.seek(at);
    const ByteVector h = s.readBlock(12);
    if (h.size() < 8) break;
    const long size = h.toUInt(4, false);
    chunks.push_back({.id = h.mid(0, 4),
                      .offset = at,
                      .length = 8 + size + (size & 1),
                      .info = h.mid(0, 4) == "LIST" && h.mid(8, 4) == "INFO"});
    at += 8 + size + (size & 1);
  }
  const long end = std::min(at, length);
  struct Splice {
    long offset = 0;
    long replace = 0;
    ByteVector bytes;
  };
  std::vector<Splice> splices;
  const auto rendered = [](const ByteVector& id, const ByteVector& data) {
    ByteVector out = id;
    out.append(ByteVector::fromUInt(data.size(), false));
    out.append(data);
    if (data.size() % 2 != 0) out.append('\0');
    return out;
  };
  const auto place = [&](const std::optional<ByteVector>& data, const auto& is_it, const ByteVector& new_id) {
    if (!data) return;
    const auto it = std::find_if(chunks.begin(), chunks.end(), is_it);
    // A last chunk cut short ends where the file does.
    if (it != chunks.end())
      splices.push_back(
          {it->offset, std::min(it->length, length - it->offset), data->isEmpty() ? ByteVector() : rendered(it->id, *data)});
    else if (!data->isEmpty()) splices.push_back({end, 0, rendered(new_id, *data)});
  };
  place(
      id3, [](const Chunk& c) { return c.id == "id3 " || c.id == "ID3 "; }, "id3 ");
  place(
      info, [](const Chunk& c) { return c.info; }, "LIST");
  // From the end backwards, so that the offsets before each splice still hold.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.offset > b.offset; });
  for (const Splice& sp : splices) {
    if (sp.bytes.isEmpty()) s.removeBlock(static_cast<unsigned long>(sp.offset), static_cast<unsigned long>(sp.replace));
    else s.insert(sp.bytes, static_cast<unsigned long>(sp.offset), static_cast<unsigned long>(sp.replace));
  }
  s.seek(4);
  s.writeBlock(ByteVector::fromUInt(static_cast<unsigned>(s.length() - 8), false));
  return {};
}

} // namespace

Status apply_and_save(TaggedFile& tf, const TagChanges& c) {
  TagLib::File& file = *tf.file;
  bool saved = false;
  switch (tf.container) {
  case TagContainer::Mpeg: {
    auto& mpeg = static_cast<TagLib::MPEG::File&>(file);
    // A tag with a footer (in front, or appended at the end) is edited where it is, footer and all.
    TagLib::ID3v2::Tag* footed = tf.footer_id3v2();
    const bool had_id3v2 = footed == nullptr && mpeg.hasID3v2Tag();
    // A file tagged with APE (and maybe ID3v1) alone keeps its tags that way: a new ID3v2 tag holding
    // only the edited field would be all that readers stopping at the first tag see.
    const bool ape_main = !had_id3v2 && footed == nullptr && mpeg.hasAPETag();
    int tags = 0;
    TagLib::ID3v2::Version version = TagLib::ID3v2::v4;
    if (footed != nullptr) {
      edit_id3(*footed, c);
    } else if (!ape_main) {
      auto* id3 = mpeg.ID3v2Tag(true);
      if (had_id3v2) version = id3_version(*id3);
      // A new tag holds every field the ID3v1 tag says, not the edited one alone.
      else if (mpeg.hasID3v1Tag()) (void)id3->setProperties(mpeg.ID3v1Tag()->properties());
      edit_id3(*id3, c);
      tags |= TagLib::MPEG::File::ID3v2;
    }
    if (mpeg.hasID3v1Tag()) {
      edit_basic(*mpeg.ID3v1Tag(), c.fields);
      tags |= TagLib::MPEG::File::ID3v1;
    }
    if (mpeg.hasAPETag()) {
      edit_ape(*mpeg.APETag(), c, ape_main);
      tags |= TagLib::MPEG::File::APE;
    }
    saved = tags == 0 || mpeg.save(tags, TagLib::File::StripNone, version, TagLib::File::DoNotDuplicate);
    // After TagLib's save, which changes only the tags at the end, after this one.
    if (saved && footed != nullptr) {
      if (tf.stream == nullptr) return fail(std::string("sin acceso al archivo"));
      const ByteVector bytes = footer_tag_bytes(*footed);
      const auto at = static_cast<unsigned long>(tf.footer_tag_at), length = static_cast<unsigned long>(tf.footer_tag_length);
      if (bytes.isEmpty()) tf.stream->removeBlock(at, length);
      else tf.stream->insert(bytes, at, length);
    }
    break;
  }
  case TagContainer::Wav: {
    auto& wav = static_cast<TagLib::RIFF::WAV::File&>(file);
    std::optional<ByteVector> id3_data, info_data;
    const bool had_id3v2 = wav.hasID3v2Tag();
    const TagLib::ID3v2::Version version = had_id3v2 ? id3_version(*wav.ID3v2Tag()) : TagLib::ID3v2::v4;
    const auto render_id3 = [&] {
      return wav.ID3v2Tag()->frameList().isEmpty() ? ByteVector() : wav.ID3v2Tag()->render(version);
    };
    if (had_id3v2 || !wav.hasInfoTag()) {
      edit_id3(*wav.ID3v2Tag(), c);
      id3_data = render_id3();
    }
    if (wav.hasInfoTag()) {
      edit_basic(*wav.InfoTag(), c.fields);
      info_data = wav.InfoTag()->render();
      // Pictures and gains have no place in INFO.
      if (!id3_data && (c.front_cover || !c.gains.empty())) {
        edit_id3(*wav.ID3v2Tag(),
                 {.fields = {}, .front_cover = c.front_cover, .gains = c.gains, .remove_absent_gains = c.remove_absent_gains});
        id3_data = render_id3();
      }
    }
    if (tf.stream == nullptr) return fail(std::string("sin acceso al archivo"));
    TRY(save_wav_chunks(*tf.stream, id3_data, info_data));
    saved = true;
    break;
  }
  case TagContainer::Aiff: {
    auto& aiff = static_cast<TagLib::RIFF::AIFF::File&>(file);
    const TagLib::ID3v2::Version version = aiff.hasID3v2Tag() ? id3_version(*aiff.tag()) : TagLib::ID3v2::v4;
    edit_id3(*aiff.tag(), c);
    saved = aiff.save(version);
    break;
  }
  case TagContainer::Flac: {
    auto& flac = static_cast<TagLib::FLAC::File&>(file);
    edit_xiph(*flac.xiphComment(true), c, tf.container);
    if (c.front_cover) {
      for (auto* pic : flac.pictureList())
        if (pic->type() == TagLib::FLAC::Picture::FrontCover) flac.removePicture(pic, true);
      flac.addPicture(flac_picture(*c.front_cover));
    }
    saved = flac.save();
    break;
  }
  case TagContainer::OggVorbis:
  case TagContainer::OggOpus:
  case TagContainer::OggFlac:
  case TagContainer::OggSpeex: {
    auto* x = tf.xiph();
    if (x == nullptr) return fail(std::string("sin comentarios Ogg"));
    edit_xiph(*x, c, tf.container);
    saved = file.save();
    break;
  }
  case TagContainer::Mp4: {
    auto* tag = tf.mp4();
    if (tag == nullptr) return fail(std::string("sin etiquetas MP4"));
    edit_mp4(*tag, c);
    saved = file.save();
    break;
  }
  case TagContainer::Ape:
  case TagContainer::WavPack: {
    edit_ape(*tf.ape(true), c, true);
    saved = file.save();
    break;
  }
  default: return fail(std::string("formato sin etiquetas que se puedan escribir"));
  }
  if (!saved) return fail(std::string("TagLib no pudo guardar"));
  return {};
}

} // namespace vornix::tags_detail
