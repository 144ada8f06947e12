/*
 * Checks random identifiers by their form, and digests and encodings by known vectors. Base64 is
 * tested both ways, and the decoder must refuse text that the encoder would not have written.
 */
#include "vornix/base/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vornix {

TEST(Ids, UuidV4IsLowerCaseHyphenatedAndVersioned) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are the variant, 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    seen.insert(id);
  }
  // A set keeps equal ids once, so 100 entries mean no repeats.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ids, Base64Rfc4648Vectors) {
  struct Case {
    std::string_view plain, encoded;
  };
  // The lengths run through each remainder by 3: two padding signs, one and none.
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // "Zh==" and "Zm9=" carry set bits past the last byte: only the canonical "Zg==" and "Zm8=" read.
  for (std::string_view bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zh==", "Zm9="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

} // namespace vornix
