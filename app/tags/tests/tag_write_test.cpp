/*
 * Generates short audio files with ffmpeg encoders, tags them in the manner of several taggers,
 * and checks what read_file_tags and write_file_tags do with them. The write tests mostly take a
 * mutagen dump and a hash of the decoded sound before the change, write through a RewriteTarget,
 * then compare both again, so the library under test is not its own only witness. The failure
 * tests share a fixture whose FLAC file has room for a title but not for a large cover, which
 * selects between writing in place and writing a copy. Faults and kills are injected through the
 * FileOps passed in the write options, and the recovery test then checks that an interrupted write
 * ends as either the old file or the new one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/tags/file_tags.hpp"
#include "vornix/tags/tag_rewrite.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/tag_reader.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::changed_members;
using testing::decoded_audio_md5;
using testing::make_audio;
using testing::mutagen_dump;
using testing::tag_like_other_taggers;

// The duration of 3 is what TagRead expects back within 0.1 s, so the two must change together.
constexpr std::string_view kTone = "sine=frequency=440:sample_rate=44100:duration=3";

// One container as another tagger left it.
struct Dialect {
  // Doubles as the argument to tag_like_other_taggers and as the key the case tables look up, so a
  // rename must reach all of them.
  std::string_view name;
  std::string_view file;
  // Extra encoder arguments handed to make_audio; flac passes none.
  std::vector<std::string> encode;
  std::string_view title_key; // mutagen's name of the title
};

// Order matters: the test of an edit that changes nothing takes entry [1] and relies on its being
// the FLAC one.
const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> all = {
      {"mp3-v23", "song.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, "TIT2"},
      {"flac", "song.flac", {}, "title"},
      {"opus", "song.opus", {"-c:a", "libopus"}, "title"},
      {"vorbis", "song.ogg", {"-c:a", "libvorbis"}, "title"},
      {"m4a", "song.m4a", {"-c:a", "aac"}, "\xc2\xa9nam"},
  };
  return all;
}

// The path depends only on the dialect, so a second call in the same folder works on the same file
// name, as the two flac rows of the gains test do.
fs::path tagged_fixture(const testing::TempDir& dir, const Dialect& d) {
  const fs::path file = make_audio(dir / d.file, std::string(kTone), d.encode);
  tag_like_other_taggers(file, d.name);
  return file;
}

// A picture made by ffmpeg: a flat colour, or noise (large once compressed) when `colour` is "noise".
std::vector<std::uint8_t> picture(const testing::TempDir& dir, std::string_view colour, std::string_view codec, int side = 32) {
  // The name holds only the colour and the extension: two sides of one colour in the same folder
  // share a file, and -y lets ffmpeg replace it without asking.
  const fs::path out = dir / (std::string(colour) + "." + std::string(codec == "png" ? "png" : "jpg"));
  const std::string size = std::to_string(side) + "x" + std::to_string(side);
  // Random values per pixel leave PNG little to compress, so the size of a noise picture grows
  // with its area, while a flat colour stays tiny.
  const std::string source = colour == "noise" ? "nullsrc=s=" + size + ",geq=random(1)*255:random(2)*255:random(3)*255"
                                               : "color=c=" + std::string(colour) + ":s=" + size;
  // Throws instead of asserting, because gtest's ASSERT_* macros return void and cannot be used in
  // a function that returns a value; gtest reports the exception as a failure of the test.
  if (testing::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-c:v",
                            std::string(codec), out.string()}) != 0)
    throw std::runtime_error("ffmpeg made no picture");
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Taken before the write so that a test can change the file in between, as the tests of moved and
// read-only files do. It throws for the same reason as picture().
RewriteTarget target_of(const fs::path& file) {
  auto t = rewrite_target(file);
  if (!t) throw std::runtime_error("no target");
  return *t;
}

// A missing key gives a reference to one shared default value instead of a null pointer, so
// lookups can be nested, as in member(member(after, "tags"), key). The result otherwise points
// into `v`, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

// Everything mutagen reads but `tags`, which the caller compares itself.
void expect_same_outside_tags(const json::Value& before, const json::Value& after) {
  // A member that is gone from `after` is compared with the default value from member(), so its
  // loss is reported under its own key.
  for (const auto& m : before.members) {
    if (m.key == "tags") continue;
    EXPECT_EQ(m.value, member(after, m.key)) << m.key << ": " << json::to_text(member(after, m.key));
  }
}

// Runs one set of expectations over all the dialects; the table holds only what differs between
// them, and an empty optional there means the reader must report no value.
TEST(TagRead, ReadsWhatEveryDialectSays) {
  struct Case {
    std::string_view dialect;
    std::optional<std::string> album_artist;
    std::optional<std::int32_t> track_total;
    std::optional<bool> compilation;
    std::optional<double> track_gain;
    std::size_t pictures;
  };
  // Opus stores R128 gain in 1/256 dB against -23 LUFS, while ReplayGain's reference lies 5 dB
  // higher. A stored -512 is -512 / 256 = -2 dB, and adding 5 gives the 3.0 dB expected here.
  const Case cases[] = {
      {"mp3-v23", "Varios", 12, true, -3.10, 2},
      {"flac", "Varios", 12, true, -3.10, 2},
      {"opus", std::nullopt, 12, std::nullopt, -512 / 256.0 + 5, 2},
      {"vorbis", std::nullopt, 12, std::nullopt, -3.10, 0},
      {"m4a", "Varios", 12, true, -3.10, 2},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialect);
    // The iterator is dereferenced without a check for end(), so each case must use a name that
    // dialects() contains.
    const Dialect& d = *std::find_if(dialects().begin(), dialects().end(), [&](const Dialect& x) { return x.name == c.dialect; });
    const TagReading r = read_file_tags(tagged_fixture(dir, d));
    ASSERT_EQ(r.status, TagReadStatus::Read);
    const FileTags& t = r.tags;
    EXPECT_EQ(t.title, "Canción de prueba");
    // Both the mp3 and the flac file list two artists (see `artists` below), but only for flac
    // does the single artist text join them with "; ".
    EXPECT_EQ(t.artist, c.dialect == "flac" ? "Rosa Lía; Otro" : "Rosa Lía");
    EXPECT_EQ(t.album, "Disco");
    EXPECT_EQ(t.album_artist, c.album_artist);
    EXPECT_EQ(t.track_number, 3);
    EXPECT_EQ(t.track_total, c.track_total);
    EXPECT_EQ(t.year, 1999);
    EXPECT_EQ(t.compilation, c.compilation);
    // ASSERT rather than EXPECT, since the next line dereferences the optional; the duration below
    // is guarded in the same way.
    ASSERT_TRUE(t.replaygain.track_gain_db);
    EXPECT_NEAR(*t.replaygain.track_gain_db, *c.track_gain, 1e-9);
    EXPECT_EQ(t.pictures.size(), c.pictures);
    ASSERT_TRUE(t.duration_secs);
    EXPECT_NEAR(*t.duration_secs, 3.0, 0.1);
  }
  // What only some dialects carry.
  const auto mp3 = read_file_tags(dir / "song.mp3").tags;
  EXPECT_EQ(mp3.artists, (std::vector<std::string>{"Rosa Lía", "Otro"}));
  EXPECT_EQ(mp3.disc_number, 1);
  EXPECT_EQ(mp3.disc_total, 2);
  EXPECT_EQ(mp3.lyrics, "Primera línea\nSegunda línea");
  // Synced lyrics come back as LRC text, one [mm:ss.xx] stamp per line: 2.5 seconds becomes
  // [00:02.50], and the last line also ends in a newline.
  EXPECT_EQ(mp3.synced_lyrics, "[00:01.00]Primera línea\n[00:02.50]Segunda línea\n");
  EXPECT_EQ(mp3.artist_sort, "Lía, Rosa");
  EXPECT_EQ(mp3.bpm, 120.0);
  EXPECT_EQ(mp3.musicbrainz_track_id, "9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_EQ(mp3.pictures.size(), 2u);
  EXPECT_EQ(std::count_if(mp3.pictures.begin(), mp3.pictures.end(),
                          [](const TagPicture& p) { return p.type == kPictureFrontCover; }),
            1);
  // Reads the files that the loop above left in `dir`, so these checks must stay after it.
  const auto flac = read_file_tags(dir / "song.flac").tags;
  EXPECT_EQ(flac.artists, (std::vector<std::string>{"Rosa Lía", "Otro"}));
  EXPECT_EQ(flac.original_year, 1988);
  EXPECT_EQ(flac.disc_total, 2);
  EXPECT_EQ(flac.replaygain.album_gain_db, -2.5);
  const auto m4a = read_file_tags(dir / "song.m4a").tags;
  EXPECT_EQ(m4a.replaygain.track_peak, 0.9123);
  EXPECT_EQ(m4a.musicbrainz_track_id, "9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(m4a.lyrics, "Primera línea\nSegunda línea");
  EXPECT_EQ(read_file_tags(dir / "song.ogg").tags.lyrics, "Primera línea");
  const auto front = read_front_cover(dir / "song.flac");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->mime, "image/jpeg");
}

// Separates a regular file whose content is not audio, despite its name, from a path that is no
// regular file at all. Opening a FIFO for reading normally blocks until a writer appears, so a
// reader that opened the pipe first would hang this test.
TEST(TagRead, ReadsNothingFromWhatIsNoAudioFile) {
  testing::TempDir dir;
  testing::write_file(dir / "notes.mp3", "only words, no sound at all, and long enough to look like something");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  EXPECT_EQ(read_file_tags(dir / "notes.mp3").status, TagReadStatus::Unsupported);
  EXPECT_EQ(read_file_tags(dir / "pipe.mp3").status, TagReadStatus::NotAFile); // never waited on
  EXPECT_EQ(read_file_tags(dir / "gone.mp3").status, TagReadStatus::NotAFile);
}

// Sets only the title, so the list of changed tags must be exactly the dialect's one title key: an
// extra entry means another tag was touched, an empty list means the title was not written.
TEST(TagWrite, AnEditChangesTheFieldAskedForAndNothingElse) {
  testing::TempDir dir;
  for (const Dialect& d : dialects()) {
    SCOPED_TRACE(d.name);
    const fs::path file = tagged_fixture(dir, d);
    const json::Value before = mutagen_dump(file);
    const std::string sound = decoded_audio_md5(file);
    auto wrote = write_file_tags(target_of(file), {.fields = {.title = "Título nuevo"}});
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    // Accepts any outcome but Unchanged, because whether the write went in place or through a copy
    // is not the point here.
    EXPECT_NE(*wrote, TagWrite::Unchanged);
    const json::Value after = mutagen_dump(file);
    EXPECT_EQ(changed_members(member(before, "tags"), member(after, "tags")), std::vector<std::string>{std::string(d.title_key)});
    EXPECT_NE(json::to_text(member(member(after, "tags"), d.title_key)).find("Título nuevo"), std::string::npos);
    expect_same_outside_tags(before, after); // the ID3 version, pictures, FLAC blocks, the Opus header gain
    EXPECT_EQ(decoded_audio_md5(file), sound);
    // The work folder is created beside the audio file and must be gone once the write has
    // succeeded.
    EXPECT_FALSE(fs::exists(dir / ".tag-work"));
  }
}

// Writes the title the fixture already has. The modification time shows that the file itself was
// left alone, which comparing tags could not tell from a rewrite with the same values.
TEST(TagWrite, AnEditOfWhatTheFileAlreadySaysWritesNothing) {
  testing::TempDir dir;
  const fs::path file = tagged_fixture(dir, dialects()[1]);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto wrote = write_file_tags(target_of(file), {.fields = {.title = "Canción de prueba"}});
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_EQ(*wrote, TagWrite::Unchanged);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(TagWrite, ANewCoverReplacesTheFrontCoverAndKeepsTheOthers) {
  testing::TempDir dir;
  const std::vector<std::uint8_t> cover = picture(dir, "green", "mjpeg");
  for (const Dialect& d : dialects()) {
    if (d.name == "vorbis") continue; // carries no pictures to keep
    SCOPED_TRACE(d.name);
    const fs::path file = tagged_fixture(dir, d);
    const json::Value before = mutagen_dump(file);
    const std::string sound = decoded_audio_md5(file);
    auto wrote = write_file_tags(target_of(file), {.front_cover = PictureData{.mime = "image/jpeg", .bytes = cover}});
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    const json::Value after = mutagen_dump(file);
    const json::Value& old_pictures = member(before, "pictures");
    const json::Value& pictures = member(after, "pictures");
    // Two pictures before and two after: the old front cover goes, the new one comes, and the
    // other stays. A third would mean the new cover was added beside the old one.
    ASSERT_EQ(pictures.items.size(), 2u) << json::to_text(pictures);
    // The back cover (or MP4's second picture) byte for byte; one front cover, the new one.
    std::size_t fronts = 0;
    for (const json::Value& p : pictures.items) {
      // The m4a pictures are told apart by position, not by type, so the first one counts as the
      // front cover there; comparing addresses identifies it even if both pictures were equal.
      const bool front = d.name == "m4a" ? &p == &pictures.items.front() : member(p, "type").integer == kPictureFrontCover;
      if (!front) {
        EXPECT_NE(std::find(old_pictures.items.begin(), old_pictures.items.end(), p), old_pictures.items.end())
            << json::to_text(p);
        continue;
      }
      ++fronts;
      // The front cover must equal none of the old pictures, or the write has kept the old one in
      // that place.
      EXPECT_EQ(std::find(old_pictures.items.begin(), old_pictures.items.end(), p), old_pictures.items.end());
    }
    EXPECT_EQ(fronts, 1u);
    std::vector<std::string> changed = changed_members(member(before, "tags"), member(after, "tags"));
    // In ID3 and Opus files mutagen shows pictures among the tags, so those keys are expected to
    // change. They are dropped first, and what remains must be empty.
    std::erase_if(changed, [](const std::string& k) { return k.starts_with("APIC:") || k == "metadata_block_picture"; });
    EXPECT_EQ(changed, std::vector<std::string>{});
    EXPECT_EQ(decoded_audio_md5(file), sound);
    const auto front = read_front_cover(file);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bytes, cover);
  }
}

// Checks the key and number format of each container, that an old value is replaced rather than
// doubled, and what happens to a gain that the caller leaves out.
TEST(TagWrite, GainsGoWherePlayersReadThemAndReplaceTheOldOnes) {
  struct Case {
    std::string_view dialect;
    GainTags gains;
    // When false, a gain missing from `gains` stays in the file: the first flac row keeps its
    // album gain of -2.50 dB. When true it is removed, as the second flac row expects.
    bool remove_absent;
    std::map<std::string, std::string> expected; // mutagen's key → its text, lower-cased key for comments
    std::vector<std::string> gone;
  };
  const GainTags track_only{.track_gain_db = -4.2, .track_peak = 0.5, .album_gain_db = std::nullopt, .album_peak = std::nullopt};
  const GainTags all{.track_gain_db = -4.2, .track_peak = 0.5, .album_gain_db = -3.0, .album_peak = 0.6};
  // Keys are looked up exactly as spelled, so the mixed letter case in the mp3 row is part of the
  // expectation. Gains are written with two decimals and a unit, peaks with six decimals; for
  // Opus, (-4.2 - 5) × 256 = -2355.2 is stored as the integer -2355.
  const Case cases[] = {
      {"mp3-v23",
       all,
       false,
       {{"TXXX:replaygain_track_gain", "-4.20 dB"},
        {"TXXX:replaygain_track_peak", "0.500000"},
        {"TXXX:REPLAYGAIN_ALBUM_GAIN", "-3.00 dB"},
        {"TXXX:REPLAYGAIN_ALBUM_PEAK", "0.600000"}},
       {}},
      {"flac", track_only, false, {{"replaygain_track_gain", "-4.20 dB"}, {"replaygain_album_gain", "-2.50 dB"}}, {}},
      {"flac", track_only, true, {{"replaygain_track_gain", "-4.20 dB"}}, {"replaygain_album_gain"}},
      {"vorbis", all, false, {{"replaygain_track_gain", "-4.20 dB"}, {"replaygain_album_gain", "-3.00 dB"}}, {}},
      // Q7.8 against -23 LUFS: (-4.2 - 5) × 256 and (-3 - 5) × 256; no REPLAYGAIN_* added beside them.
      {"opus", all, false, {{"r128_track_gain", "-2355"}, {"r128_album_gain", "-2048"}}, {"replaygain_track_gain"}},
      {"m4a",
       all,
       false,
       {{"----:com.apple.iTunes:replaygain_track_gain", "-4.20 dB"}, {"----:com.apple.iTunes:replaygain_album_gain", "-3.00 dB"}},
       {}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + (c.remove_absent ? " removing" : ""));
    const Dialect& d = *std::find_if(dialects().begin(), dialects().end(), [&](const Dialect& x) { return x.name == c.dialect; });
    const fs::path file = tagged_fixture(dir, d);
    const json::Value before = mutagen_dump(file);
    auto wrote = write_file_tags(target_of(file), {.gains = c.gains, .remove_absent_gains = c.remove_absent});
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    const json::Value after = mutagen_dump(file);
    const json::Value& tags = member(after, "tags");
    for (const auto& [key, text] : c.expected) {
      const std::string shown = json::to_text(member(tags, key));
      EXPECT_NE(shown.find(text), std::string::npos) << key << " = " << shown;
      // Once, whatever the letter case another tagger wrote it in.
      std::size_t spellings = 0;
      for (const auto& m : tags.members) spellings += ascii_lower(m.key) == ascii_lower(key) ? 1 : 0;
      EXPECT_EQ(spellings, 1u) << key;
      // Allows a list of one as well as a plain value, which has no items; two items would mean
      // the old value survived beside the new one.
      EXPECT_EQ(member(tags, key).items.size() <= 1, true) << key << " holds one value";
    }
    for (const std::string& key : c.gone) EXPECT_EQ(tags.find(key), nullptr) << key;
    expect_same_outside_tags(before, after); // the Opus header gain among them
  }
}

// A folder for the tests of failures, with a FLAC file large enough that TagLib keeps its padding (it
// trims padding past 1% of the file), so that a title fits in place and a large cover does not.
struct Failing : ::testing::Test {
  // Static so that the kill test can rebuild the file between cases. The fixed seed gives the same
  // noise each time, which is why `sound` stays valid after a rebuild.
  static fs::path noisy_flac(const testing::TempDir& dir) {
    const fs::path file = make_audio(dir / "song.flac", "anoisesrc=d=10:c=pink:r=44100:seed=7", {"-ac", "2"});
    tag_like_other_taggers(file, "flac");
    return file;
  }
  // gtest makes a new fixture object for each test, so every test starts with its own folder, file
  // and baseline. The 300-pixel noise PNG is what forces a write through a copy.
  void SetUp() override {
    file = noisy_flac(dir);
    before = mutagen_dump(file);
    sound = decoded_audio_md5(file);
    big_cover = picture(dir, "noise", "png", 300);
  }
  // Compares against the baseline in `before` and `sound`, and also requires that a failed write
  // has cleared its work folder.
  void expect_untouched() {
    EXPECT_EQ(mutagen_dump(file), before);
    EXPECT_EQ(decoded_audio_md5(file), sound);
    EXPECT_FALSE(fs::exists(dir / ".tag-work"));
  }
  testing::TempDir dir;
  fs::path file;
  json::Value before;
  std::string sound;
  std::vector<std::uint8_t> big_cover;
};

TEST_F(Failing, AFullDiskReadOnlyOrVanishedFileLeavesTheFileWholeAndSaysWhy) {
  struct Case {
    std::string_view name;
    // Breaks either the file operations or the file itself. It runs after the target is taken and
    // before the write, so the trouble appears in between.
    std::function<void(FaultyFileOps&, const fs::path&)> arrange;
    std::string_view error;
  };
  const Case cases[] = {
      {"the disk fills during the copy",
       [](FaultyFileOps& ops, const fs::path&) { ops.fail_after(FileOp::WriteAt, 2, ENOSPC, -1); }, kTagDiskFull},
      {"no room for the copy", [](FaultyFileOps& ops, const fs::path&) { ops.limit_available_bytes(100'000); }, kTagDiskFull},
      {"a read-only file",
       [](FaultyFileOps&, const fs::path& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::group_read); },
       kTagFileReadOnly},
      {"a folder that refuses the work", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::CreateDirs, EACCES, -1); },
       "la carpeta es de solo lectura"},
      {"the rename refused", [](FaultyFileOps& ops, const fs::path&) { ops.fail(FileOp::Rename, EACCES, -1); },
       "la carpeta es de solo lectura"},
  };
  // All cases share one file, so each must leave it as it found it; expect_untouched() at the end
  // of one case is also the precondition of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFileOps ops;
    const RewriteTarget target = target_of(file);
    c.arrange(ops, file);
    // The large cover is used because it does not fit in the padding: only a write through a copy
    // gets as far as the work folder and the rename that some cases refuse.
    auto wrote = write_file_tags(target, {.front_cover = PictureData{.mime = "image/png", .bytes = big_cover}}, {.ops = &ops});
    // Restores write permission after the read-only case, and does so before the assertions so
    // that a failure cannot leave the file read-only.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().message(), c.error) << wrote.error().to_string();
    expect_untouched();
  }
}

// The target is taken once and used twice: first when its path no longer exists, then when the
// path holds a different file. The copy has the same name and the same bytes, so neither can be
// what gives it away.
TEST_F(Failing, AFileMovedOrReplacedMeanwhileIsNotWrittenOver) {
  const RewriteTarget target = target_of(file);
  fs::rename(file, dir / "moved.flac");
  auto gone = write_file_tags(target, {.fields = {.title = "X"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kTagFileGone);
  // Another file under the same name.
  fs::copy_file(dir / "moved.flac", file);
  auto other = write_file_tags(target, {.fields = {.title = "X"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kTagFileChanged);
  EXPECT_EQ(mutagen_dump(file), before);
}

// Kills the process at a chosen step of a write, as kill -9 would.
class KillingOps final : public FileOps {
public:
  // CopyWrite and SpanWrite both fire in write_at; which of the two writes is hit depends on the
  // change requested, a large cover or a title.
  enum class At { CopyWrite, Rename, SpanWrite };
  explicit KillingOps(At at) : at_(at) {}
  Status write_file(const fs::path& p, std::span<const std::uint8_t> b, bool s) const override {
    return real().write_file(p, b, s);
  }
  Status append_file(const fs::path& p, std::span<const std::uint8_t> b) const override { return real().append_file(p, b); }
  Status rename(const fs::path& from, const fs::path& to) const override {
    // Fires before the real rename, so the copy is complete but the old file is still in place.
    // SIGKILL cannot be caught, so no destructor or cleanup code runs.
    if (at_ == At::Rename) ::kill(::getpid(), SIGKILL);
    return real().rename(from, to);
  }
  Status copy_file(const fs::path& f, const fs::path& t) const override { return real().copy_file(f, t); }
  Status remove_file(const fs::path& p) const override { return real().remove_file(p); }
  Status create_directories(const fs::path& p) const override { return real().create_directories(p); }
  Result<std::vector<std::uint8_t>> read_file(const fs::path& p) const override { return real().read_file(p); }
  Result<FileMetadata> metadata(const fs::path& p) const override { return real().metadata(p); }
  Status create_new_file(const fs::path& p, std::span<const std::uint8_t> b, std::uint32_t m) const override {
    return real().create_new_file(p, b, m);
  }
  Status sync_directory(const fs::path& p) const override { return real().sync_directory(p); }
  Status write_at(int fd, std::span<const std::uint8_t> b, std::uint64_t offset) const override {
    // Halfway through the write: part of the bytes are there.
    if (at_ == At::CopyWrite || at_ == At::SpanWrite) {
      (void)real().write_at(fd, b.first(b.size() / 2), offset);
      ::kill(::getpid(), SIGKILL);
    }
    // Reached only with At::Rename, where the writes must succeed for the rename to be attempted.
    return real().write_at(fd, b, offset);
  }

private:
  static const FileOps& real() { return real_file_ops(); }
  At at_;
};

// A child process is killed during a write, then recovery runs in the parent as it would at the
// next start. A half-written copy is dropped and the old file kept; a complete copy is put in
// place; a half-written span is written to its end, because the file itself is already partly
// changed.
TEST_F(Failing, AWriteKilledAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
  struct Case {
    std::string_view name;
    KillingOps::At at;
    bool big; // a cover that does not fit: a copy; else a title in the tags' room
    bool finished;
  };
  const Case cases[] = {
      {"killed while the copy is written", KillingOps::At::CopyWrite, true, false},
      {"killed before the copy is renamed", KillingOps::At::Rename, true, true},
      {"killed while the span is written in place", KillingOps::At::SpanWrite, false, true},
  };
  // Forked where it stands: the child writes the very file of this test.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten characters give "killed whi" for both the first and the third case, so those two share a
    // registry folder. The check below that it is empty after each case is what lets the third
    // start clean.
    const fs::path registry = dir / ("registry-" + std::string(c.name.substr(0, 10)));
    set_tag_rewrite_registry(registry);
    const TagChanges changes = c.big ? TagChanges{.front_cover = PictureData{.mime = "image/png", .bytes = big_cover}}
                                     : TagChanges{.fields = {.title = "Título nuevo"}};
    // Data the caller attaches to the write. Recovery hands it back for a write it finishes, so
    // that the caller can complete its own part, and not for one it undoes.
    json::Value finish = json::Value::object();
    finish.set("track", "t1");
    // Runs in the child only. The exit is reached if the kill never fires, and EXPECT_EXIT then
    // fails because the process did not die of SIGKILL.
    const auto doomed = [&] {
      const KillingOps ops(c.at);
      (void)write_file_tags(target_of(file), changes, {.finish = finish, .ops = &ops});
      std::exit(0);
    };
    // The fork gives the child copies of `file`, `changes` and the registry setting, so only its
    // changes on disk are seen by the parent.
    EXPECT_EXIT(doomed(), ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_TRUE(fs::exists(dir / ".tag-work")) << "the kill left its work";
    std::vector<std::string> replayed;
    const TagRewriteRecovery recovery = recover_tag_rewrites([&](const json::Value& f) { replayed.push_back(json::to_text(f)); });
    EXPECT_EQ(recovery.finished, c.finished ? 1u : 0u);
    EXPECT_EQ(recovery.undone, c.finished ? 0u : 1u);
    // One replay for a finished write, none for an undone one; a second entry would mean the same
    // write was reported twice.
    EXPECT_EQ(replayed, c.finished ? std::vector<std::string>{R"({"track":"t1"})"} : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / ".tag-work"));
    EXPECT_TRUE(fs::is_empty(registry));
    EXPECT_EQ(decoded_audio_md5(file), sound);
    const json::Value now = mutagen_dump(file);
    if (!c.finished) {
      EXPECT_EQ(now, before);
    } else if (c.big) {
      // A finished cover changes the pictures alone: in FLAC they lie outside the tags, so the
      // tags must equal the old ones.
      EXPECT_NE(member(now, "pictures"), member(before, "pictures"));
      EXPECT_EQ(member(now, "tags"), member(before, "tags"));
    } else {
      EXPECT_EQ(changed_members(member(before, "tags"), member(now, "tags")), std::vector<std::string>{"title"});
    }
    set_tag_rewrite_registry(std::nullopt);
    // Back to the file as it was for the next case.
    ASSERT_TRUE(write_file_tags(target_of(file), {.fields = {.title = "Canción de prueba"}}));
    // Putting the title back does not take out a cover, so after a cover case the file is built
    // anew.
    if (c.big) {
      fs::remove(file);
      file = noisy_flac(dir);
    }
    // The baseline is taken again from the restored file, since the next case compares with it;
    // `sound` is kept because the audio is the same.
    before = mutagen_dump(file);
  }
}

} // namespace
} // namespace vornix
