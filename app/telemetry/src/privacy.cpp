/*
 * Masks private details in text, boils error messages down to short category keys and derives a
 * stable device id. Masking runs against a PrivacyContext, built from the environment and from one
 * lock-guarded, process-wide record of folders and extra names. Paths and URLs are replaced first,
 * then e-mail addresses, token-like words and file names, then the known names, and last the
 * values that follow secret keys. The error classifiers don't call the masker: they look for an
 * "area/kind" tag, then for known phrases, and fall back to a fixed key or a slug. The device id
 * is a keyed hash over host, login and system name, with a random secret kept on disk as its key.
 */
#include "vornix/telemetry/privacy.hpp"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes only ASCII letters, so the result has the same byte length as the input. mask_secrets
// and mask_name depend on this: they search the lowered copy and cut the original text at the same
// offsets.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Plain range checks instead of std::isalnum, so the locale has no say and the bytes of non-ASCII
// letters are refused.
bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---- masking pieces ------------------------------------------------------------------------------

bool is_token_char(char c) { return is_slug_char(c) || c == '.' || c == '+' || c == '/' || c == '=' || c == '~'; }

// A space does not end a path, because folder names may hold spaces. The price is that words after
// an unquoted path go with it: "/srv/a not found" is taken as one path up to the end of the text.
bool path_ends_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '|' || c == ')' || c == ']' ||
      c == '}' || c == ',' || c == ';')
    return true;
  // "…/song.mp3: No such file" ends the path at the colon.
  return c == ':' && (i + 1 >= text.size() || text[i + 1] == ' ');
}

std::string folder_text(const fs::path& p) {
  // Normalizing "/srv/music/" keeps its last slash, which would break the prefix test in under(),
  // so it is dropped. The size check leaves the root "/" whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool under(std::string_view path, const std::optional<fs::path>& folder) {
  // An unset or empty folder matches nothing, so callers need not check which folders are known.
  if (!folder || folder->empty()) return false;
  const std::string f = folder_text(*folder);
  // A one-character folder such as "/" would claim every absolute path, so it never matches.
  if (f.size() <= 1) return false;
  // The byte after the prefix must be a slash or the end: with "/srv/music" as the folder,
  // "/srv/music/a.mp3" matches and "/srv/music2/a.mp3" does not.
  return path.starts_with(f) && (path.size() == f.size() || path[f.size()] == '/');
}

// The order matters when the folders are nested: a music or data folder inside the home folder
// would come out as "~" if home were tested first. Whatever follows the matched folder is dropped,
// not just the prefix.
std::string path_placeholder(std::string_view path, const PrivacyContext& ctx) {
  if (under(path, ctx.music_dir)) return "<music>";
  if (under(path, ctx.data_dir)) return "<data>";
  if (path.starts_with("~") || under(path, ctx.home)) return "~";
  return "<path>";
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "area/kind" at the start of a text, alone or before its "|": an error tag, which is no path.
bool is_tag_head(std::string_view text, std::size_t at, std::string_view word) {
  // Only white space may stand before a tag, so the same "area/kind" in the middle of a sentence
  // is handled as a path.
  if (!trim_white_space(text.substr(0, at)).empty()) return false;
  // The word must hold a slash, which mask_private_text checks before it calls. Without one, slash
  // + 1 wraps to 0 and both halves would be the whole word.
  const auto slash = word.find('/');
  if (!is_slug_word(word.substr(0, slash)) || !is_slug_word(word.substr(slash + 1))) return false;
  // Looks past the word for the end of the text or a "|", so "party/sync | lost" starts with a tag
  // while "party/sync lost" does not.
  const std::string_view rest = trim_white_space(text.substr(at + word.size()));
  return rest.empty() || rest.front() == '|';
}

// A bare file name: a word ending in the extension of a kind of file a user keeps.
bool is_file_name(std::string_view word) {
  static constexpr std::array<std::string_view, 36> kExtensions = {"flac", "mp3", "m4a",  "aac",  "ogg",  "oga", "opus", "wav",
                                                                   "wma",  "aif", "aiff", "alac", "mp4",  "m4v", "mkv",  "webm",
                                                                   "mov",  "avi", "lrc",  "srt",  "vtt",  "cue", "m3u",  "m3u8",
                                                                   "pls",  "jpg", "jpeg", "png",  "webp", "gif", "bmp",  "txt",
                                                                   "pdf",  "zip", "doc",  "docx"};
  // The last dot counts, so "live.v2.FLAC" is tested as "flac". A dot in first place means there
  // is an extension but no name, and that is no file name.
  const auto dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = lower_ascii(word.substr(dot + 1));
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// ---- names with spaces ---------------------------------------------------------------------------

// Characters that end a name written in a sentence: what stands before them is the sentence's own.
bool ends_name(char c) {
  return c == ':' || c == '"' || c == '\'' || c == '`' || c == '(' || c == '[' || c == '{' || c == '<' || c == '>' || c == '|' ||
         c == ',' || c == ';' || c == '=' || c == '\n' || c == '\r' || c == '\t';
}

// Compares the first character with its own lower case, which also works for accented capitals.
// Digits, dashes and letters without case come out unchanged and so give false.
bool starts_upper(std::string_view word) {
  // The length is capped at the word's size, so a multi-byte character cut off at the end is not
  // read past the word.
  const std::size_t n = std::min(utf8_sequence_length(word), word.size());
  if (n == 0) return false;
  const std::string first(word.substr(0, n));
  return unicode_lower(first) != first;
}

// Short words that join the words of a title ("Rosa de Lima", "The Sound of Silence").
bool is_joining_word(std::string_view word) {
  static constexpr std::string_view kJoins[] = {"de", "del", "la", "el",  "los", "las", "y",     "e",   "o",  "en",  "con",
                                                "a",  "the", "of", "and", "in",  "on",  "feat.", "ft.", "vs", "vs.", "x"};
  const std::string lower = lower_ascii(word);
  return std::find(std::begin(kJoins), std::end(kJoins), lower) != std::end(kJoins);
}

// One digit anywhere is enough, which covers track numbers and years. The marks must be the whole
// word, so "-" counts but "-x" does not.
bool is_title_word(std::string_view word) {
  static constexpr std::string_view kMarks[] = {"-", "\u2013", "\u2014", "&", "+", "\u00b7", "/"};
  return has_digit(word) || starts_upper(word) || std::find(std::begin(kMarks), std::end(kMarks), word) != std::end(kMarks);
}

// The word that ends, after single spaces, right where `end` is: [begin, end) of it, or nothing when something
// other than spaces stands there.
std::optional<std::pair<std::size_t, std::size_t>> word_before(std::string_view text, std::size_t end) {
  // Needs a space directly before `end`: the start of the text, a line break or a quote there
  // means that the name does not reach further back.
  if (end == 0 || text[end - 1] != ' ') return std::nullopt;
  std::size_t e = end;
  while (e > 0 && text[e - 1] == ' ') --e;
  std::size_t b = e;
  while (b > 0 && text[b - 1] != ' ' && !ends_name(text[b - 1])) --b;
  // Nothing but spaces lay between `end` and a character that ends a name, as in "abrir: ", so
  // there is no word to offer.
  if (b == e) return std::nullopt;
  return std::pair{b, e};
}

// Where a file or folder name that ends at the end of `text` begins: a file name keeps its spaces ("01 - Rosa Lía -
// Malamente.flac"), so the title words before it (numbers, capitals, dashes and the short words between them) are
// its own. It stops at the sentence ("no se pudo abrir"), at a punctuation that ends a name and at a line's start.
std::size_t name_start(std::string_view text) {
  // Starts at the end of the text, so when no word before it qualifies the caller's resize cuts
  // nothing off.
  std::size_t start = text.size();
  for (auto word = word_before(text, start); word;) {
    const std::string_view w = text.substr(word->first, word->second - word->first);
    if (is_title_word(w)) {
      start = word->first;
      word = word_before(text, start);
      continue;
    }
    if (!is_joining_word(w)) break;
    // A joining word counts only between two title words.
    auto before = word_before(text, word->first);
    // With "The Sound of " before "Silence.mp3", "of" is accepted because "Sound" is a title word,
    // and "The" follows on its capital. With "error en " before "Rosa.mp3", "en" is refused
    // because "error" is no title word.
    if (!before || !is_title_word(text.substr(before->first, before->second - before->first))) break;
    start = before->first;
    word = word_before(text, start);
  }
  return start;
}

// ---- secrets -------------------------------------------------------------------------------------

// A word that names a secret before its value ("password=…", "Contraseña: …", "token: …").
bool is_secret_key(std::string_view lower) {
  // Entries are compared as whole words with text that went through lower_ascii, so they must be
  // in ASCII lower case, and "pin" does not match "pineapple". The split literal is needed: a hex
  // escape takes in every hex digit after it, so an "a" written directly behind it would become
  // part of the escape.
  static constexpr std::string_view kKeys[] = {"password",
                                               "passwd",
                                               "pwd",
                                               "pass",
                                               "contraseña",
                                               "contrase\xc3\x91"
                                               "a",
                                               "clave",
                                               "secret",
                                               "secreto",
                                               "token",
                                               "access_token",
                                               "refresh_token",
                                               "api_key",
                                               "apikey",
                                               "authorization",
                                               "auth",
                                               "pin",
                                               "passphrase",
                                               "cookie",
                                               "session"};
  return std::find(std::begin(kKeys), std::end(kKeys), lower) != std::end(kKeys);
}

bool is_value_char(char c) {
  return !is_space(c) && c != '"' && c != '\'' && c != ',' && c != ';' && c != '&' && c != ')' && c != ']' && c != '}' &&
         c != '<';
}

// After "key:" a value may hold spaces up to the end of its line or clause; after "key=" it is one word.
std::size_t value_end(std::string_view text, std::size_t at, bool spaces) {
  // With spaces allowed, "clave: mi gato, luego" gives the value "mi gato", as the comma ends it.
  // Without them, "password=abc def" gives "abc". Spaces at the end are handed back to the text.
  std::size_t end = at;
  while (end < text.size() && (is_value_char(text[end]) || (spaces && text[end] == ' '))) ++end;
  while (end > at && text[end - 1] == ' ') --end;
  return end;
}

// The values of secrets: after a secret's key and ":" or "=", and after "Bearer" or "Basic" (an Authorization
// header's scheme, which stays), whatever their length.
std::string mask_secrets(std::string_view text) {
  // Keys and schemes are looked up in this copy, while output is cut from the original, so the
  // text keeps its own capitals.
  const std::string lower = lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes outside words are copied one at a time. Bytes from 0x80 up count as part of a
    // word, so a key with a non-ASCII letter is not split in two.
    if (!is_slug_char(text[i]) && static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    // A word: letters, digits, "-", "_" and the bytes of non-ASCII letters.
    std::size_t end = i;
    while (end < text.size() && (is_slug_char(text[end]) || static_cast<unsigned char>(text[end]) >= 0x80)) ++end;
    const std::string_view key = std::string_view(lower).substr(i, end - i);
    // The word is copied before it is judged, because a key or scheme stays readable in either
    // case. From here on, every `continue` resumes right behind it and loses no text.
    out.append(text.substr(i, end - i));
    i = end;
    const bool scheme = key == "bearer" || key == "basic";
    if (!scheme && !is_secret_key(key)) continue;
    std::size_t at = i;
    while (at < text.size() && text[at] == ' ') ++at;
    bool spaces = false;
    if (!scheme) {
      // A key word without ":" or "=" after it is ordinary prose, as in "the token expired", and
      // nothing is masked.
      if (at >= text.size() || (text[at] != ':' && text[at] != '=')) continue;
      spaces = text[at] == ':';
      ++at;
      while (at < text.size() && text[at] == ' ') ++at;
      // "Authorization: Bearer abc…": the scheme stays, its token goes.
      for (const std::string_view s : {"bearer ", "basic "})
        if (std::string_view(lower).substr(at, s.size()) == s) {
          at += s.size();
          while (at < text.size() && text[at] == ' ') ++at;
          // A token after a scheme is one word even when the key was followed by ":", so the rest
          // of the sentence stays readable.
          spaces = false;
        }
    } else if (at == i) {
      continue; // "Bearer" must stand before its token
    }
    const std::size_t until = value_end(text, at, spaces);
    // An empty value or one that was masked earlier is left alone. Since `i` has not moved, the
    // separators are copied by the next turns of the loop.
    if (until == at || text.substr(at, until - at) == kRedacted) continue;
    // Puts back the separator, and the scheme if there was one, before the mask. In "token: abc"
    // the key ends at 5 and the value runs from 7 to 10, so ": " is copied and "abc" replaced.
    out.append(text.substr(i, at - i));
    out += kRedacted;
    i = until;
  }
  return out;
}

// URL: user-info and query go, scheme, host and path stay (the path itself is public).
std::string mask_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string out(url.substr(0, scheme_end + 3));
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // Splits at the last "@", so user-info that holds an "@" of its own goes as a whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += kRedacted;
    out += '@';
    authority = authority.substr(at + 1);
  }
  out += authority;
  std::string_view tail = rest.substr(authority_end);
  const auto query = tail.find_first_of("?#");
  // Path segments that look like tokens (share links) go too.
  std::string_view path = tail.substr(0, query);
  while (!path.empty()) {
    // The search starts at 1 because each piece keeps its leading slash: "/a/b" is walked as "/a"
    // and then "/b".
    const auto slash = path.find('/', 1);
    std::string_view seg = path.substr(0, slash);
    const std::string_view body = seg.starts_with('/') ? seg.substr(1) : seg;
    // Asks for both length and a digit, so a long segment made only of words stays. The slash is
    // written again because `body` was taken without it.
    if (body.size() >= 20 && has_digit(body)) {
      out += '/';
      out += kRedacted;
    } else {
      out += seg;
    }
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  if (query != std::string_view::npos) {
    // Keeps the first "?" or "#" to show that something followed; a fragment behind a query
    // disappears in the same mask.
    out += tail[query];
    out += kRedacted;
  }
  return out;
}

// Replaces each case-insensitive occurrence of `name` that stands as a word of its own.
std::string mask_name(std::string_view text, std::string_view name) {
  // A name of one character would blot out single letters all over the text, and an empty one
  // would match everywhere.
  if (name.size() < 2) return std::string(text);
  const std::string lower = lower_ascii(text);
  const std::string lname = lower_ascii(name);
  // The cast is required: std::isalnum is undefined for negative values, which bytes of non-ASCII
  // letters have where char is signed.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  std::size_t i = 0;
  for (std::size_t from = 0;;) {
    const auto hit = lower.find(lname, from);
    if (hit == std::string::npos) break;
    const std::size_t end = hit + lname.size();
    if ((hit > 0 && alnum(text[hit - 1])) || (end < text.size() && alnum(text[end]))) {
      // The hit lies inside a longer word, as "kit" does in "kitchen". Only the search moves on;
      // `i` stays, so the skipped text is still copied later.
      from = hit + 1;
      continue;
    }
    out.append(text.substr(i, hit - i));
    out += kRedacted;
    i = from = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

} // namespace

// Works in two passes. The first replaces URLs and paths and notes where the URLs land in `out`;
// the second goes through `out` for addresses, tokens and file names and copies the noted ranges
// untouched. Names and secrets are then masked over the whole result.
std::string mask_private_text(std::string_view text, const PrivacyContext& ctx) {
  std::string out;
  out.reserve(text.size());
  std::vector<std::pair<std::size_t, std::size_t>> urls; // masked already: the second pass copies them
  std::size_t i = 0;
  while (i < text.size()) {
    // A path or URL can begin only where a word does, or after "=", so a slash in the middle of a
    // word already being copied starts nothing new.
    const bool at_start = i == 0 || !is_token_char(text[i - 1]) || text[i - 1] == '=';
    // URLs, whole word.
    if (at_start) {
      // The word runs to white space or a quote and serves only to recognize what begins here; a
      // path's real end is found separately, as it may hold spaces.
      std::size_t end = i;
      while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
      std::string_view word = text.substr(i, end - i);
      const auto scheme = word.find("://");
      if (scheme != std::string_view::npos && scheme > 0 &&
          std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(scheme),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
        // Recorded as offsets into `out`, not `text`, because replacements change the length and
        // the second pass reads `out`.
        const std::size_t from = out.size();
        // A file URL names a local path, so nothing of it is kept, not even the host part.
        out += word.substr(0, scheme) == "file" ? std::string("<path>") : mask_url(word);
        urls.emplace_back(from, out.size());
        i = end;
        continue;
      }
      // Absolute paths (and "~/"), and relative ones ("Música/Artista/…"), to the end of the path.
      const bool abs = text[i] == '/' && (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '/');
      const bool tilde = text[i] == '~' && i + 1 < text.size() && text[i + 1] == '/';
      // Any other word with a slash counts as a relative path, "and/or" included. A leading error
      // tag is exempt, so that "party/sync | lost" keeps its area and kind.
      const bool relative = !abs && !tilde && text[i] != '/' && word.find('/') != std::string_view::npos &&
                            !is_tag_head(text, i, word);
      if (relative) {
        // Besides the path itself, title words already written to `out` before it are cut back as
        // part of its first folder. That cut never goes behind the last URL, or the ranges in
        // `urls` would point at the wrong text.
        std::size_t pend = i;
        while (pend < text.size() && !path_ends_at(text, pend)) ++pend;
        // Its first folder's name may have spaces of its own ("Artista Oculto/…").
        out.resize(std::max(name_start(out), urls.empty() ? std::size_t{0} : urls.back().second));
        out += "<path>";
        i = pend;
        continue;
      }
      if (abs || tilde) {
        std::size_t pend = i;
        while (pend < text.size() && !path_ends_at(text, pend)) ++pend;
        out += path_placeholder(text.substr(i, pend - i), ctx);
        i = pend;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  // E-mail addresses and token-like words.
  std::string pass;
  pass.reserve(out.size());
  std::size_t next_url = 0;
  std::size_t kept_until = 0; // a name is never cut back into a URL already copied
  for (std::size_t k = 0; k < out.size();) {
    // `urls` is in rising order because the first pass appends in order, so a single index is
    // enough to find the next range.
    if (next_url < urls.size() && k == urls[next_url].first) {
      pass.append(out, k, urls[next_url].second - k);
      kept_until = pass.size();
      k = urls[next_url++].second;
      continue;
    }
    if (!is_token_char(out[k]) && out[k] != '@') {
      pass += out[k++];
      continue;
    }
    std::size_t end = k;
    // The run stops where the next recorded URL begins; otherwise `k` could jump past that start
    // and the range would never be matched again.
    const std::size_t limit = next_url < urls.size() ? urls[next_url].first : out.size();
    while (end < limit && (is_token_char(out[end]) || out[end] == '@')) ++end;
    std::string_view word = std::string_view(out).substr(k, end - k);
    const auto at = word.find('@');
    if ((at != std::string_view::npos && at > 0 && contains(word.substr(at + 1), ".")) ||
        (word.size() >= 20 && has_digit(word))) {
      pass += kRedacted;
    } else if (is_file_name(word)) {
      pass.resize(std::max(name_start(pass), kept_until));
      pass += "<file>";
    } else {
      pass += word;
    }
    k = end;
  }
  // Runs after the paths are gone, so a login name inside the home folder has already been folded
  // into "~". The longest-first order comes from privacy_context(); a context built by hand must
  // sort its own names.
  for (const auto& name : ctx.names) pass = mask_name(pass, name);
  return mask_secrets(pass);
}

namespace {

// The settings shared by the whole process; privacy_context() copies them out, so masking itself
// runs without the lock.
struct ProcessPrivacy {
  std::optional<fs::path> data_dir;
  std::optional<fs::path> music_dir;
  std::vector<std::string> extra;
};
// A function-local static is built on first use and only once, even with several threads, so it is
// ready for calls made during static initialization too.
Guarded<ProcessPrivacy>& process_privacy() {
  static Guarded<ProcessPrivacy> p;
  return p;
}

} // namespace

std::string telemetry_host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the last byte stays zero and the string is
  // terminated even if the host name is cut short.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown-host";
  return std::string(buf.data());
}

std::string telemetry_login_name() {
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  // The record belongs to the C library and may be overwritten by a later lookup, so the name is
  // returned as a copy.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "unknown-user";
}

PrivacyContext privacy_context() {
  PrivacyContext ctx;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') ctx.home = fs::path(h);
  ctx.names.push_back(telemetry_login_name());
  ctx.names.push_back(telemetry_host_name());
  // If the lock can't be had, the context still holds the home folder, login and host name, and
  // masking goes on with those.
  if (auto p = process_privacy().lock()) {
    ctx.data_dir = (*p)->data_dir;
    ctx.music_dir = (*p)->music_dir;
    for (const auto& n : (*p)->extra) ctx.names.push_back(n);
  }
  // Longer names first, so that a name holding another is masked whole.
  std::sort(ctx.names.begin(), ctx.names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return ctx;
}

// Builds a fresh context for each call, so it sees the latest folders and names. To mask many
// texts at once, build one context and use the other overload.
std::string mask_private_text(std::string_view text) { return mask_private_text(text, privacy_context()); }

// Replaces both folders together: passing no value clears that folder and does not keep the old
// one. Contexts built earlier are unaffected.
void set_privacy_folders(std::optional<fs::path> data_dir, std::optional<fs::path> music_dir) {
  if (auto p = process_privacy().lock()) {
    (*p)->data_dir = std::move(data_dir);
    (*p)->music_dir = std::move(music_dir);
  }
}

void add_privacy_name(std::string name) {
  name = std::string(trim_white_space(name));
  // Matches the limit in mask_name, which skips shorter names anyway.
  if (name.size() < 2) return;
  if (auto p = process_privacy().lock()) {
    auto& extra = (*p)->extra;
    // Duplicates are compared with case, so two spellings of a name may both be kept; masking
    // ignores ASCII case and treats them alike.
    if (std::find(extra.begin(), extra.end(), name) == extra.end()) extra.push_back(std::move(name));
  }
}

// ---- slugs and categories ------------------------------------------------------------------------

std::string slugify(std::string_view text, std::size_t max_chars) {
  // Characters outside the slug set are dropped, not replaced, so "Disk full!" becomes "diskfull".
  // Text with no slug characters gives an empty string, which callers must expect.
  std::string out;
  for (char c : text) {
    if (out.size() >= max_chars) break;
    if (is_slug_char(c)) out += ascii_lower(c);
  }
  return out;
}

bool is_slug_word(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_slug_char); }

namespace {

// Words with white space between them: a sentence, a title, a folder, never a code.
bool is_free_text(std::string_view text) { return std::any_of(text.begin(), text.end(), is_space); }

} // namespace

std::optional<ErrorTag> parse_error_tag(std::string_view text) {
  const auto bar = text.find('|');
  const std::string_view head = trim_white_space(text.substr(0, bar));
  // The detail falls back to the tag itself when there is no "|" or nothing but white space after
  // it, so it is never empty in a returned tag.
  std::string_view detail = head;
  if (bar != std::string_view::npos) {
    std::string_view second = text.substr(bar + 1);
    // Only the field after the first bar is used: "scan/read | denied | again" gives the detail
    // "denied".
    second = second.substr(0, second.find('|'));
    if (auto t = trim_white_space(second); !t.empty()) detail = t;
  }
  const auto slash = head.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only "area/kind" made of two single words is a tag; a sentence or a path with a "/" is not.
  const std::string_view area = head.substr(0, slash), kind = head.substr(slash + 1);
  // A second slash lands in `kind` and fails this test, so "a/b/c" is no tag.
  if (!is_slug_word(area) || !is_slug_word(kind)) return std::nullopt;
  return ErrorTag{slugify(area, 24), slugify(kind, 32), std::string(detail)};
}

std::string classify_error_code(std::string_view message) {
  if (auto tag = parse_error_tag(message)) {
    std::string key = tag->area + "_" + tag->kind;
    // A detail joins the key only as a code (one word, or the tag itself): free text never becomes part of a key.
    const bool code = is_slug_word(tag->detail) || tag->detail == trim_white_space(message.substr(0, message.find('|')));
    if (code)
      if (auto d = slugify(tag->detail, 48); !d.empty()) key += "_" + d;
    return key;
  }
  // Everything from the first path-like marker on is left out before any matching, so neither a
  // phrase test nor the slug can pick up words from a path. The markers are matched with case.
  std::size_t cut = message.size();
  for (std::string_view marker : {"\\", "/", "C:", "D:", "Users", "OneDrive", "Desktop"})
    cut = std::min(cut, message.find(marker) == std::string_view::npos ? message.size() : message.find(marker));
  std::string_view kept = message.substr(0, cut);
  kept = kept.substr(0, std::min(kept.size(), kept.find("http")));
  const std::string low = lower_ascii(kept);
  // The tests below run from top to bottom and the first match wins: "wallpaper timeout" is a
  // wallpaper_error, not a timeout. A new rule's place therefore decides what it can catch.
  auto has = [&](std::string_view w) { return contains(low, w); };
  if (has("asset") && (has("fetch") || has("blocked") || has("csp"))) return "asset_load_blocked";
  if (has("wallpaper")) return "wallpaper_error";
  if (has("lyrics") || has("lrc")) return "lyrics_error";
  if (has("cannot read properties of undefined") || has("cannotreadpropertiesofundefined")) {
    const auto reading = low.find("reading ");
    if (reading == std::string::npos) return "js_undefined_property";
    // Skips the 8 characters of "reading ". From "(reading 'map')" the next word is "'map')",
    // slugify strips the quotes and bracket, and the key is "js_undefined_map".
    std::string_view after = std::string_view(low).substr(reading + 8);
    while (!after.empty() && is_space(after.front())) after.remove_prefix(1);
    std::size_t w = 0;
    while (w < after.size() && !is_space(after[w])) ++w;
    if (w == 0) return "js_undefined_property";
    return "js_undefined_" + slugify(after.substr(0, w), 24);
  }
  if (has("hostname") && has("local")) return "invalid_hostname_local";
  if (has("ws_connection") || has("connection reset")) return "ws_connection_closed";
  if (has("timed out") || has("timeout")) return "timeout";
  if (has("permission denied") || has("os error 5")) return "permission_denied";
  if (has("database is locked")) return "database_locked";
  if (has("video unavailable")) return "video_unavailable";
  if (has("panic")) return "panic";
  // A message of its own words (a title, a folder, a name) is counted, never spelt out.
  const std::string_view word = trim_white_space(kept);
  if (is_free_text(word)) return std::string(kFreeTextErrorKey);
  std::string slug = slugify(word, 80);
  // Very short slugs and the bare words "error" and "player" tell too little to be a key; the
  // empty result means that the message has no code.
  if (slug.size() >= 4 && slug != "error" && slug != "player") return slug;
  return {};
}

std::string classify_error_area(std::string_view area) {
  if (auto tag = parse_error_tag(area)) return tag->area;
  // As with the error codes, the first match decides: "library update" goes to "library" because
  // that test stands before "update".
  const std::string low = lower_ascii(area);
  auto has = [&](std::string_view w) { return contains(low, w); };
  if (low == "frontend") return "frontend";
  if (has("party")) return "party_sync";
  if (has("identity") || has("account") || has("import")) return "identity";
  if (has("ingest") || has("ytdlp") || has("pipeline")) return "ingest";
  if (has("scan") || has("library") || has("reindex")) return "library";
  if (has("update")) return "update";
  if (has("vault")) return "vault";
  if (has("discord") || has("zuraziv")) return "external";
  if (has("player") || has("playback") || has("audio")) return "player";
  if (has("startup") || has("integrity")) return "startup";
  // An area is a word the program chose; words of a sentence never make a category.
  if (is_free_text(trim_white_space(area))) return std::string(kFreeTextErrorKey);
  return slugify(area, 48);
}

bool is_ignored_error_text(std::string_view text) {
  // The array size must match the number of entries. Unfilled places would be empty strings, which
  // are found in every text, so every error would be ignored.
  static constexpr std::array<std::string_view, 22> kList = {"health-sample:",
                                                             "party_ws_conn",
                                                             "party_ws_accept",
                                                             "handlerid",
                                                             "hostname must end with",
                                                             "play() request was interrupted",
                                                             "interrupted by a call to pause",
                                                             "interrupted by a new load request",
                                                             "the operation was aborted",
                                                             "should not already be working",
                                                             "datacloneerror",
                                                             "10035",
                                                             "10053",
                                                             "perfil bloqueado",
                                                             "discord-rpc",
                                                             "zuraziv",
                                                             "client id de discord",
                                                             "idle gc",
                                                             "oxe no inicializado",
                                                             "wal_checkpoint",
                                                             "plugin:window",
                                                             "command plugin:window"};
  // Entries match anywhere inside the lowered text, so they must be written in lower case
  // themselves.
  const std::string low = lower_ascii(text);
  return std::any_of(kList.begin(), kList.end(), [&](std::string_view e) { return contains(low, e); });
}

bool is_ignored_error_code(std::string_view text) {
  // Holds fragments of finished keys as well as of raw messages: "ws_connection" also catches the
  // key "ws_connection_closed" from classify_error_code. The size must match the entries here too.
  static constexpr std::array<std::string_view, 23> kList = {"handlerid",
                                                             "party_ws",
                                                             "hostname",
                                                             "hostnamemustendwith",
                                                             "windowdestroy",
                                                             "allow-destroy",
                                                             "allow_destr",
                                                             "ws_connection",
                                                             "invalid_hostname",
                                                             "play() request was interrupted",
                                                             "interrupted by a call to pause",
                                                             "reading 'handlerid'",
                                                             "js_undefined_handlerid",
                                                             "js_undefined_property",
                                                             "invalidargsrulesforcommandset",
                                                             "cmdmissingfieldurlcontains",
                                                             "missing field `urlcontains`",
                                                             "missing field `url_contains`",
                                                             "perfil bloqueado",
                                                             "discord-rpc",
                                                             "zuraziv",
                                                             "idle gc",
                                                             "oxe no inicializado"};
  const std::string low = lower_ascii(text);
  // "player" is matched only as the whole code or as its prefix, so a code that mentions it
  // further on is still reported by this test.
  if (low == "player" || low.starts_with("player_")) return true;
  return std::any_of(kList.begin(), kList.end(), [&](std::string_view e) { return contains(low, e); });
}

// Allows "." and ":" on top of slug characters, for names in parts such as "player:queue.add"; an
// empty name, spaces and slashes are refused.
bool is_usage_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_slug_char(c) || c == '.' || c == ':'; });
}

// ---- identifiers ---------------------------------------------------------------------------------

std::string device_id_from(std::string_view secret, std::string_view host, std::string_view login) {
  // The bars keep the parts apart, so host "ab" with login "c" and host "a" with login "bc" give
  // different input. Changing this format changes every device id.
  const std::string input = std::string(host) + "|" + std::string(login) + "|" + std::string(kTelemetryOsName);
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state st;
  // The init, update and final calls accept a key of any length, whereas the one-call form expects
  // a key of fixed size.
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // Keeps 16 hex digits, which stand for the first 8 bytes of the hash.
  return hex_lower(mac).substr(0, 16);
}

std::string load_or_create_device_secret(const fs::path& folder) {
  const fs::path file = folder / std::string(kDeviceSecretFileName);
  (void)make_file_private(file);
  // Only a file of exactly 32 bytes is accepted. If it is missing, can't be read or has another
  // size, a new secret is made, and with it the device id changes.
  if (auto bytes = read_file_with_retry(file); bytes && bytes->size() == 32) return std::string(bytes->begin(), bytes->end());
  // libsodium must be initialized before its random generator is used. Repeated calls are allowed
  // and return 1, so only a negative result is a failure.
  if (sodium_init() < 0) return std::string(32, '\0');
  std::string secret(32, '\0');
  randombytes_buf(secret.data(), secret.size());
  (void)create_private_directories(folder);
  // The atomic writer leaves the file private (0600).
  (void)write_json_atomic(file, secret);
  return secret;
}

std::string telemetry_device_id(const fs::path& folder) {
  static std::once_flag once;
  static std::string id;
  // The id is worked out once per process, from the folder of the first call; later calls get the
  // same id whatever folder they pass. Threads that arrive meanwhile wait until it is ready.
  std::call_once(once, [&] {
    id = device_id_from(load_or_create_device_secret(folder), telemetry_host_name(), telemetry_login_name());
  });
  return id;
}

} // namespace vornix
