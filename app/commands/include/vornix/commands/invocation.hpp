#pragma once
// One command request while its handler runs: the arguments taken by key under the dispatcher's rules, the
// application state, and the answer given exactly once. Handlers take their parameters in declaration order and
// return as soon as one cannot be taken (the rejection has then been answered).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/commands/dispatcher.hpp"

namespace vornix {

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
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  // A handler that returned without answering is a bug: the call is answered with an error rather than left hanging.
  ~Invocation();

  [[nodiscard]] std::string_view name() const { return call_.name; }

  // The application state, or nothing after rejecting the call with the missing-state text.
  [[nodiscard]] AppState* state();
  [[nodiscard]] const std::shared_ptr<AppState>& shared_state() const { return state_; }

  // A required argument: missing, null for a non-optional type, or of the wrong type rejects the call.
  template <class T>
  [[nodiscard]] bool arg(std::string_view key, T& out) {
    const json::Value* v = nullptr;
    if (!lookup(key, v, /*required=*/true)) return false;
    return read_into(key, *v, out);
  }

  // An optional argument: missing or null reads as nothing.
  template <class T>
  [[nodiscard]] bool opt(std::string_view key, std::optional<T>& out) {
    out.reset();
    const json::Value* v = nullptr;
    if (!lookup(key, v, /*required=*/false)) return false;
    if (v == nullptr || v->is_null()) return true;
    T inner{};
    if (!read_into(key, *v, inner)) return false;
    out = std::move(inner);
    return true;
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

private:
  // False after rejecting; v stays null for a missing optional key.
  bool lookup(std::string_view key, const json::Value*& v, bool required);
  template <class T>
  bool read_into(std::string_view key, const json::Value& v, T& out) {
    json::Fail f;
    if (json::Codec<T>::read(v, out, f)) return true;
    fail_text(invalid_args_text(key, call_.name, json::to_error(f).to_string()));
    return false;
  }

  std::shared_ptr<AppState> state_;
  CommandCall call_;
  CommandReply reply_;
  bool parsed_ = false;
  std::optional<json::Value> args_;
  std::string parse_error_;
  bool answered_ = false;
};

// How the answer of a command body becomes the reply: the whole chain "contexto: causa" of an error.
template <class T>
void answer(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().to_string());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

} // namespace vornix
