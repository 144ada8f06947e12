// Files tagged the way other taggers tag them (mutagen writes them), imported, edited and analysed through
// the program's own commands, and read back with mutagen and ffprobe: what the import shows is what the
// files say, and each command changes what it was asked to change and nothing else.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/tag_reader.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::changed_members;
using testing::decoded_audio_md5;
using testing::mutagen_dump;

// One container and the way it is tagged. The encode list goes to the audio maker as encoder
// arguments and may be empty, and the name selects the tagging and also gives the parameterized
// test its name.
struct Dialect {
  std::string_view name;
  std::string_view file;
  std::vector<std::string> encode;
  std::string_view title_key; // mutagen's name of the title
};

const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> all = {
      {"mp3-v23", "mp3.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "TIT2"},
      {"flac", "flac.flac", {}, "title"},
      {"opus", "opus.opus", {"-c:a", "libopus"}, "title"},
      {"vorbis", "vorbis.ogg", {"-c:a", "libvorbis"}, "title"},
      {"m4a", "m4a.m4a", {"-c:a", "aac"}, "\xc2\xa9nam"},
  };
  return all;
}

// A ReplayGain tag in any dialect and letter case.
bool is_gain_tag(std::string_view key) {
  // The key is lowered once, so the prefixes compared below must be written in lower case. They
  // cover ID3 user text frames, Vorbis comments, the R128 tags of Opus and the freeform atoms of
  // MP4.
  const std::string k = ascii_lower(key);
  return k.starts_with("txxx:replaygain_") || k.starts_with("replaygain_") || k.starts_with("r128_") ||
         k.starts_with("----:com.apple.itunes:replaygain_");
}

// Returns a null value for a missing key, so lookups can be nested without a check at each level.
// The fallback is static because a reference is returned. A found member is a reference into v,
// which must outlive it. Two dumps that both lack a key compare equal.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

// The title as ffprobe reads it: the container's, or the audio stream's where Ogg keeps it.
std::string ffprobe_title(const fs::path& file) {
  // The output options leave bare values, one per line, without section names or keys.
  const auto text = testing::program_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                             "format_tags=title:stream_tags=title", "-of", "default=nw=1:nk=1", file.string()});
  if (!text) return "(ffprobe failed)";
  // Takes the first line alone, since the container and the stream may each print a title. Without
  // a newline find gives npos, and substr then takes the whole text.
  return std::string(trim_white_space(text->substr(0, text->find('\n'))));
}

// Writes bytes the way the cover command takes them: FF D8 becomes "[255,216]", and no bytes give
// "[]". Going through unsigned char matters, because a signed char would print FF as -1.
std::string byte_array(const std::string& bytes) {
  std::string out = "[";
  for (unsigned char c : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(c);
  return out + "]";
}

class TagInterop : public testing::CommandFixture {
protected:
  // Under folders that name another artist and album than the tags do: what the import shows must be the tags'.
  void SetUp() override {
    // The base set-up comes first, as the rest works with the fixture's folders, state and
    // commands.
    CommandFixture::SetUp();
    folder = music_dir / "Carpeta" / "Otro disco";
    for (const Dialect& d : dialects()) {
      const fs::path file = testing::make_audio(folder / d.file, "sine=frequency=440:sample_rate=44100:duration=3", d.encode);
      testing::tag_like_other_taggers(file, d.name);
    }
    // The folder is registered as the user's pick before its path is sent to the import.
    pick(folder);
    const auto r = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
    ASSERT_TRUE(r.ok) << r.error();
    // One file was made per dialect, hence 5 added and nothing skipped. These are ASSERTs because
    // gtest does not run the test body after a fatal failure in SetUp.
    ASSERT_EQ(r.json, R"({"added":5,"removed":0,"updated":0,"skipped":0})");
  }
  // Looks a file up by its full path and returns a copy, so nothing points into the database after
  // the lock ends. It takes the lock itself, so a caller must not be holding it. A missing row is
  // reported and gives an empty Track.
  Track track(std::string_view file) {
    auto db = lock_db(state->db);
    auto t = get_track_by_file_path(**db, (folder / file).string());
    EXPECT_TRUE(t && *t) << file;
    return t && *t ? **t : Track{};
  }
  // Reads one column as the database stores it, for values checked without going through Track.
  // The query takes the file path as ?1 and has to yield text. An error comes back in parentheses,
  // so a failing comparison prints its cause.
  std::string column_text(std::string_view sql, std::string_view file) {
    auto db = lock_db(state->db);
    auto v = (*db)->writer.query_text(sql, (folder / file).string());
    return v ? *v : "(" + v.error().to_string() + ")";
  }
  fs::path folder;
};

TEST_F(TagInterop, TheImportShowsWhatTheFilesSay) {
  struct Case {
    std::string_view file;
    std::string album_artist;
    std::string compilation;
    std::string numbers;
    std::optional<double> track_gain;
  };
  // The Opus gain is stored in 1/256 dB steps against a reference 5 dB below that of ReplayGain:
  // -512 / 256 is -2 dB, and adding 5 gives the 3 dB the import must show. The numbers column is
  // disc and track, so "0/3" is track 3 with a disc number of 0.
  const Case cases[] = {
      {"mp3.mp3", "Varios", "1", "1/3", -3.10},        {"flac.flac", "Varios", "1", "1/3", -3.10},
      {"opus.opus", "", "0", "0/3", -512 / 256.0 + 5}, {"vorbis.ogg", "", "0", "0/3", -3.10},
      {"m4a.m4a", "Varios", "1", "1/3", -3.10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Track t = track(c.file);
    EXPECT_EQ(t.title, "Canción de prueba");
    EXPECT_EQ(t.album.str(), "Disco");
    EXPECT_EQ(t.year, 1999);
    // Just the start is compared, so further artists after the first one do not fail the test.
    EXPECT_TRUE(t.artist.str().starts_with("Rosa Lía")) << t.artist.str();
    EXPECT_EQ(column_text("SELECT COALESCE(album_artist, '') FROM tracks WHERE file_path = ?1", c.file), c.album_artist);
    EXPECT_EQ(column_text("SELECT COALESCE(CAST(compilation AS TEXT), '') FROM tracks WHERE file_path = ?1", c.file),
              c.compilation);
    // In SQL, joining with a NULL gives NULL, so "0/3" also shows that the disc number is stored
    // as 0 and is not missing.
    EXPECT_EQ(column_text("SELECT disc_number || '/' || track_number FROM tracks WHERE file_path = ?1", c.file), c.numbers);
    ASSERT_TRUE(t.replaygain_track_gain_db);
    EXPECT_NEAR(*t.replaygain_track_gain_db, *c.track_gain, 1e-9);
    // Its own front cover shows, without a repair pass.
    if (c.file != "vorbis.ogg") {
      ASSERT_TRUE(t.cover_path) << "no cover";
      EXPECT_TRUE(fs::is_regular_file(*t.cover_path)) << *t.cover_path;
    }
  }
  // The timed lyrics of the MP3's SYLT frame, the plain ones of the FLAC.
  const std::string mp3_id = track("mp3.mp3").id, flac_id = track("flac.flac").id;
  auto db = lock_db(state->db);
  auto mp3 = read_track_lyrics_row(**db, mp3_id);
  ASSERT_TRUE(mp3 && *mp3);
  EXPECT_TRUE((*mp3)->synced);
  // The second line starts 2.5 seconds in, which the stored text writes as minutes, seconds and
  // hundredths: [00:02.50].
  EXPECT_NE((*mp3)->synced_lyrics.value_or("").find("[00:02.50]Segunda línea"), std::string::npos);
  auto flac = read_track_lyrics_row(**db, flac_id);
  ASSERT_TRUE(flac && *flac);
  EXPECT_EQ((*flac)->plain_lyrics, "Primera línea\nSegunda línea");
}

// One container at a time, so that the runner takes them side by side.
class TagInteropEdits : public TagInterop, public ::testing::WithParamInterface<std::size_t> {};

// Runs three edits in a row on one file and takes a dump after each: original, titled, covered,
// gained. Each dump is compared with the one before it, so a change is charged to the step that
// made it, while the sound is compared with the first reading every time.
TEST_P(TagInteropEdits, TitleCoverAndGainChangeWhatWasAskedAndNothingElse) {
  const fs::path picture = home.home() / "nueva.jpg";
  // Makes a small picture on the spot. It is new to the file, which the check on the pictures
  // relies on to tell the replaced one from those that stay.
  ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=48x48", "-frames:v", "1",
                                  picture.string()}),
            0);
  std::ifstream in(picture, std::ios::binary);
  const std::string jpeg{std::istreambuf_iterator<char>(in), {}};
  {
    const Dialect& d = dialects()[GetParam()];
    const fs::path file = folder / d.file;
    const std::string id = track(d.file).id;
    // The sum is taken over the decoded audio and not over the bytes of the file, so rewriting
    // tags may move the audio but must not alter it.
    const std::string sound = decoded_audio_md5(file);
    const json::Value original = mutagen_dump(file);

    // The title.
    auto r = run("update_track_metadata", R"({"id":")" + id + R"(","fields":{"title":"Título nuevo"}})");
    ASSERT_TRUE(r.ok) << r.error();
    const json::Value titled = mutagen_dump(file);
    // The list must hold exactly the title's key, for example TIT2 for the MP3. A second key in it
    // means the edit touched something it was not asked to.
    EXPECT_EQ(changed_members(member(original, "tags"), member(titled, "tags")),
              std::vector<std::string>{std::string(d.title_key)});
    // The ID3 version, the pictures, the FLAC blocks, the Opus header gain.
    for (const auto& m : original.members) {
      // The tags were compared above and are meant to differ in the title, so everything else the
      // dump holds is compared here.
      if (m.key != "tags") {
        EXPECT_EQ(m.value, member(titled, m.key)) << m.key;
      }
    }
    EXPECT_EQ(ffprobe_title(file), "Título nuevo");
    EXPECT_EQ(decoded_audio_md5(file), sound);

    // The front cover.
    r = run("save_track_cover", R"({"trackId":")" + id + R"(","imageBytes":)" + byte_array(jpeg) + "}");
    ASSERT_TRUE(r.ok) << r.error();
    const json::Value covered = mutagen_dump(file);
    std::vector<std::string> changed = changed_members(member(titled, "tags"), member(covered, "tags"));
    // Picture entries may change in this step, so they are taken out of the list, both the APIC
    // frames of ID3 and the picture comment of Ogg files. Whatever is left would be an unwanted
    // change.
    std::erase_if(changed, [](const std::string& k) { return k.starts_with("APIC:") || k == "metadata_block_picture"; });
    EXPECT_EQ(changed, std::vector<std::string>{});
    const auto& before_pictures = member(titled, "pictures").items;
    const auto& pictures = member(covered, "pictures").items;
    // The Vorbis file has to end up with exactly one picture, whatever the dump showed before.
    if (d.name == "vorbis") {
      EXPECT_EQ(pictures.size(), 1u);
    } else {
      // The count must stay the same, so the new cover replaces the old one and is not added
      // beside it.
      ASSERT_EQ(pictures.size(), before_pictures.size());
      // One picture is new (the front cover); every other one is as it was.
      std::size_t kept = 0;
      for (const auto& p : pictures)
        kept += std::find(before_pictures.begin(), before_pictures.end(), p) != before_pictures.end();
      // With two pictures before, one must be found again and one must be new, so kept is 1. An
      // empty list fails too, because 0 - 1 wraps to the largest unsigned value.
      EXPECT_EQ(kept, pictures.size() - 1);
    }
    EXPECT_EQ(decoded_audio_md5(file), sound);

    // The gains, measured and written where the container's players read them.
    r = run("analyze_track_cmd", R"({"trackId":")" + id + R"("})");
    ASSERT_TRUE(r.ok) << r.error();
    const json::Value gained = mutagen_dump(file);
    changed = changed_members(member(covered, "tags"), member(gained, "tags"));
    // The gain tags are expected to change. With them removed the list must be empty, so the
    // analysis writes nothing else into the tags.
    std::erase_if(changed, [](const std::string& k) { return is_gain_tag(k); });
    EXPECT_EQ(changed, std::vector<std::string>{});
    // Counts keys after lowering them. A file holding both REPLAYGAIN_TRACK_GAIN and
    // replaygain_track_gain would give a count of 2 under one name, which is how a gain added
    // beside an old one is found.
    std::map<std::string, int> spellings;
    for (const auto& m : member(gained, "tags").members)
      if (is_gain_tag(m.key)) {
        ++spellings[ascii_lower(m.key)];
        // A comment that occurs twice under one key comes out of the dump as an array, so one
        // entry is the limit here.
        if (m.value.is_array()) {
          EXPECT_EQ(m.value.items.size(), 1u) << m.key << " holds two values";
        }
      }
    // Without this check a file with no gain tags at all would pass, since the loop below would
    // have nothing to look at.
    EXPECT_FALSE(spellings.empty());
    for (const auto& [key, n] : spellings) EXPECT_EQ(n, 1) << key << " written twice";
    if (d.name == "opus") {
      EXPECT_TRUE(spellings.contains("r128_track_gain"));
      EXPECT_FALSE(spellings.contains("replaygain_track_gain")); // Opus players read R128
    }
    EXPECT_EQ(member(gained, "pictures"), member(covered, "pictures"));
    // Players apply the gain in the Opus header on their own, so the measured gain belongs in the
    // tag and the header must stay as it was. For the other containers both sides may be the
    // missing value, which compares equal.
    EXPECT_EQ(member(gained, "opus_output_gain"), member(original, "opus_output_gain"));
    EXPECT_EQ(decoded_audio_md5(file), sound);
  }
}

// The range is half open, so it yields the indexes 0 to 4, one for each dialect.
INSTANTIATE_TEST_SUITE_P(Containers, TagInteropEdits, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                           std::string name(dialects()[p.param].name);
                           // gtest allows only letters, digits and underscores in a parameter
                           // name, so "mp3-v23" becomes "mp3v23".
                           std::erase(name, '-');
                           return name;
                         });

// ---- files tagged as other taggers keep them, edited through the command ------------------------------

// The lines a program prints, without the last newline.
std::string output_of(const std::vector<std::string>& args) {
  const auto text = testing::program_output(args);
  // A failed program gives a text in parentheses instead of an empty string, so a comparison fails
  // with the program's name in it. The list must not be empty, as its first entry is that name.
  if (!text) return "(" + args.front() + " failed)";
  std::string out = *text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The container's tags as the ffmpeg program's readers see them ("key=value" lines, keys in lower case).
std::map<std::string, std::string> ffprobe_tags(const fs::path& file) {
  std::map<std::string, std::string> out;
  const std::string text = output_of(
      {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", file.string()});
  for (std::string_view rest = text; !rest.empty();) {
    // A view into text, which stays alive until the function returns. On a last line without a
    // newline find gives npos, and the line is all that is left.
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // A line shorter than the rest means a newline follows, and one more character is skipped for
    // it. Otherwise the rest becomes empty and the loop ends.
    rest = line.size() < rest.size() ? rest.substr(line.size() + 1) : std::string_view();
    // Passes over what is not a tag of its own, such as the further lines of a value that spans
    // several.
    if (!line.starts_with("TAG:") || line.find('=') == std::string_view::npos) continue;
    // In "TAG:title=Titulo nuevo" the equals sign is at index 9, so the key is the 5 characters
    // from index 4 and the value starts at 10. Only the first equals sign parts them, so a value
    // may contain more. A repeated key keeps its last value.
    out[ascii_lower(line.substr(4, line.find('=') - 4))] = std::string(line.substr(line.find('=') + 1));
  }
  return out;
}

// The -s3 option prints the bare value. A group in front of the tag, as in "ID3:Title" or
// "RIFF:Title", tells apart two copies of one field in the same file.
std::string exiftool_tag(const fs::path& file, std::string_view tag) {
  return output_of({"exiftool", "-s3", "-" + std::string(tag), file.string()});
}

// One file as another program leaves it, one edit, and the check that belongs to it. The encode
// and metadata arguments make the audio, the dialect then adds the tags, and fields is a JSON
// object placed into the command's arguments as it stands.
struct FileCase {
  std::string_view name;
  std::string_view file;
  std::vector<std::string> encode;
  std::vector<std::string> metadata; // what the ffmpeg program writes itself (WAV's LIST INFO)
  std::string_view dialect;
  std::string fields; // the edit, as the command takes it
  // What the reading showed before the edit, and the file read back after it.
  std::function<void(const Track& imported, const fs::path& file, const json::Value& before, const json::Value& after)> check;
};

// An ID3v2 version of 0 keeps ffmpeg from writing an ID3v2 tag of its own, so the tags in the file
// are those the dialect puts there.
const std::string kMp3NoId3[] = {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0"};

// The checks capture nothing, which they must keep to: the list is static and outlives the locals
// used to fill it. The case name is used directly as a gtest parameter name, so it has to be
// unique and made of letters, digits and underscores.
const std::vector<FileCase>& file_cases() {
  const std::vector<std::string> mp3(std::begin(kMp3NoId3), std::end(kMp3NoId3));
  // The edit gives both artists in one text parted by a semicolon. Each format must store them as
  // two values in its own way, not as this joined text.
  const std::string two_artists = R"({"artist":"Artista Uno; Artista Tres"})";
  static const std::vector<FileCase> all = {
      {"flac_artists",
       "a.flac",
       {},
       {},
       "flac",
       two_artists,
       [](const Track&, const fs::path& file, const json::Value& before, const json::Value& after) {
         // Two ARTIST comments, as the file held its two.
         EXPECT_EQ(member(member(after, "tags"), "artist"), *json::parse(R"(["Artista Uno","Artista Tres"])"));
         // A second reader besides mutagen: metaflac prints one line per comment, so a single
         // joined comment would give one line instead of two.
         EXPECT_EQ(output_of({"metaflac", "--show-tag=ARTIST", file.string()}), "ARTIST=Artista Uno\nARTIST=Artista Tres");
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"artist"});
       }},
      {"mp3_v24_artists",
       "a.mp3",
       mp3,
       {},
       "mp3-v24-artists",
       two_artists,
       [](const Track&, const fs::path&, const json::Value& before, const json::Value& after) {
         // One TPE1 frame holding two strings.
         EXPECT_EQ(member(member(after, "tags"), "TPE1").text,
                   "TPE1(encoding=<Encoding.UTF8: 3>, text=['Artista Uno', 'Artista Tres'])");
         EXPECT_EQ(member(after, "id3_version"), member(before, "id3_version"));
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"TPE1"});
       }},
      {"mp3_v23_artists",
       "a.mp3",
       mp3,
       {},
       "mp3-v23",
       two_artists,
       [](const Track&, const fs::path&, const json::Value& before, const json::Value& after) {
         // A v2.3 tag stays v2.3, the two names as TagLib parts them there.
         EXPECT_EQ(member(after, "id3_version"), *json::parse("[2,3,0]"));
         // ID3v2.3 has no UTF-8 text encoding. These names fit in Latin-1, encoding 0, whereas the
         // v2.4 case before this one expects encoding 3.
         EXPECT_EQ(member(member(after, "tags"), "TPE1").text,
                   "TPE1(encoding=<Encoding.LATIN1: 0>, text=['Artista Uno', 'Artista Tres'])");
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"TPE1"});
       }},
      {"mp3_v23_old_frames",
       "a.mp3",
       mp3,
       {},
       "mp3-v23-old-frames",
       R"({"title":"Título nuevo"})",
       [](const Track&, const fs::path&, const json::Value& before, const json::Value& after) {
         // RVAD, TSIZ and TRDA stay, in a tag still v2.3.
         EXPECT_EQ(member(after, "id3_version"), *json::parse("[2,3,0]"));
         // These three frames do not exist in ID3v2.4, so moving the tag to the newer version
         // would cost the file all of them.
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"TIT2"});
       }},
      {"mp3_ape_and_id3v1",
       "a.mp3",
       mp3,
       {},
       "mp3-ape-v1",
       R"({"title":"Titulo nuevo"})",
       [](const Track&, const fs::path& file, const json::Value& before, const json::Value& after) {
         // No ID3v2 tag holding the title alone: the ffmpeg program still shows every field.
         EXPECT_EQ(member(after, "id3_version"), member(before, "id3_version"));
         // The map is compared whole, so a field that is lost and a field that appears both fail.
         // Just the title differs from what the tagger wrote.
         const std::map<std::string, std::string> want = {{"title", "Titulo nuevo"}, {"artist", "Rosa Lia"}, {"album", "Disco"},
                                                          {"date", "1999"},          {"track", "3"},         {"genre", "Rock"}};
         EXPECT_EQ(ffprobe_tags(file), want);
         EXPECT_EQ(member(member(after, "ape"), "Title").text, "Titulo nuevo");
         EXPECT_EQ(changed_members(member(before, "ape"), member(after, "ape")), std::vector<std::string>{"Title"});
       }},
      {"wav_chunks",
       "a.wav",
       {},
       {"-metadata", "title=Canción de prueba", "-metadata", "artist=Rosa Lía", "-metadata", "album=Disco", "-metadata",
        "comment=Nota"},
       "wav",
       R"({"title":"Titulo nuevo"})",
       [](const Track&, const fs::path& file, const json::Value& before, const json::Value& after) {
         // Each chunk keeps its name and its place: LIST INFO before the audio, "id3 " after it.
         EXPECT_EQ(member(after, "chunks"), *json::parse(R"(["fmt ","LIST/INFO","data","id3 "])"));
         // The dump lists the chunks in file order, so this also catches one that was moved,
         // doubled or dropped by the edit.
         EXPECT_EQ(member(after, "chunks"), member(before, "chunks"));
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"TIT2"});
         EXPECT_EQ(exiftool_tag(file, "ID3:Title"), "Titulo nuevo");
         EXPECT_EQ(exiftool_tag(file, "ID3:Album"), "Disco");
         EXPECT_EQ(exiftool_tag(file, "ID3:Artist"), "Rosa Lía");
         EXPECT_EQ(exiftool_tag(file, "ID3:PictureType"), "Front Cover");
         // The title is held twice, in the ID3 tag and in LIST INFO, and both copies must take the
         // new text or readers would disagree. The comment and the product, which is the album
         // there, stay as ffmpeg wrote them.
         EXPECT_EQ(exiftool_tag(file, "RIFF:Title"), "Titulo nuevo");
         EXPECT_EQ(exiftool_tag(file, "RIFF:Comment"), "Nota");
         EXPECT_EQ(exiftool_tag(file, "RIFF:Product"), "Disco");
       }},
      {"mp3_id3v24_footer",
       "a.mp3",
       mp3,
       {},
       "mp3-footer",
       R"({"album":"Disco nuevo"})",
       [](const Track& imported, const fs::path&, const json::Value& before, const json::Value& after) {
         // The tag appended at the end is read, and edited where it is, footer and all.
         EXPECT_EQ(imported.title, "Canción al final");
         EXPECT_EQ(imported.artist.str(), "Rosa Lía");
         EXPECT_EQ(member(after, "tags"), member(before, "tags")) << "no tag in front";
         // The appended tag has an entry of its own in the dump, apart from "tags", so the edit
         // can be followed to the place where the tag was found.
         const json::Value& was = member(before, "appended_id3");
         const json::Value& now = member(after, "appended_id3");
         EXPECT_EQ(member(now, "version"), *json::parse("[2,4,0]"));
         // A footer is what lets a reader find a tag from the end of the file, so losing it in the
         // edit would hide the appended tag.
         EXPECT_EQ(member(now, "footer"), *json::parse("true"));
         EXPECT_EQ(changed_members(member(was, "frames"), member(now, "frames")), std::vector<std::string>{"TALB"});
         EXPECT_EQ(member(member(now, "frames"), "TALB").text, "TALB(encoding=<Encoding.UTF8: 3>, text=['Disco nuevo'])");
       }},
      {"mp3_id3v24_front_footer",
       "a.mp3",
       mp3,
       {},
       "mp3-front-footer",
       R"({"title":"Título nuevo"})",
       [](const Track& imported, const fs::path&, const json::Value& before, const json::Value& after) {
         // Every frame is read (the last one too, which the footer's room must not swallow) and kept.
         EXPECT_EQ(imported.album.str(), "Disco");
         EXPECT_EQ(member(after, "id3_version"), *json::parse("[2,4,0]"));
         // The flag has to survive the rewrite along with the frames, in a tag that stays at
         // version 2.4.
         EXPECT_EQ(member(after, "id3_footer"), *json::parse("true"));
         EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{"TIT2"});
         EXPECT_EQ(member(member(after, "tags"), "TIT2").text, "TIT2(encoding=<Encoding.UTF8: 3>, text=['Título nuevo'])");
       }},
  };
  return all;
}

class TagInteropFiles : public testing::CommandFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TagInteropFiles, AnEditKeepsTheTagsAsTheFileKeepsThem) {
  const FileCase& c = file_cases()[GetParam()];
  const fs::path folder = music_dir / "Carpeta";
  std::vector<std::string> encode = c.encode;
  // The metadata arguments follow the encoder's in one list, and both go to the same call that
  // makes the audio.
  encode.insert(encode.end(), c.metadata.begin(), c.metadata.end());
  const fs::path file = testing::make_audio(folder / c.file, "sine=frequency=440:sample_rate=44100:duration=3", encode);
  testing::tag_like_other_taggers(file, c.dialect);
  pick(folder);
  auto r = run("import_folder_cmd", R"({"folderPath":")" + folder.string() + R"("})");
  ASSERT_TRUE(r.ok) << r.error();
  // Copied out of the database before the edit, so the check sees what the import read and not the
  // edited row. The block around the lookup also ends the lock before the next command runs.
  Track imported;
  {
    auto db = lock_db(state->db);
    auto t = get_track_by_file_path(**db, file.string());
    ASSERT_TRUE(t && *t);
    imported = **t;
  }
  const std::string sound = decoded_audio_md5(file);
  const json::Value before = mutagen_dump(file);
  r = run("update_track_metadata", R"({"id":")" + imported.id + R"(","fields":)" + c.fields + "}");
  ASSERT_TRUE(r.ok) << r.error();
  // The file is dumped again only after the command has succeeded, and the case's own check gets
  // both dumps. The sound check after it is common to all cases.
  c.check(imported, file, before, mutagen_dump(file));
  EXPECT_EQ(decoded_audio_md5(file), sound);
}

// The range takes its end from the list, so a new case runs without a change here.
INSTANTIATE_TEST_SUITE_P(Files, TagInteropFiles, ::testing::Range<std::size_t>(0, file_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& p) { return std::string(file_cases()[p.param].name); });

} // namespace
} // namespace vornix
