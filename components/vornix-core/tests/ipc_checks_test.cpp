/*
 * Pins down how text arriving over IPC is trimmed and then accepted or refused, for identifiers,
 * search queries and URLs. Each table row gives an input and the resulting text, and outcome folds
 * a success or an error into one string so both can be compared the same way. The Spanish messages
 * are matched exactly, so rewording one in the checks means changing it here.
 */
#include "vornix/core/ipc_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornix {
namespace {

struct IpcCase {
  std::string input;
  std::string expected; // the value, or the error text
  bool ok;
};

std::string outcome(const Result<std::string_view>& r) { return r ? std::string(*r) : r.error().to_string(); }

TEST(IpcChecks, IdentifierTrimsThenRefusesInOrder) {
  const std::string nbsp = "\xC2\xA0";
  const std::string enye = "\xC3\xB1";
  // The rows fix which refusal wins: length and emptiness have their own messages, then slashes,
  // backslashes and NUL give "inválido", and other characters outside the permitted set give the
  // last message. Length counts bytes, with 128 accepted and 129 refused.
  const IpcCase cases[] = {
      {"  abc-1.2_X\t", "abc-1.2_X", true},
      {nbsp + "abc" + "\xE3\x80\x80", "abc", true}, // Unicode white space trims too
      {std::string(128, 'a'), std::string(128, 'a'), true},
      {std::string(129, 'a'), "IPC: track_id demasiado largo", false},
      {"   ", "IPC: track_id vacío", false},
      {"a/b", "IPC: track_id inválido", false},
      {"a\\b", "IPC: track_id inválido", false},
      {std::string("a\0b", 3), "IPC: track_id inválido", false},
      {"a b", "IPC: track_id contiene caracteres no permitidos", false},
      {"a\tb", "IPC: track_id contiene caracteres no permitidos", false},
      {"a" + enye, "IPC: track_id contiene caracteres no permitidos", false},
      // 128 bytes of two-byte letters pass the length test, then fail the character test
      {[&] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += enye;
         return s;
       }(),
       "IPC: track_id contiene caracteres no permitidos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = validate_ipc_id("track_id", c.input);
    // Checked apart from the text, because outcome alone cannot tell a value from an error that
    // reads the same.
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(outcome(r), c.expected);
  }
}

TEST(IpcChecks, QueryAndUrl) {
  EXPECT_EQ(outcome(validate_ipc_query("   ")), "");
  EXPECT_EQ(outcome(validate_ipc_query(std::string(500, 'q'))), std::string(500, 'q'));
  EXPECT_EQ(outcome(validate_ipc_query(std::string(501, 'q'))), "IPC: consulta demasiado larga");
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a".
  EXPECT_EQ(outcome(validate_ipc_query(std::string("a\0b", 3))), "IPC: consulta inválida");

  // Trimming leaves the letter case as written, and the scheme matches in either case. The long
  // row is 7 + 2042 = 2049 bytes.
  const IpcCase urls[] = {
      {" HTTPS://Example.org/A ", "HTTPS://Example.org/A", true},
      {"http://x", "http://x", true},
      {"ftp://x", "IPC: URL debe ser http(s)", false},
      {"http:/x", "IPC: URL debe ser http(s)", false},
      {"", "IPC: URL inválida", false},
      {"http://" + std::string(2042, 'a'), "IPC: URL inválida", false},
      {"http://a\nb", "IPC: URL inválida", false},
      // A link names a host, never a path alone.
      {"http:///etc/passwd", "IPC: URL inválida", false},
      {"https://:443/x", "IPC: URL inválida", false},
      {"http://user@/x", "IPC: URL inválida", false},
      {"http://[]/x", "IPC: URL inválida", false},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", true},
      {"https://u:p@h.test:81/?q#f", "https://u:p@h.test:81/?q#f", true},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(validate_ipc_url(c.input)), c.expected);
  }
}

} // namespace
} // namespace vornix
