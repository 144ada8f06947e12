/*
 * An Invocation carries one command call and lets at most one answer out: ok_json, fail_text and
 * defer each test answered_ and set it, so the first wins and later ones do nothing. The arguments
 * are parsed on the first lookup that needs them and kept for the rest. A lookup or state call
 * that fails has already answered, so the handler only has to return.
 */
#include "vornix/commands/invocation.hpp"

#include <fmt/format.h>

namespace vornix {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_state_text(std::string_view command, std::string_view parameter) {
  return fmt::format("state not managed for field `{}` on command `{}`: the application state is not registered",
                     parameter, command);
}

Invocation::Invocation(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply)
    : state_(std::move(state)), call_(std::move(call)), reply_(std::move(reply)) {}

Invocation::Invocation(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply, std::optional<json::Shape>* shape)
    : state_(std::move(state)), call_(std::move(call)), reply_(std::move(reply)), describe_(shape) {}

// Catches a handler that returns without answering, so the caller gets an error instead of
// silence; a deferred call counts as answered.
Invocation::~Invocation() {
  if (!answered_) fail_text(fmt::format("command {} ended without an answer", call_.name));
}

AppState* Invocation::state() {
  if (state_) return state_.get();
  fail_text(missing_state_text(call_.name));
  return nullptr;
}

bool Invocation::lookup(std::string_view key, const json::Value*& v, bool required) {
  v = nullptr;
  if (call_.bytes_payload) {
    fail_text(invalid_args_text(key, call_.name, bytes_payload_text(call_.name, key)));
    return false;
  }
  if (!parsed_) {
    // Set before parsing, so broken text is parsed once and later lookups reuse parse_error_.
    parsed_ = true;
    std::string_view text = call_.args_json;
    // Blank text counts as an empty object: an optional key is then absent and a required one is
    // reported missing.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      args_ = json::Value::object();
    } else if (auto parsed = json::parse(text)) {
      args_ = std::move(*parsed);
    } else {
      parse_error_ = parsed.error().to_string();
    }
  }
  if (!args_) {
    fail_text(invalid_args_text(key, call_.name, parse_error_));
    return false;
  }
  if (!args_->is_object()) {
    fail_text(invalid_args_text(key, call_.name, json::to_error(json::invalid_type(*args_, "a map")).to_string()));
    return false;
  }
  v = args_->find(key);
  // An absent optional key returns true with v null, so callers must test v too.
  if (v == nullptr && required) {
    fail_text(invalid_args_text(key, call_.name, missing_key_text(call_.name, key)));
    return false;
  }
  return true;
}

void Invocation::ok_json(std::string json) {
  if (answered_) return;
  answered_ = true;
  if (reply_) reply_(true, std::move(json));
}

// Hands over the duty to answer, since the destructor then stays silent; the result is empty if
// the call was already answered.
CommandReply Invocation::defer() {
  if (answered_) return {};
  answered_ = true;
  return std::move(reply_);
}

void Invocation::fail_text(std::string_view text) {
  if (answered_) return;
  answered_ = true;
  if (reply_) reply_(false, json::quote(text));
}

}  // namespace vornix
