// The party's records and messages: the snapshot and queue, the sync hub and its packet, the request
// readers with their fault texts, the server's messages, the network information and the server info.

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct PairBody {
  std::string pin;
};
struct IngestUrlFields {
  std::string url;
  std::optional<std::string> profile_id;
};

// A remote action as the wire gives it: its text, or an object whose one key is the text and whose value
// is null.
struct ActionName {
  std::string text;
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kActions{{{"toggle_play", "TogglePlay"},
                                                                                 {"next", "Next"},
                                                                                 {"previous", "Previous"},
                                                                                 {"seek", "Seek"},
                                                                                 {"set_volume", "SetVolume"},
                                                                                 {"toggle_favorite", "ToggleFavorite"},
                                                                                 {"play_queue_index", "PlayQueueIndex"},
                                                                                 {"play_track_id", "PlayTrackId"},
                                                                                 {"request_track_share", "RequestTrackShare"}}};

struct PartyCommandWire {
  ActionName action;
  std::optional<double> value;
  std::optional<std::string> track_id;
  std::optional<std::string> requester_name;
  std::optional<std::string> password;
};

} // namespace
} // namespace vornix

namespace vornix::json {

template <>
struct Record<PartySyncPacket> {
  static constexpr std::string_view name = "PartySyncPacket";
  static constexpr auto fields = std::tuple{member("hostId", &PartySyncPacket::host_id),
                                            member("trackId", &PartySyncPacket::track_id),
                                            member("trackTitle", &PartySyncPacket::track_title),
                                            member("trackFingerprint", &PartySyncPacket::track_fingerprint),
                                            member("positionSecs", &PartySyncPacket::position_secs),
                                            member("durationSecs", &PartySyncPacket::duration_secs),
                                            member("isPlaying", &PartySyncPacket::is_playing),
                                            member("sentAtMs", &PartySyncPacket::sent_at_ms),
                                            member("sequence", &PartySyncPacket::sequence),
                                            member("clockOffsetMs", &PartySyncPacket::clock_offset_ms),
                                            member("queue", &PartySyncPacket::queue, kOmitEmpty)};
};

template <>
struct Record<PartyNetworkInfo> {
  static constexpr std::string_view name = "PartyNetworkInfo";
  static constexpr auto fields = std::tuple{member("host_ip", &PartyNetworkInfo::host_ip),
                                            member("is_private_lan", &PartyNetworkInfo::is_private_lan),
                                            member("interface_kind", &PartyNetworkInfo::interface_kind),
                                            member("network_hint", &PartyNetworkInfo::network_hint),
                                            member("ws_port", &PartyNetworkInfo::ws_port),
                                            member("http_port", &PartyNetworkInfo::http_port),
                                            member("lan_reachable", &PartyNetworkInfo::lan_reachable)};
};

template <>
struct Record<PartyServerInfo> {
  static constexpr std::string_view name = "PartyServerInfo";
  static constexpr auto fields = std::tuple{member("running", &PartyServerInfo::running), member("port", &PartyServerInfo::port),
                                            member("url", &PartyServerInfo::url), member("ws_port", &PartyServerInfo::ws_port),
                                            member("ws_url", &PartyServerInfo::ws_url)};
};

template <>
struct Record<PairBody> {
  static constexpr std::string_view name = "PairBody";
  static constexpr auto fields = std::tuple{required("pin", &PairBody::pin)};
};

template <>
struct Record<IngestUrlFields> {
  static constexpr std::string_view name = "IngestUrl";
  static constexpr auto fields = std::tuple{required("url", &IngestUrlFields::url),
                                            member("profileId", &IngestUrlFields::profile_id)};
};

template <>
struct Codec<ActionName> {
  static std::string expecting() { return "variant identifier"; }
  static std::string unknown(std::string_view given) {
    std::string out = fmt::format("unknown variant `{}`, expected one of ", given);
    for (std::size_t i = 0; i < kActions.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kActions[i].first);
    return out;
  }
  static bool known(std::string_view text) {
    for (const auto& [wire, audit] : kActions)
      if (wire == text) return true;
    return false;
  }
  static bool read(const Value& v, ActionName& out, Fail& f) {
    if (v.is_string()) {
      if (!known(v.text)) return f = custom_fail(unknown(v.text), v.end), false;
      out.text = v.text;
      return true;
    }
    if (v.is_object() && v.members.size() == 1 && v.members[0].value.is_null()) {
      if (!known(v.members[0].key)) return f = custom_fail(unknown(v.members[0].key), v.members[0].key_end), false;
      out.text = v.members[0].key;
      return true;
    }
    f = custom_fail("expected value", v.end);
    return false;
  }
  static void write(Writer& w, const ActionName& a) { w.string(a.text); }
};

template <>
struct Record<PartyCommandWire> {
  static constexpr std::string_view name = "PartyCommand";
  static constexpr auto fields = std::tuple{required("action", &PartyCommandWire::action),
                                            member("value", &PartyCommandWire::value),
                                            member("track_id", &PartyCommandWire::track_id),
                                            member("requester_name", &PartyCommandWire::requester_name),
                                            member("password", &PartyCommandWire::password)};
};

} // namespace vornix::json

namespace vornix {
namespace {

std::string message_with(std::string_view type, const auto& add) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string(type);
  add(w);
  w.end_object();
  return w.take();
}

// Line and column (bytes read on the line) at the end of the text.
std::string end_position(std::string_view text) {
  std::size_t line = 1, column = 0;
  for (char c : text) {
    if (c == '\n') ++line, column = 0;
    else ++column;
  }
  return fmt::format(" at line {} column {}", line, column);
}

// The body as a JSON value; the common syntax faults are named as clients know them ("EOF while
// parsing a value", "trailing characters").
Result<json::Value> parse_body(std::string_view body) {
  if (trim_ascii_space(body).empty()) return fail("EOF while parsing a value" + end_position(body));
  auto v = json::parse(body);
  if (v) return v;
  const std::string message = v.error().to_string();
  if (message.find("expected end of input") != std::string::npos) {
    unsigned line = 1, column = 1;
    if (const auto at = message.find("line "); at != std::string::npos)
      (void)std::sscanf(message.c_str() + at, "line %u, column %u", &line, &column);
    return fail(fmt::format("trailing characters at line {} column {}", line, column));
  }
  if (message.find("unexpected end of input") != std::string::npos) {
    // What was left open when the text ended.
    bool in_string = false, escaped = false;
    std::vector<char> open;
    for (char c : body) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        open.push_back(c);
      } else if ((c == '}' || c == ']') && !open.empty()) {
        open.pop_back();
      }
    }
    const std::string_view what = in_string ? "a string" : open.empty() ? "a value" : open.back() == '{' ? "an object" : "a list";
    return fail(fmt::format("EOF while parsing {}{}", what, end_position(body)));
  }
  return v;
}

// Request bodies arrive as bytes; text that is not UTF-8 is refused before it is read.
Status utf8_body(std::string_view body) {
  if (is_valid_utf8(body)) return {};
  return fail("invalid unicode code point at line 1 column 1");
}

Result<PartyCommand> command_from(std::string_view text) {
  auto v = TRY(parse_body(text));
  // In the array form the value's place must be there, null or not.
  if (v.is_array() && v.items.size() < 2)
    return std::unexpected(json::to_error(json::invalid_length(v.items.size(), "struct PartyCommand with 5 elements", v.end)));
  auto wire = TRY(json::read<PartyCommandWire>(v));
  return PartyCommand{.action = std::move(wire.action.text),
                      .value = wire.value,
                      .track_id = std::move(wire.track_id),
                      .requester_name = std::move(wire.requester_name),
                      .password = std::move(wire.password)};
}

bool in_v4(const std::array<std::uint8_t, 4>& a, std::uint8_t b0, std::uint8_t b1_lo, std::uint8_t b1_hi) {
  return a[0] == b0 && a[1] >= b1_lo && a[1] <= b1_hi;
}

} // namespace

// ---- snapshot ----

Result<PartySnapshot> read_party_snapshot(const json::Value& value) {
  json::Value deduplicated = value;
  json::keep_last_members(deduplicated);
  return json::read<PartySnapshot>(deduplicated);
}
std::string write_party_snapshot(const PartySnapshot& snapshot) { return json::to_text(snapshot); }
std::string write_party_queue(const std::vector<PartyQueueItem>& queue) { return json::to_text(queue); }

// ---- sync hub ----

PartySyncHub::PartySyncHub() : host_id_(uuid_v4()) {}

PartySyncMode PartySyncHub::mode() {
  auto m = mode_.lock();
  return m ? **m : PartySyncMode::Off;
}

void PartySyncHub::set_mode(PartySyncMode mode) {
  if (auto m = mode_.lock()) **m = mode;
}

void PartySyncHub::publish(std::optional<std::string> track_id, std::optional<std::string> track_title,
                           std::optional<std::string> track_fingerprint, double position_secs, double duration_secs,
                           bool is_playing, std::optional<std::vector<PartyQueueItem>> queue) {
  if (mode() != PartySyncMode::Host) return;
  const auto sequence = ++last_sequence_;
  const auto ms = unix_millis(std::chrono::system_clock::now());
  PartySyncPacket packet{.host_id = host_id_,
                         .track_id = std::move(track_id),
                         .track_title = std::move(track_title),
                         .track_fingerprint = std::move(track_fingerprint),
                         .position_secs = position_secs,
                         .duration_secs = duration_secs,
                         .is_playing = is_playing,
                         .sent_at_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0,
                         .sequence = sequence,
                         .clock_offset_ms = 0,
                         .queue = std::move(queue)};
  if (auto p = packet_.lock()) **p = std::move(packet);
}

Result<std::optional<PartySyncPacket>> PartySyncHub::current_packet() {
  auto p = TRY(packet_.lock());
  return *p;
}

std::string write_party_sync_packet(const PartySyncPacket& packet) { return json::to_text(packet); }

std::shared_ptr<PartySyncHub> party_sync_hub(AppState& state) {
  // Only this function touches the state's hub handle.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!state.party_sync) state.party_sync = std::make_shared<PartySyncHub>();
  return state.party_sync;
}

PartySyncMode parse_party_sync_mode(std::string_view text) {
  if (text == "host") return PartySyncMode::Host;
  if (text == "follower") return PartySyncMode::Follower;
  return PartySyncMode::Off;
}

// ---- readers ----

std::optional<std::size_t> party_action_index(std::string_view wire) {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i].first == wire) return i;
  return std::nullopt;
}

std::string_view party_action_audit_name(std::string_view wire) {
  const auto i = party_action_index(wire);
  return i ? kActions[*i].second : std::string_view{};
}

Result<PartyCommand> parse_party_command_text(std::string_view text) { return command_from(text); }

Result<PartyCommand> parse_party_command_bytes(std::string_view body) {
  TRY(utf8_body(body));
  return command_from(body);
}

Result<std::string> parse_pair_body(std::string_view body) {
  TRY(utf8_body(body));
  auto v = TRY(parse_body(body));
  if (v.is_array() && v.items.empty())
    return std::unexpected(json::to_error(json::invalid_length(0, "struct PairBody with 1 element", v.end)));
  auto pair = TRY(json::read<PairBody>(v));
  return std::move(pair.pin);
}

Result<MobileActionRequest> parse_mobile_action_request(std::string_view body) {
  TRY(utf8_body(body));
  auto v = TRY(parse_body(body));
  const auto failed = [](const json::Fail& f) { return std::unexpected(json::to_error(f)); };
  const auto check_tag = [](const json::Value& tag) -> std::optional<json::Fail> {
    if (!tag.is_string()) return json::invalid_type(tag, "variant identifier");
    if (tag.text != "ingest_url")
      return json::custom_fail(fmt::format("unknown variant `{}`, expected `ingest_url`", tag.text), tag.end);
    return std::nullopt;
  };
  json::Value fields;
  if (v.is_object()) {
    fields = json::Value::object();
    bool tagged = false;
    for (const auto& m : v.members) {
      if (m.key == "action") {
        if (tagged) return failed(json::duplicate_field("action", m.key_end));
        if (auto bad = check_tag(m.value)) return failed(*bad);
        tagged = true;
      } else {
        fields.members.push_back(m);
      }
    }
    if (!tagged) return failed(json::missing_field("action", v.end));
    fields.end = v.end;
  } else if (v.is_array()) {
    if (v.items.empty())
      return failed(json::invalid_length(0, "struct variant MobileActionRequest::IngestUrl with 2 elements", v.end));
    if (auto bad = check_tag(v.items[0])) return failed(*bad);
    if (v.items.size() < 2)
      return failed(
          json::invalid_length(v.items.size() - 1, "struct variant MobileActionRequest::IngestUrl with 2 elements", v.end));
    fields = json::Value::array(std::vector<json::Value>(v.items.begin() + 1, v.items.end()));
    fields.end = v.end;
  } else {
    return failed(json::invalid_type(v, "internally tagged enum MobileActionRequest"));
  }
  auto read = TRY(json::read<IngestUrlFields>(fields));
  return MobileActionRequest{.url = std::move(read.url), .profile_id = std::move(read.profile_id)};
}

// ---- messages ----

std::string write_party_network_info(const PartyNetworkInfo& info) { return json::to_text(info); }
std::string write_party_server_info(const PartyServerInfo& info) { return json::to_text(info); }

std::string party_state_message(const PartySnapshot& snapshot) {
  return message_with("state", [&](json::Writer& w) {
    w.key("payload");
    json::Codec<PartySnapshot>::write(w, snapshot);
  });
}
std::string party_sync_message(const PartySyncPacket& packet) {
  return message_with("sync", [&](json::Writer& w) {
    w.key("payload");
    json::Codec<PartySyncPacket>::write(w, packet);
  });
}
std::string party_heartbeat_message(std::string_view at) {
  return message_with("heartbeat", [&](json::Writer& w) {
    w.key("at");
    w.string(at);
  });
}
std::string party_auth_ok_message() {
  return message_with("auth_ok", [](json::Writer&) {});
}
std::string party_auth_challenge_message(std::string_view session_id, std::string_view server_nonce) {
  return message_with("auth_challenge", [&](json::Writer& w) {
    w.key("payload");
    w.begin_object();
    w.key("session_id");
    w.string(session_id);
    w.key("server_nonce");
    w.string(server_nonce);
    w.end_object();
  });
}
std::string party_pong_message(std::uint64_t client_ts, std::uint64_t server_ts) {
  return message_with("pong", [&](json::Writer& w) {
    w.key("client_ts");
    w.uinteger(client_ts);
    w.key("server_ts");
    w.uinteger(server_ts);
  });
}
std::string party_error_message(std::string_view message) {
  return message_with("error", [&](json::Writer& w) {
    w.key("message");
    w.string(message);
  });
}
std::string party_mobile_patch_message(std::string_view kind, std::uint64_t revision, std::string_view at,
                                       const std::optional<std::string>& job_id, const std::optional<std::string>& label) {
  return message_with("mobile_patch", [&](json::Writer& w) {
    w.key("kind");
    w.string(kind);
    w.key("revision");
    w.uinteger(revision);
    w.key("at");
    w.string(at);
    if (job_id) {
      w.key("job_id");
      w.string(*job_id);
    }
    if (label) {
      w.key("label");
      w.string(*label);
    }
  });
}
std::string party_stream_ready_message(std::string_view codec, std::uint32_t buffer_ms, std::uint16_t udp_port) {
  return message_with("stream_ready", [&](json::Writer& w) {
    w.key("codec");
    w.string(codec);
    w.key("buffer_ms");
    w.uinteger(buffer_ms);
    w.key("udp_port");
    w.uinteger(udp_port);
  });
}

// ---- network information ----

std::string classify_ip_address(std::string_view ip) {
  const std::string text(ip);
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    if (v4[0] == 127) return "loopback";
    if (v4[0] == 10 || in_v4(v4, 172, 16, 31) || (v4[0] == 192 && v4[1] == 168)) return "lan";
    return "public";
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == kLoopback) return "loopback";
    if ((v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) || (v6[0] & 0xfe) == 0xfc) return "lan";
  }
  return "public";
}

PartyNetworkInfo build_party_network_info(std::string_view base_url, const std::vector<std::string>& addresses,
                                          std::uint16_t http_port, std::uint16_t ws_port) {
  PartyNetworkInfo info;
  bool is_private = false;
  constexpr std::string_view kScheme = "http://";
  if (base_url.starts_with(kScheme)) {
    std::string_view host = base_url.substr(kScheme.size());
    host = host.substr(0, host.find('/'));
    if (host.starts_with('[')) host = host.substr(1, host.find(']') - 1);
    else host = host.substr(0, host.rfind(':'));
    if (!host.empty()) {
      info.host_ip = std::string(host);
      info.interface_kind = classify_ip_address(host);
      is_private = info.interface_kind == "lan";
    }
  }
  if (!is_private) {
    for (const auto& a : addresses) {
      if (classify_ip_address(a) != "lan") continue;
      info.host_ip = a;
      info.interface_kind = "lan";
      is_private = true;
      break;
    }
  }
  if (is_private && info.host_ip != "127.0.0.1") {
    info.is_private_lan = true;
    info.lan_reachable = true;
    info.network_hint = "Misma Wi\u2011Fi \u00b7 " + info.host_ip;
  } else {
    info.is_private_lan = is_private;
    info.network_hint = info.interface_kind == "loopback" ? "Sin IP LAN \u2014 activa Wi\u2011Fi en el PC y regenera el QR"
                                                          : "Red no privada \u2014 el m\u00f3vil podr\u00eda no alcanzar este PC";
  }
  info.http_port = http_port;
  info.ws_port = ws_port;
  return info;
}

} // namespace vornix
