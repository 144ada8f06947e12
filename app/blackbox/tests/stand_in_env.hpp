#pragma once

// A telemetry environment that posts to a stand-in's "/api/telemetry" and reads no machine facts.

#include <filesystem>
#include <optional>
#include <string>

#include "vornix/telemetry/telemetry.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix::testing {

inline TelemetryEnv stand_in_telemetry_env(const HttpStandIn& server) {
  TelemetryEnv env;
  const std::string url = server.url("/api/telemetry");
  env.env = [url](std::string_view) { return std::optional<std::string>(url); };
  env.update_facts = [](const std::filesystem::path&) { return std::optional<UpdateFacts>(); };
  env.hardware = [] { return HardwareFacts{"balanced", 8}; };
  return env;
}

} // namespace vornix::testing
