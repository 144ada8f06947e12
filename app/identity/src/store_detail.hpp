#pragma once

// The store's cycle pieces for callers inside the module that must load and save under one turn
// (creating the identity). Never take the turn twice on one thread.

#include <filesystem>
#include <mutex>
#include <optional>

#include "vornix/identity/store.hpp"

namespace vornix::identity_detail {

[[nodiscard]] std::unique_lock<std::mutex> take_identity_turn(const std::filesystem::path& data_dir);
[[nodiscard]] Result<std::optional<VornixIdentityDocument>> load_in_turn(const std::filesystem::path& data_dir);
[[nodiscard]] Status save_in_turn(const std::filesystem::path& data_dir, const VornixIdentityDocument& doc);

} // namespace vornix::identity_detail
