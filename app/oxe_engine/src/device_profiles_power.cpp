/*
 * Works out whether the machine runs on mains from the power-supply entries under a given root.
 * Each entry is first reduced to flags, and the flags are ranked only after the loop, so the
 * answer does not depend on the order in which the directory lists them.
 */
#include <fstream>
#include <sstream>
#include <system_error>

#include "vornix/oxe_engine/device_profiles_store.hpp"

namespace fs = std::filesystem;

namespace vornix {

namespace {

std::optional<std::string> read_word(const fs::path &file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string word;
  in >> word;
  return word;
}

} // namespace

Result<AcLineStatus> read_ac_line_status(const fs::path &root) {
  const fs::path dir = root / "sys/class/power_supply";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::from_code(ec, dir.string()));
  bool mains_online = false, mains_offline = false, discharging = false, charging = false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto type = read_word(it->path() / "type");
    if (!type) continue;
    if (*type == "Mains") {
      const auto online = read_word(it->path() / "online");
      if (online == "1") mains_online = true;
      else if (online == "0") mains_offline = true;
    } else if (*type == "Battery") {
      const auto status = read_word(it->path() / "status");
      if (status == "Discharging") discharging = true;
      else if (status == "Charging" || status == "Full") charging = true;
    }
  }
  // A mains entry that reads 1 outranks everything, so two adapters reading 1 and 0 give Online.
  // Battery status decides only when no mains entry gave 0 or 1.
  if (mains_online) return AcLineStatus::Online;
  if (mains_offline) return AcLineStatus::Offline;
  if (discharging) return AcLineStatus::Offline;
  if (charging) return AcLineStatus::Online;
  return AcLineStatus::Unknown;
}

} // namespace vornix
