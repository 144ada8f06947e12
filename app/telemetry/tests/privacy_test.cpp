/*
 * Pins down what telemetry may say about an error: free text is masked or reduced to a short key,
 * and only fixed phrases, single words and tags get through. Most tests are tables fed to one
 * function, with SCOPED_TRACE naming the failing row. Masking works either from a PrivacyContext
 * passed in, or from program-wide names learned through the profile registry. The last test chains
 * masking, tag parsing, classification and TelemetryState to show that no word of a sentence ends
 * up in a counter name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/telemetry/privacy.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Letters are lower-cased, while anything outside ASCII letters, digits, "-" and "_" is dropped.
// The limit applies to what remains: "ÁB-c_d" loses its first letter, becomes "b-c_d" and is cut
// to "b-c".
TEST(TelemetryPrivacy, SlugsKeepTheirAlphabetAndLength) {
  EXPECT_EQ(slugify("Hello, World! 42", 80), "helloworld42");
  EXPECT_EQ(slugify("ÁB-c_d", 3), "b-c");
  EXPECT_EQ(slugify("¡¿ !", 10), "");
}

// Codes compose keys (one word, a tag and its one-word detail, the fixed phrases); free text is counted as "other".
TEST(TelemetryPrivacy, ErrorCodes) {
  struct Case {
    const char* message;
    const char* key;
  };
  // An empty key means there is nothing worth counting, which differs from "other". In a tag the
  // detail is added only when it is one word, so "E_CODEC" extends the key and "Unsupported codec"
  // does not. With no "|" the whole text serves as the detail: "x/y" gives "x", "y" and the slug
  // "xy", hence "x_y_xy".
  const Case cases[] = {
      {"Failed to open C:\\Users\\x\\Music\\song.mp3", "other"},
      {"Cannot read properties of undefined (reading 'handlerId')", "js_undefined_handlerid"},
      {"Cannot read properties of undefined", "js_undefined_property"},
      {"request timed out after 30s", "timeout"},
      {"database is locked", "database_locked"},
      {"player/decode_error | Unsupported codec", "player_decode_error"},
      {"player/decode_error | E_CODEC", "player_decode_error_e_codec"},
      {"x/y", "x_y_xy"},
      {"Error: http status 500", ""},
      {"Track ID: 5", "other"},
      {"ECONNREFUSED", "econnrefused"},
      {"abc", ""},
      {"no space left on device", "other"},
      {"asset fetch blocked", "asset_load_blocked"},
      {"permission denied (os error 5)", "permission_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_error_code(c.message), c.key);
  }
}

TEST(TelemetryPrivacy, ErrorAreas) {
  struct Case {
    const char* area;
    const char* category;
  };
  // Known areas collapse into a category, an unknown single word stands for itself in lower case,
  // and several words become "other". For a tagged area such as "party/ws | x" only the part
  // before the slash counts.
  const Case cases[] = {{"update_migrations", "update"},  {"sentinel_startup_db", "startup"},
                        {"library_scan", "library"},      {"Frontend", "frontend"},
                        {"Thread_Spawn", "thread_spawn"}, {"party/ws | x", "party"},
                        {"vault_worker", "vault"},        {"discord", "external"},
                        {"audio_handoff", "player"},      {"Zafiro Escondido", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area);
    EXPECT_EQ(classify_error_area(c.area), c.category);
  }
}

TEST(TelemetryPrivacy, NoiseLists) {
  EXPECT_TRUE(is_ignored_error_text("The play() request was interrupted by a call to pause()"));
  EXPECT_TRUE(is_ignored_error_text("ZURAZIV tick"));
  EXPECT_FALSE(is_ignored_error_text("request timed out"));
  // Codes match without regard to case, either as the whole word "player" or as the prefix
  // "player_". "players" is neither, so it is kept.
  EXPECT_TRUE(is_ignored_error_code("Player"));
  EXPECT_TRUE(is_ignored_error_code("player_stall"));
  EXPECT_FALSE(is_ignored_error_code("players"));
  EXPECT_TRUE(is_ignored_error_code("js_undefined_property"));
}

TEST(TelemetryPrivacy, MaskerRemovesPersonalData) {
  // The data and music folders lie inside home, so the most specific folder has to win: testing
  // home first would turn the database path into "~" and lose the <data> label.
  PrivacyContext ctx;
  ctx.home = "/home/alicia";
  ctx.data_dir = "/home/alicia/.local/share/vornix";
  ctx.music_dir = "/home/alicia/Música";
  ctx.names = {"alicia", "estudio-pc", "Perfil Rojo"};
  struct Case {
    const char* text;
    const char* want;
  };
  // A masked folder takes the rest of its path with it, spaces included, up to a delimiter such as
  // the colon before "denied". A URL keeps its scheme, host and path and loses only its user info
  // and query. Names match in any case, so "PERFIL ROJO" is caught by "Perfil Rojo".
  const Case cases[] = {
      {"open /home/alicia/.local/share/vornix/x.db: denied", "open <data>: denied"},
      {"cannot read /home/alicia/Música/Artista/01 canción.flac", "cannot read <music>"},
      {"cannot read /home/alicia/notas.txt", "cannot read ~"},
      {"cannot read /srv/otra/cosa", "cannot read <path>"},
      {"mail to ana.perez@example.org failed", "mail to <redacted> failed"},
      {"GET https://user:pw@api.example.com/v1/x?token=abc failed",
       "GET https://<redacted>@api.example.com/v1/x?<redacted> failed"},
      {"key sk_live_51Habcdefghijklmnop1234 refused", "key <redacted> refused"},
      {"host estudio-pc unreachable", "host <redacted> unreachable"},
      {"profile PERFIL ROJO locked", "profile <redacted> locked"},
      {"plain words stay", "plain words stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_private_text(c.text, ctx), c.want);
  }
}

// Names keep their spaces: a file, a folder or a secret is masked whole, and the sentence around it stays.
TEST(TelemetryPrivacy, NamesWithSpacesAndSecretsAreMaskedWhole) {
  PrivacyContext ctx;
  ctx.home = "/home/alicia";
  struct Case {
    const char* text;
    const char* want;
  };
  // The extension marks the end of a file name and the masker has to find where it starts. A
  // lower-case "de" inside the name belongs to it, while the "de" after "portada" stays in the
  // sentence. A colon or an opening bracket also ends the search backwards. Secrets need a
  // separator or "Bearer" before them, so "the token expired" is untouched, and a password value
  // runs on over spaces to the comma.
  const Case cases[] = {
      {"No se pudo abrir 01 - Rosa Lía - Malamente.flac", "No se pudo abrir <file>"},
      {"No se pudo abrir Artista Oculto/Tema Secreto.flac", "No se pudo abrir <path>"},
      {"Artista Oculto/Tema Secreto.flac", "<path>"},
      {"falló la portada de Rosa de Lima.jpg al cargar", "falló la portada de <file> al cargar"},
      {"leer: La Noche Azul.mp3", "leer: <file>"},
      {"(El Último Baile.ogg) sin audio", "(<file>) sin audio"},
      {"Authorization: Bearer abcdef0123", "Authorization: Bearer <redacted>"},
      {"header Bearer abcdef rechazado", "header Bearer <redacted> rechazado"},
      {"login password=hunter2 refused", "login password=<redacted> refused"},
      {"Contraseña: gato azul, de nuevo", "Contraseña: <redacted>, de nuevo"},
      {"token = xyz", "token = <redacted>"},
      {"the token expired", "the token expired"},
      {"PIN incorrecto", "PIN incorrecto"},
      {"GET https://host/v1/x failed for Tema Uno.mp3", "GET https://host/v1/x failed for <file>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_private_text(c.text, ctx), c.want);
  }
}

TEST(TelemetryPrivacy, DeviceIdIsAKeyedDigestOfHostAndLogin) {
  // The id must be stable for the same inputs, or one device would be counted as several. Changing
  // the secret alone or the login alone has to change it. It is cut to 16 lower-case hex digits.
  const std::string secret(32, 'k');
  const auto a = device_id_from(secret, "estudio-pc", "alicia");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, device_id_from(secret, "estudio-pc", "alicia"));
  EXPECT_NE(a, device_id_from(std::string(32, 'j'), "estudio-pc", "alicia"));
  EXPECT_NE(a, device_id_from(secret, "estudio-pc", "bruno"));
}

TEST(TelemetryPrivacy, UsageNames) {
  // Dots, colons, hyphens and underscores may join the letters. Spaces, slashes and the empty
  // string are refused, which keeps sentences and paths out of usage counts.
  EXPECT_TRUE(is_usage_name("player.open"));
  EXPECT_TRUE(is_usage_name("a:b-c_d"));
  EXPECT_FALSE(is_usage_name("con espacio"));
  EXPECT_FALSE(is_usage_name("/home/x"));
  EXPECT_FALSE(is_usage_name(""));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// A profile's name never leaves the machine in clear: created, renamed or loaded, it is masked.
TEST(TelemetryPrivacy, ProfileNamesAreMaskedOnceTheProgramKnowsThem) {
  testing::TempDir dir;
  const auto data = dir / "data";
  // Must run before any registry call below, since it is what makes the program feed profile names
  // to the masker.
  mask_profile_names();
  struct Case {
    const char* name;
    std::function<void()> learn;
    const char* text;
  };
  // The rows share one data folder and must run in this order: the first creates the profile that
  // the other two reach with profiles.at(0). An ASSERT inside a lambda leaves only that lambda, so
  // the checks after learn() still run.
  const Case cases[] = {
      {"created", [&] { ASSERT_TRUE(create_profile_entry(data, "Zafiro Escondido", std::nullopt)); },
       "El perfil Zafiro Escondido no carga"},
      {"renamed",
       [&] {
         auto registry = load_profiles_registry(data).value();
         registry.profiles.at(0).display_name = "Ópalo Nocturno";
         ASSERT_TRUE(save_profiles_registry(data, registry));
       },
       "El perfil Ópalo Nocturno no carga"},
      {"loaded",
       [&] {
         auto registry = load_profiles_registry(data).value();
         registry.profiles.at(0).display_name = "Granate Lejano";
         // Written straight to disk, past save_profiles_registry, so that only the load on the
         // next line can teach the new name.
         testing::write_file(profiles_registry_path(data), profiles_registry_to_text(registry));
         ASSERT_TRUE(load_profiles_registry(data));
       },
       "El perfil Granate Lejano no carga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name must still be unmasked here; otherwise the check after learn() would pass without
    // proving that this step taught it.
    EXPECT_NE(mask_private_text(c.text), "El perfil <redacted> no carga");
    c.learn();
    EXPECT_EQ(mask_private_text(c.text), "El perfil <redacted> no carga");
    // Nor as a crash key.
    EXPECT_EQ(classify_error_code(mask_private_text(c.text)), std::string(kFreeTextErrorKey));
  }
}

// A message with a "/" is no tag unless both sides are single words; paths and file names are masked.
TEST(TelemetryPrivacy, FreeTextIsNeverATagNorAKey) {
  PrivacyContext ctx;
  struct Case {
    const char* text;
    const char* masked;
    std::optional<ErrorTag> tag;
  };
  // Two single words around one slash form a tag and survive masking. "a/b/c" has one slash too
  // many and "Música Oculta/Tema" has two words on its left, so both are treated as paths. Without
  // a "|" the detail of a tag is the full text, as "lyrics/fetch" shows.
  const Case cases[] = {
      {"Error al abrir Música/Artista Oculto/Tema Secreto.flac", "Error al abrir <path>", std::nullopt},
      {"no se pudo leer Tema.flac", "no se pudo leer <file>", std::nullopt},
      {"player/decode_error | Unsupported codec", "player/decode_error | Unsupported codec",
       ErrorTag{"player", "decode_error", "Unsupported codec"}},
      {"lyrics/fetch", "lyrics/fetch", ErrorTag{"lyrics", "fetch", "lyrics/fetch"}},
      {"Música Oculta/Tema | x", "<path>| x", std::nullopt},
      {"a/b/c", "<path>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string masked = mask_private_text(c.text, ctx);
    EXPECT_EQ(masked, c.masked);
    EXPECT_EQ(parse_error_tag(c.text), c.tag);
    // Keys are taken from the raw text as well as the masked one, so classification has to
    // withhold the words by itself even if masking was skipped.
    for (const std::string& key : {classify_error_code(masked), classify_error_code(c.text), classify_error_area(c.text)}) {
      // "msica" is what a slug makes of "Música" once the accented letter is dropped, so both
      // spellings are searched for.
      for (std::string_view word : {"oculto", "oculta", "secreto", "tema", "musica", "msica", "unsupported"})
        EXPECT_EQ(key.find(word), std::string::npos) << key;
    }
  }
  // Through the record: the counter of a sentence, as an area or as a message, names none of its words.
  TelemetryState state;
  state.record_error("library_scan", "Error al abrir Música/Artista Oculto/Tema Secreto.flac", 1000);
  // The tag's own area replaces "frontend", and its detail of several words is left out, giving
  // "player:decode_error".
  state.record_error("frontend", "player/decode_error | Tema Secreto no suena", 1000);
  state.record_error("Álbum Secreto de Ana", "ECONNREFUSED", 1000);
  std::vector<std::string> counters;
  for (const auto& [counter, n] : state.crash_counts) counters.push_back(counter);
  // Sorted so that the comparison does not depend on the iteration order of crash_counts.
  std::sort(counters.begin(), counters.end());
  EXPECT_EQ(counters, (std::vector<std::string>{"library:other", "other:econnrefused", "player:decode_error"}));
}

} // namespace
} // namespace vornix
