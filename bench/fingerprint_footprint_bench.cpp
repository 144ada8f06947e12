// What a library the idle pass has fingerprinted costs in its file, in the page's answers and at the open: a
// synthetic library whose every track carries a Chromaprint text of 940 words (120 s of audio).
//
// 1. The file as this build leaves it, beside the same rows with no index over the texts at all and with the
//    index of the whole texts an earlier version kept (each copy compacted, the log folded in).
// 2. The answers of get_tracks (the whole list) and of a page of 200, and what they were when every row carried
//    its fingerprint text (computed from the texts: the answer with the text's member in place of "has_fingerprint").
//    Then every row read as the listings read them (the texts with them) and with the text's column left out.
// 3. The open of the file as the start does it (the whole-file check left beside it) and with the check inside it,
//    each on a copy this process has never checked.
//
//   build/dev/bench/fingerprint_footprint_bench [tracks=10000]

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "fingerprint_library.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A compacted copy of the library, `change` run on it first.
std::uintmax_t copy_size(Database& db, const fs::path& copy, std::string_view change) {
  fs::remove(copy);
  must(db.writer.execute("VACUUM INTO ?1", copy.string()), "copy");
  auto c = must(open_sqlite_connection(copy, sql::OpenMode::ReadWriteCreate), "open copy");
  if (!change.empty()) must(c.execute_batch(change), "change the copy");
  must(c.execute_batch("VACUUM;"), "compact the copy");
  return fs::file_size(copy);
}

// The bytes the answer would hold with each of its rows' text in place of the row's flag.
std::uint64_t with_texts(const std::string& answer, Database& db) {
  auto v = must(json::parse(answer), "answer");
  const json::Value* list = v.is_array() ? &v : v.find("tracks");
  if (list == nullptr) must(Status(fail("no tracks in the answer")), "answer");
  std::uint64_t texts = 0, rows = 0;
  auto st = must(db.writer.prepare("SELECT length(acoustic_fingerprint) FROM tracks WHERE id = ?1"), "lengths");
  for (const auto& t : list->items) {
    st.reset();
    must(st.bind(1, t.find("id")->text), "bind");
    if (!must(st.step(), "step")) continue;
    texts += static_cast<std::uint64_t>(must(st.int64(0), "length"));
    ++rows;
  }
  const std::uint64_t member = std::string_view(R"(,"acoustic_fingerprint":"")").size();
  const std::uint64_t flag = std::string_view(R"(,"has_fingerprint":true)").size();
  return answer.size() + rows * member + texts - rows * flag;
}

} // namespace

int main(int argc, char** argv) {
  program = "fingerprint_footprint_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-fp-footprint-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto state = make_seeded_state(dir, tracks);
  {
    auto db = must(lock_db(state->db), "lock");
    write_fingerprints(*db, track_ids_by_rowid(*db));
  }

  // 1. The file.
  std::uintmax_t now = 0, without = 0, whole = 0;
  {
    auto db = must(lock_db(state->db), "lock");
    now = copy_size(*db, dir / "as_built.db", "");
    without = copy_size(*db, dir / "without.db", "DROP INDEX IF EXISTS idx_tracks_fp_head;");
    whole = copy_size(*db, dir / "whole.db",
                      "CREATE INDEX idx_tracks_acoustic_fp ON tracks(acoustic_fingerprint) WHERE acoustic_fingerprint IS "
                      "NOT NULL;");
  }
  fmt::print("library file, {} fingerprinted tracks: {:.1f} MB; without an index over the texts {:.1f} MB; with the "
             "whole-text index {:.1f} MB\n",
             tracks, mb(now), mb(without), mb(whole));
  fmt::print("RESULT fingerprinted_file_mb={:.1f} MB\n", mb(now));
  fmt::print("RESULT fingerprinted_file_without_text_index_mb={:.1f} MB\n", mb(without));
  fmt::print("RESULT fingerprinted_file_with_whole_text_index_mb={:.1f} MB\n", mb(whole));
  fmt::print("RESULT fingerprinted_file_ratio={:.3f} x\n", static_cast<double>(now) / static_cast<double>(without));

  // 2. The answers.
  WindowCommands window(state);
  const double list_ms = window.call_ms("get_tracks", "{}");
  const std::string list = window.last_answer();
  const double page_ms = window.call_ms("get_tracks_page", R"({"offset":0,"limit":200})");
  const std::string page = window.last_answer();
  if (list.find("acoustic_fingerprint") != std::string::npos) must(Status(fail("a text in the answer")), "answer");
  std::uint64_t list_before = 0, page_before = 0;
  {
    auto db = must(lock_db(state->db), "lock");
    list_before = with_texts(list, *db);
    page_before = with_texts(page, *db);
  }
  fmt::print("get_tracks {:.1f} MB in {:.0f} ms (with the texts: {:.1f} MB); a page of 200 {:.1f} KB in {:.1f} ms (with "
             "the texts: {:.1f} KB)\n",
             mb(list.size()), list_ms, mb(list_before), page.size() / 1024.0, page_ms, page_before / 1024.0);
  fmt::print("RESULT get_tracks_json_mb={:.2f} MB\n", mb(list.size()));
  fmt::print("RESULT get_tracks_json_with_texts_mb={:.2f} MB\n", mb(list_before));
  fmt::print("RESULT tracks_page_200_json_kb={:.1f} KB\n", page.size() / 1024.0);
  fmt::print("RESULT tracks_page_200_json_with_texts_kb={:.1f} KB\n", page_before / 1024.0);

  // What reading the rows costs with their texts, as every listing still reads them, and without (the same list with
  // the text's column left out), each read twice, the second counted.
  {
    auto db = must(lock_db(state->db), "lock");
    const std::string with_text = track_select_list();
    std::string without_text = with_text;
    without_text.replace(without_text.find("acoustic_fingerprint"), std::string_view("acoustic_fingerprint").size(), "NULL");
    const auto read_ms = [&](const std::string& columns) {
      double ms = 0;
      for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto st = must(db->reader.prepare("SELECT " + columns + " FROM tracks"), "rows");
        std::size_t rows = 0;
        while (must(st.step(), "step")) {
          (void)must(read_track_row(st, db->interner), "row");
          ++rows;
        }
        ms = ms_since(start);
        if (rows != tracks) must(Status(fail("rows")), "rows");
      }
      return ms;
    };
    const double with_ms = read_ms(with_text);
    const double without_ms = read_ms(without_text);
    fmt::print("every row read: {:.0f} ms with the texts, {:.0f} ms without\n", with_ms, without_ms);
    fmt::print("RESULT rows_read_with_texts_ms={:.0f} ms\n", with_ms);
    fmt::print("RESULT rows_read_without_texts_ms={:.0f} ms\n", without_ms);
  }

  // 3. The open, on copies of the file as the library leaves it.
  {
    auto db = must(lock_db(state->db), "lock");
    must(db->writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"), "fold");
  }
  const auto open_ms = [&](std::string_view name, bool beside) {
    const auto copy = dir / std::string(name);
    fs::copy_file(dir / "vornix.db", copy, fs::copy_options::overwrite_existing);
    fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto start = std::chrono::steady_clock::now();
    auto opened = must(open_database(copy, {.check_beside = beside}), "open");
    return ms_since(start);
  };
  const double beside = open_ms("beside.db", true);
  const double inside = open_ms("inside.db", false);
  fmt::print("open {:.1f} ms with the whole-file check beside it, {:.1f} ms with the check inside it\n", beside, inside);
  fmt::print("RESULT open_check_beside_ms={:.1f} ms\n", beside);
  fmt::print("RESULT open_check_inside_ms={:.1f} ms\n", inside);
  state.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
