#pragma once
// One command request while its handler runs: the arguments taken by key under the dispatcher's rules, the
// application state, and the answer given exactly once. Each handler declares its arguments once, as a
// json::Record, takes them with args<T>() and returns when that gives nothing (the rejection has then been answered).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/commands/dispatcher.hpp"

namespace vornix {

// The longest texts the commands take, each declared beside its argument (json::text_at_most, Cap::each_text), so
// that a capped list also bounds what it costs: an id, a path, a colour, a link, and a name or other free text.
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxColourBytes = 32;
inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::size_t kMaxNameBytes = 1024;
// A longer free text: a description, a biography.
inline constexpr std::size_t kMaxNoteBytes = 4096;
// An organiser's template: a few fields and separators.
inline constexpr std::size_t kMaxTemplateBytes = 512;

// "invalid args `{key}` for command `{command}`: {cause}"
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} missing required key {key}"
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);
// The rejection of a command whose application state is not registered (names the parameter and the command).
[[nodiscard]] std::string missing_state_text(std::string_view command, std::string_view parameter = "state");

class Invocation {
public:
  Invocation(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply);
  // A call that only learns what the handler takes: args<T>() puts json::shape_of<T>() into `shape` and refuses
  // the call, so a handler that takes its arguments first runs nothing else (describe_command_args).
  Invocation(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply, std::optional<json::Shape>* shape);
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  // A handler that returned without answering is a bug: the call is answered with an error rather than left hanging.
  ~Invocation();

  [[nodiscard]] std::string_view name() const { return call_.name; }

  // The application state, or nothing after rejecting the call with the missing-state text.
  [[nodiscard]] AppState* state();
  [[nodiscard]] const std::shared_ptr<AppState>& shared_state() const { return state_; }

  // The command's arguments as the record of T declares them, or nothing after rejecting the call. Keys are taken
  // in the record's order and the first that cannot be taken is the one the rejection names. A key is optional
  // exactly when its member is a std::optional (absent or null reads as nothing); any other member is required,
  // and null for it is a wrong type. Unknown keys are ignored; a repeated key counts as its last value. A list
  // holding more entries than its member's cap (json::at_most), at any depth, refuses the call with the cap's
  // text before any of the key's value is decoded.
  template <json::IsRecord T>
  [[nodiscard]] std::optional<T> args() {
    // The dispatcher has no defaults, so a record that lets a plain member be absent would promise one.
    static_assert(std::apply([](const auto&... field) { return (required_unless_optional(field) && ...); },
                             json::Record<T>::fields),
                  "a command argument is optional exactly when its member is a std::optional");
    // A page can send a list of any length; each one the arguments can hold says how long it may be.
    static_assert(json::lists_capped_v<T>, "every list of a command's arguments declares its cap (json::at_most)");
    if (describe_ != nullptr) {
      *describe_ = json::shape_of<T>();
      fail_text("described");
      return std::nullopt;
    }
    T out{};
    const bool ok = std::apply([&](const auto&... field) { return (read_field(field, out) && ...); }, json::Record<T>::fields);
    if (!ok) return std::nullopt;
    return out;
  }

  // The declaration of a handler that takes no arguments and acts outside the application state as soon as it runs
  // (a restart, a listening server, a network upload): true when it may go on, false when the call only learns
  // what it takes (it then takes none, and the call has been answered).
  [[nodiscard]] bool no_args() {
    if (describe_ == nullptr) return true;
    *describe_ = json::Shape{.kind = json::Shape::Kind::Record};
    fail_text("described");
    return false;
  }

  // Answers. Each call after the first is ignored.
  void ok_json(std::string json);
  void ok_null() { ok_json("null"); }
  template <class T>
  void ok(const T& value) {
    ok_json(json::to_text(value));
  }
  void fail_text(std::string_view text);
  [[nodiscard]] bool answered() const { return answered_; }
  // Hands the answer to work that gives it later, on a thread of its own: the reply, to be called exactly once;
  // the invocation then counts as answered. Empty when it was answered already.
  [[nodiscard]] CommandReply defer();

private:
  // False after rejecting; v stays null for a missing optional key.
  bool lookup(std::string_view key, const json::Value*& v, bool required);

  template <class C, class M>
  static constexpr bool required_unless_optional(const json::Field<C, M>& field) {
    return json::detail::is_optional_v<M> || (field.flags & json::kRequired) != 0;
  }

  template <class C, class M>
  bool read_field(const json::Field<C, M>& field, C& out) {
    const json::Value* v = nullptr;
    if (!lookup(field.key, v, /*required=*/!json::detail::is_optional_v<M>)) return false;
    if (v == nullptr) return true;
    if (auto over = json::detail::over_cap<M>(*v, field.key, field.cap)) {
      fail_text(json::too_many_text(*over));
      return false;
    }
    json::Fail f;
    if (json::Codec<M>::read(*v, out.*(field.member), f)) return true;
    fail_text(invalid_args_text(field.key, call_.name, json::to_error(f).to_string()));
    return false;
  }

  std::shared_ptr<AppState> state_;
  CommandCall call_;
  CommandReply reply_;
  bool parsed_ = false;
  std::optional<json::Value> args_;
  std::string parse_error_;
  bool answered_ = false;
  std::optional<json::Shape>* describe_ = nullptr;
};

// How the answer of a command body becomes the reply: the whole chain "contexto: causa" of an error.
template <class T>
void answer(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().to_string());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

} // namespace vornix
