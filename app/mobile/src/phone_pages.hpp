#pragma once

// The phone pages as stored in the program (generated from frontend/party at build time).

#include <string_view>
#include <vector>

namespace vornix {

struct PhonePageFile {
  std::string_view name; // relative to frontend/party: "index.html", "icons/icon-192.png", …
  std::string_view bytes;
};
[[nodiscard]] const std::vector<PhonePageFile>& phone_page_files();

} // namespace vornix
