/*
 * Exercises three command-line programs of the update core: the manifest signer, the delta tool
 * and the release gate. Manifest tests mostly call manifest_tool_main in-process, which lets them
 * choose the verification key, and start the real program where its file or its built-in key
 * matters. The other two programs run only as child processes through run(), which captures both
 * streams in files inside the folder it is given. Expected output is mostly compared as whole
 * strings, so wording, stream and exit code are all part of the contract. Keys come from a fresh
 * keygen run, and the gate is pointed at a fake build folder made of shell scripts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "update_test_util.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/update/tools.hpp"

using namespace vornix;
using namespace vornix::update;
using namespace vornix::update::testing;
using vornix::testing::read_file;
using vornix::testing::ScopedEnv;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

namespace {

// What one in-process call gave back: the exit code and the full text of both streams.
struct Out {
  int code;
  std::string out, err;
};

// Calls the tool's main function without a child process. `args` holds only what follows the
// program name, which is put in front here because the function expects it at index 0. `key` takes
// the place of the built-in public key, so a test can verify against a pair it has just made.
Out manifest_tool(std::vector<std::string> args, std::string_view key) {
  args.insert(args.begin(), "vornix-manifest-tool");
  std::ostringstream out, err;
  const int code = manifest_tool_main(args, out, err, key);
  return {code, out.str(), err.str()};
}

// A key pair made by the real keygen; the seed comes back only through the file it wrote.
struct Keys {
  std::string secret_hex;
  std::string public_hex;
};
// Leaves the secret at dir/name, and also run.out and run.err in `dir`. The checks are EXPECT
// because the ASSERT macros need a function that returns void.
Keys keygen(const TempDir& dir, const std::string& name) {
  const RunResult r = run({VORNIX_MANIFEST_TOOL, "keygen", (dir / name).string()}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string file = read_file(dir / name);
  constexpr std::string_view kSecret = "VORNIX_MANIFEST_SECRET_KEY_HEX=";
  constexpr std::string_view kPublic = "VORNIX_MANIFEST_PUBKEY_HEX=";
  EXPECT_TRUE(file.starts_with(kSecret));
  // 32 bytes make 64 hex digits. In the file they start after the 31 characters of kSecret, in the
  // output after the 27 of kPublic.
  Keys k{file.substr(kSecret.size(), 64), r.out.substr(kPublic.size(), 64)};
  // Comparing the whole output also proves that the public key ends after exactly 64 digits, since
  // the newline must follow at once.
  EXPECT_EQ(r.out, std::string(kPublic) + k.public_hex + "\nClave secreta guardada en " + (dir / name).string() + "\n");
  // The seed must reach neither stream, where a terminal log or a build log would keep it.
  EXPECT_EQ(r.out.find(k.secret_hex), std::string::npos);
  EXPECT_EQ(r.err.find(k.secret_hex), std::string::npos);
  return k;
}

// Its oddities feed SignAndVerify: a whole-number size, URL keys out of order, an unknown member
// "extra", no differential_url and no signature.
constexpr std::string_view kManifest = R"({"version":"0.1.87","channel":"stable","size_mb":12,"release_date":"2026-09-26",
  "sha256":"AB","extra":1,"download_urls":{"z":"1","a":"2"},"patches":[{"from_version":"0.1.86","url":"u","size_mb":2}]})";

} // namespace

TEST(ManifestTool, KeygenWritesTheSeedToANewPrivateFileOnly) {
  TempDir dir;
  const Keys k = keygen(dir, "release.key");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "release.key").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the nine permission bits. 0600 means read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "release.key"), "VORNIX_MANIFEST_SECRET_KEY_HEX=" + k.secret_hex + "\n");
  // Never over an existing file, and never without a path.
  const RunResult again = run({VORNIX_MANIFEST_TOOL, "keygen", (dir / "release.key").string()}, dir.path());
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("vornix-manifest-tool: escribir clave secreta ")) << again.err;
  EXPECT_TRUE(again.out.empty());
  // The refused second run must leave the first seed intact, because a lost seed cannot be worked
  // out from its public key.
  EXPECT_EQ(read_file(dir / "release.key"), "VORNIX_MANIFEST_SECRET_KEY_HEX=" + k.secret_hex + "\n");
  const RunResult bare = run({VORNIX_MANIFEST_TOOL, "keygen"}, dir.path());
  EXPECT_EQ(bare.code, 1);
  EXPECT_EQ(bare.err, "vornix-manifest-tool: uso: keygen PATH\n");
  // The printed public key is the one pubkey derives from the seed.
  ScopedEnv env;
  env.unset("VORNIX_MANIFEST_PRIVATE_KEY_HEX");
  // Blanks and line ends around the seed are accepted, as when the value is read from a file with
  // its newline.
  env.set("VORNIX_MANIFEST_SECRET_KEY_HEX", " \n" + k.secret_hex + "\n");
  // The empty key argument shows that pubkey works from the environment alone.
  EXPECT_EQ(manifest_tool({"pubkey"}, "").out, k.public_hex + "\n");
}

TEST(ManifestTool, KeyFromTheEnvironment) {
  TempDir dir;
  const Keys k = keygen(dir, "k");
  std::string upper = k.secret_hex;
  // The cast matters because toupper is undefined for a negative char other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    // An absent value means the variable is unset, which differs from set but empty: an empty
    // first variable still hides the second.
    std::optional<std::string> secret, priv;
    std::string expected_err; // empty: the public key
  };
  // The messages show which rule stops a value. From 64 digits, dropping one leaves 63, an odd
  // count that cannot form bytes; dropping two gives 31 bytes and adding two gives 33, both valid
  // hex of the wrong size. The "g" and the inner space each replace one digit, so the length stays
  // 64 and only the character is at fault.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt,
       "vornix-manifest-tool: define VORNIX_MANIFEST_SECRET_KEY_HEX (64 hex = 32 bytes seed): environment variable not found\n"},
      {"empty first wins", "", k.secret_hex, "vornix-manifest-tool: secret key debe ser 32 bytes hex\n"},
      {"blank first wins", "  ", k.secret_hex, "vornix-manifest-tool: secret key debe ser 32 bytes hex\n"},
      {"second used", std::nullopt, k.secret_hex, ""},
      {"upper case", upper, std::nullopt, ""},
      {"63 digits", k.secret_hex.substr(1), std::nullopt, "vornix-manifest-tool: hex impar\n"},
      {"62 digits", k.secret_hex.substr(2), std::nullopt, "vornix-manifest-tool: secret key debe ser 32 bytes hex\n"},
      {"66 digits", k.secret_hex + "ab", std::nullopt, "vornix-manifest-tool: secret key debe ser 32 bytes hex\n"},
      {"letter past f", "g" + k.secret_hex.substr(1), std::nullopt, "vornix-manifest-tool: hex inválido\n"},
      {"inner space", k.secret_hex.substr(0, 30) + " " + k.secret_hex.substr(31), std::nullopt,
       "vornix-manifest-tool: hex inválido\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Both variables are set or unset in each round, so a key in the caller's own environment
    // cannot decide the result.
    c.secret ? env.set("VORNIX_MANIFEST_SECRET_KEY_HEX", *c.secret) : env.unset("VORNIX_MANIFEST_SECRET_KEY_HEX");
    c.priv ? env.set("VORNIX_MANIFEST_PRIVATE_KEY_HEX", *c.priv) : env.unset("VORNIX_MANIFEST_PRIVATE_KEY_HEX");
    const Out r = manifest_tool({"pubkey"}, "");
    if (c.expected_err.empty()) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, k.public_hex + "\n");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.expected_err);
      EXPECT_TRUE(r.out.empty());
    }
  }
}

// Follows one file through sign, sign again and verify, then runs the failing inputs. The order
// matters: the second signing and both verifications work on what the first signing wrote.
TEST(ManifestTool, SignAndVerify) {
  TempDir dir;
  const Keys k = keygen(dir, "k");
  const auto path = (dir / "stable.json").string();
  write_file(path, kManifest);
  ScopedEnv env;
  env.unset("VORNIX_MANIFEST_PRIVATE_KEY_HEX");
  env.set("VORNIX_MANIFEST_SECRET_KEY_HEX", k.secret_hex);

  Out r = manifest_tool({"sign", path}, k.public_hex);
  ASSERT_EQ(r.code, 0) << r.err;
  // The success note goes to standard error, so standard output stays empty for sign.
  EXPECT_EQ(r.err, "Firmado: " + path + "\n");
  EXPECT_TRUE(r.out.empty());
  const std::string signed_text = read_file(path);
  EXPECT_FALSE(signed_text.ends_with("\n"));
  EXPECT_EQ(signed_text.find("extra"), std::string::npos);
  // The input says 12 and the output 12.0: the size is held as a floating-point number and written
  // back in that form.
  EXPECT_NE(signed_text.find("\"size_mb\": 12.0,"), std::string::npos);
  // The input has no such member. An absent optional value is written out as null, not left out.
  EXPECT_NE(signed_text.find("\"differential_url\": null,"), std::string::npos);
  // URLs come out in key order whatever their order in the input, which keeps the signed text
  // stable.
  EXPECT_LT(signed_text.find("\"a\": \"2\""), signed_text.find("\"z\": \"1\""));
  // Signing its own output again changes nothing.
  ASSERT_EQ(manifest_tool({"sign", path, "ignored"}, k.public_hex).code, 0);
  // This holds because ed25519 signatures are deterministic: the same key and content give the
  // same bytes. The additional argument after the path has no effect.
  EXPECT_EQ(read_file(path), signed_text);

  r = manifest_tool({"verify", path}, k.public_hex);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // The program checks against its built-in key alone, never the environment's.
  const RunResult real = run({VORNIX_MANIFEST_TOOL, "verify", path}, dir.path());
  // The test's pair was generated moments ago, so its signature cannot match the key built into
  // the program, though the environment still holds the matching seed.
  EXPECT_EQ(real.code, 1);
  EXPECT_EQ(real.err, "vornix-manifest-tool: verificación fallida: firma ed25519 del manifest no válida: "
                      "Verification equation was not satisfied\n");

  struct Case {
    const char* name;
    // Written to `other` before the call. Empty means that nothing is written, for the cases that
    // fail before reading that file.
    std::string content;
    std::vector<std::string> args;
    std::string expected_err;
  };
  const auto other = (dir / "other.json").string();
  // An unsigned manifest parses first and is then refused by verify. A byte-order mark is not
  // skipped, so parsing stops at column 1. A missing member is noticed only when the object
  // closes: the short record is 41 characters long, hence column 41.
  const Case cases[] = {
      {"no signature",
       std::string(kManifest),
       {"verify", other},
       "vornix-manifest-tool: verificación fallida: manifest remoto sin manifest_sig — rechazado\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF" + std::string(kManifest),
       {"verify", other},
       "vornix-manifest-tool: parse JSON: expected value at line 1 column 1\n"},
      {"required member missing",
       R"({"version":"1","channel":"c","size_mb":1})",
       {"sign", other},
       "vornix-manifest-tool: parse JSON: missing field `release_date` at line 1 column 41\n"},
      {"sign without path", "", {"sign"}, "vornix-manifest-tool: uso: sign PATH.json\n"},
      {"verify without path", "", {"verify"}, "vornix-manifest-tool: uso: verify PATH.json\n"},
      {"missing file",
       "",
       {"verify", (dir / "none.json").string()},
       "vornix-manifest-tool: leer manifest: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) write_file(other, c.content);
    r = manifest_tool(c.args, k.public_hex);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.expected_err);
    EXPECT_TRUE(r.out.empty());
    if (!c.content.empty()) {
      // Matters most for the sign case: a manifest that cannot be parsed must not be rewritten or
      // cut short.
      EXPECT_EQ(read_file(other), c.content); // untouched
    }
  }
}

TEST(ManifestTool, SignWithoutKeyLeavesTheFileAndAWrongCommandExitsWithTwo) {
  TempDir dir;
  const auto path = (dir / "m.json").string();
  write_file(path, kManifest);
  ScopedEnv env;
  env.unset("VORNIX_MANIFEST_SECRET_KEY_HEX");
  env.unset("VORNIX_MANIFEST_PRIVATE_KEY_HEX");
  EXPECT_EQ(manifest_tool({"sign", path}, "").code, 1);
  EXPECT_EQ(read_file(path), kManifest);
  // No key is set here either, yet the message is about the path: the arguments are checked before
  // the key is looked up.
  EXPECT_EQ(manifest_tool({"sign"}, "").err, "vornix-manifest-tool: uso: sign PATH.json\n");
  const std::string usage = "vornix-manifest-tool keygen PATH | sign PATH | verify PATH | pubkey\n";
  // A mistyped command must stop a script (`… sgn m.json && publish`): the usage on standard error, exit code 2.
  for (const auto& [args, line] : {std::pair<std::vector<std::string>, std::string>{{}, ""},
                                   {{"Sign"}, "vornix-manifest-tool: argumento desconocido: Sign\n"},
                                   {{"sgn", path}, "vornix-manifest-tool: argumento desconocido: sgn\n"}}) {
    // With no arguments only the usage is printed; otherwise a line naming the word comes first.
    // "Sign" is refused because commands are case-sensitive.
    const Out r = manifest_tool(args, "");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, line + usage);
    EXPECT_TRUE(r.out.empty());
  }
  // Help that was asked for is a success: the same usage text, but on standard output and with
  // exit code 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}}) {
    const Out r = manifest_tool(args, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_TRUE(r.err.empty());
  }
  EXPECT_EQ(read_file(path), kManifest);
}

TEST(DeltaTool, CommandLine) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "a", "some bytes");
  const std::string usage = "vornix-delta-tool bsdiff <old.exe> <new.exe> <out.bspatch>\n"
                            "vornix-delta-tool bspatch-verify <old.exe> <patch> <new.exe>\n"
                            "vornix-delta-tool sha256 <file>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string missing = (dir / "missing").string();
  // Code 2 is for a missing or unknown command, code 1 for a known one that fails. With two
  // arguments bsdiff reports its usage and not the missing file, so the count is checked before
  // anything is read. sha256 ignores arguments after the first. The last case turns "a" into the
  // empty file, so the output hash equals the one sha256 gives for "empty".
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      // A word or an option nobody knows is a wrong command line: the line, the usage, exit code 2.
      {{"HELP"}, 2, "", "Error: comando desconocido: HELP\n" + usage},
      {{"--Help"}, 2, "", "Error: comando desconocido: --Help\n" + usage},
      {{"bsdiff", missing, missing}, 1, "", "Error: uso: bsdiff <old.exe> <new.exe> <out.bspatch>\n"},
      {{"bspatch-verify"}, 1, "", "Error: uso: bspatch-verify <old.exe> <patch> <new.exe>\n"},
      {{"sha256"}, 1, "", "Error: uso: sha256 <file>\n"},
      {{"sha256", (dir / "empty").string(), (dir / "a").string()},
       0,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
       ""},
      {{"sha256", missing}, 1, "", "Error: leer " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"bsdiff", (dir / "a").string(), (dir / "empty").string(), (dir / "e.bsdiff").string()},
       0,
       "Parche 74 bytes (" + (dir / "a").string() + " \u2192 " + (dir / "empty").string() +
           ")\nSHA256 salida: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VORNIX_DELTA_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The empty argument list has no first element to use as a label.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const RunResult r = run(argv, dir.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A stand-in build folder: its CMakeCache.txt names the build tool, app/bin/vornix-smoke is the smoke program.
struct StandInBuild {
  TempDir dir;
  // Writes an executable shell script and creates its folder if needed. Without the execute
  // permission the gate could not start it.
  void script(const fs::path& path, const std::string& body) const {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // Prepares the folder for one case and may be called again on the same object. A null `build`
  // leaves the cache naming a tool that does not exist.
  void set(const char* build, const char* smoke) const {
    const fs::path tool = dir / "tool" / "cmake";
    // The comment line and the entry ending in \r\n are there for the cache reader to get past
    // before it reaches CMAKE_COMMAND.
    write_file(dir / "CMakeCache.txt",
               "# This is the CMakeCache file.\nCMAKE_BUILD_TYPE:STRING=Debug\r\nCMAKE_COMMAND:INTERNAL=" + tool.string() + "\n");
    // Removes the tool of the previous case, which would otherwise still be found when `build` is
    // null.
    fs::remove(tool);
    if (build) script(tool, build);
    script(dir / "app" / "bin" / "vornix-smoke", smoke);
  }
};

TEST(ReleaseGate, VerdictsOverTheBuildItIsPointedAt) {
  StandInBuild build;
  // Receives run.out and run.err, which keeps the captured output out of the build folder under
  // test.
  TempDir scratch;
  struct Case {
    const char* name;
    const char* build;
    const char* smoke;
    int code;
    std::string out, err;
  };
  // The build runs first, then the smoke program, then the verdict. On failure the verdict is
  // split: its start stays on standard output without a newline, the reason goes to standard
  // error. The gate itself exits with 1 and quotes the step's own code, such as 2 for the failed
  // build. A script killed by signal 9 is reported the shell's way, 128 + 9 = 137.
  const Case cases[] = {
      // The build tool is asked for the smoke target of exactly this build.
      {"passes", "echo \"built $*\"", "echo checks; exit 0", 0,
       "built --build " + build.dir.path().string() +
           " --target vornix-smoke\nchecks\nVornix v0.1.86: 100% smoke passed, manifest ready\n",
       ""},
      {"smoke fails", "exit 0", "exit 1", 1, "Vornix v0.1.86: ", "smoke FAILED (exit 1)\n"},
      {"build fails", "exit 2", "exit 0", 1, "Vornix v0.1.86: ", "smoke FAILED (exit 2)\n"},
      {"killed by a signal", "exit 0", "kill -9 $$", 1, "Vornix v0.1.86: ", "smoke FAILED (exit 137)\n"},
      {"no build command", nullptr, "exit 0", 1, "Vornix v0.1.86: ", "smoke spawn error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build.set(c.build, c.smoke);
    const RunResult r = run({VORNIX_RELEASE_STATUS, build.dir.path().string()}, scratch.path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ReleaseGate, WithoutAFolderTheBuildThatHoldsIt) {
  StandInBuild build;
  // Has to come before the copy below, because it creates the app/bin folder that copy_file needs.
  build.set("exit 0", "echo \"smoke of the copy's build\"");
  // A copy of the gate inside the stand-in build gates that build, not the one it was compiled in.
  const fs::path copy = build.dir / "app" / "bin" / "vornix-release-status";
  // On POSIX systems copy_file carries the permission bits over, so the copy can be run.
  fs::copy_file(VORNIX_RELEASE_STATUS, copy);
  TempDir scratch;
  const RunResult r = run({copy.string()}, scratch.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "smoke of the copy's build\nVornix v0.1.86: 100% smoke passed, manifest ready\n");

  // Outside any build, and pointed at a folder that is none: a wrong command line, nothing run.
  const fs::path alone = scratch / "alone";
  fs::create_directories(alone);
  fs::copy_file(VORNIX_RELEASE_STATUS, alone / "vornix-release-status");
  // The gate finds its build from where its own file lies, and nothing above this folder is a
  // build. Exit code 2 sets this apart from a failed smoke run, which gives 1.
  const RunResult outside = run({(alone / "vornix-release-status").string()}, scratch.path());
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(outside.out, "");
  EXPECT_TRUE(outside.err.starts_with("vornix-release-status: este programa no está en una compilación; indica su carpeta\n"
                                      "uso: vornix-release-status [CARPETA_DE_COMPILACIÓN]\n"))
      << outside.err;
  // A folder given as argument is final: the gate does not fall back to the build that holds it.
  const RunResult none = run({VORNIX_RELEASE_STATUS, alone.string()}, scratch.path());
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("vornix-release-status: " + alone.string() + " no es una compilación de CMake")) << none.err;
}
