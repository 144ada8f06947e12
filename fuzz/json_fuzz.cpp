// The JSON reader and the record reader on any bytes: no crash, and whatever reads must write
// back to text that reads the same again.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_driver.hpp"
#include "vornix/base/json.hpp"

namespace {

// One field for each kind of scalar, with narrow and wide integers and both float widths, so that
// range checks and number printing differ from field to field.
struct Leaf {
  std::string name;
  std::uint8_t level = 0;
  std::int64_t offset = 0;
  float gain = 0;
  double ratio = 0;
  bool on = false;
  // Compares floats exactly, so a gain written with too few digits, such as 0.12345679 as
  // 0.123457, would fail the round trip.
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// Adds what Leaf lacks: optional values, a list of records and an optional list, where an absent
// list and an empty one compare as different.
struct Tree {
  std::string id;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::uint32_t>> counts;
  friend bool operator==(const Tree&, const Tree&) = default;
};

[[noreturn]] void broken(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(text.size(), 400)), text.data());
  std::abort();
}

} // namespace

// The specializations stand outside the unnamed namespace, and ahead of the entry point, because
// they must be declared before from_text and to_text are instantiated for these types.
template <>
struct vornix::json::Record<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{required("name", &Leaf::name),   member("level", &Leaf::level),
                                            member("offset", &Leaf::offset), member("gain", &Leaf::gain),
                                            member("ratio", &Leaf::ratio),   member("on", &Leaf::on)};
};

template <>
struct vornix::json::Record<Tree> {
  static constexpr std::string_view name = "Tree";
  // An absent note has to come back as absent even though its key may be left out of the written
  // text.
  static constexpr auto fields = std::tuple{required("id", &Tree::id), member("note", &Tree::note, kOmitEmpty),
                                            member("leaves", &Tree::leaves), member("counts", &Tree::counts)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vornix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Values are compared rather than texts, since spacing may change: "[1, 2]" and "[1,2]" hold the
  // same value.
  if (auto value = json::parse(text)) {
    json::Writer w;
    w.value(*value);
    const std::string written = w.take();
    auto again = json::parse(written);
    if (!again) broken("written value does not parse", written);
    if (!(*again == *value)) broken("written value reads differently", written);
  }

  // Runs on the same input whether or not the generic reader accepted it. Pretty style also puts
  // the indented layout through the reader.
  if (auto tree = json::from_text<Tree>(text)) {
    const std::string written = json::to_text(*tree, json::Style::Pretty);
    auto again = json::from_text<Tree>(written);
    if (!again) broken("written record does not read", written);
    if (!(*again == *tree)) broken("written record reads differently", written);
  }
  return 0;
}
