#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/dict.h>
#include <libavutil/version.h>
}

#include <fstream>
#include <latch>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/lazy/library.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Whether the process maps the library known as `soname` (its file carries the full version after it).
bool mapped(const std::string& soname) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  const std::string all = text.str();
  for (auto at = all.find("/" + soname); at != std::string::npos; at = all.find("/" + soname, at + 1)) {
    const char next = all[at + 1 + soname.size()];
    if (next == '\n' || next == '.') return true;
  }
  return false;
}

// Runs `body(i)` on `count` threads let go together, and returns once all are done.
template <class F>
void race(int count, F body) {
  std::latch start(count);
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

const std::string kAvutil = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
const std::string kAvformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

TEST(LazyLibrary, FfmpegIsOpenedByTheFirstCallOfItsOwnLibraryWhileThreadsRaceForIt) {
  ASSERT_FALSE(mapped(kAvutil)) << "this test program must not be linked with FFmpeg";
  ASSERT_FALSE(mapped(kAvformat));

  constexpr int kThreads = 8;
  std::vector<std::string> seen(kThreads);
  race(kThreads, [&](int i) {
    AVDictionary* dict = nullptr;
    const std::string value = "v" + std::to_string(i);
    if (av_dict_set(&dict, "key", value.c_str(), 0) >= 0) {
      if (const AVDictionaryEntry* e = av_dict_get(dict, "key", nullptr, 0)) seen[i] = e->value;
    }
    av_dict_free(&dict);
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], "v" + std::to_string(i));
  EXPECT_TRUE(mapped(kAvutil));
  // Only the library whose function was called is open.
  EXPECT_FALSE(mapped(kAvformat));

  ASSERT_TRUE(lazy::open_ffmpeg());
  EXPECT_TRUE(mapped(kAvformat));
}

lazy::Library& keep_for_the_process(const std::string& file) {
  struct Kept {
    explicit Kept(std::string f) : file(std::move(f)), library(file.c_str()) {}
    std::string file;
    lazy::Library library;
  };
  static auto* const kept = new std::list<Kept>;
  return kept->emplace_back(file).library;
}

TEST(LazyLibrary, ALibraryThatCannotBeOpenedIsAnErrorNamingItAndTheLoadersReason) {
  testing::TempDir dir;
  const auto garbage = (dir / "libroto.so.1").string();
  testing::write_file(garbage, "esto no es una biblioteca, ni de lejos, aunque lo diga su nombre");
  struct Case {
    std::string file;
    std::string reason;
  };
  for (const Case& c :
       {Case{"libvornix-no-existe.so.1", "cannot open shared object file"}, Case{garbage, "invalid ELF header"}}) {
    SCOPED_TRACE(c.file);
    // Like the program's own libraries, this one lives as long as the process: the error it keeps is never
    // freed, and on the stack its only pointer would go with it.
    auto& library = keep_for_the_process(c.file);
    constexpr int kThreads = 4;
    std::vector<std::string> errors(kThreads);
    race(kThreads, [&](int i) {
      auto opened = library.open();
      errors[i] = opened ? "abierta" : opened.error().to_string();
    });
    const std::string expected_start = "No se pudo cargar " + c.file + ": ";
    EXPECT_EQ(errors[0].rfind(expected_start, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    for (const auto& e : errors) EXPECT_EQ(e, errors[0]);
    const auto again = library.open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), errors[0]);
    // A call that was not preceded by a check ends the process with the same words, not with a bad jump.
    EXPECT_DEATH((void)library.address("cualquiera"), "No se pudo cargar .*" + c.reason);
  }
}

TEST(LazyLibrary, ANameTheLibraryLacksEndsTheProcessNamingBoth) {
  lazy::Library libm("libm.so.6");
  ASSERT_TRUE(libm.open());
  EXPECT_NE(libm.address("cos"), nullptr);
  EXPECT_DEATH((void)libm.address("vornix_no_existe"), "libm.so.6 no tiene vornix_no_existe");
}

} // namespace
} // namespace vornix
