#pragma once

// The update feed: one manifest per channel below a feed base, the list of bases a check tries, and
// the two manifests built into the program for when no feed answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"

namespace vornix::updates {

enum class FeedChannel { stable, beta };

// Trimmed, trailing "/" removed, a channel document's name dropped, ".../releases" completed to
// ".../releases/update".
[[nodiscard]] std::string normalize_feed_base(std::string_view url);
// Appends the normalised base unless it is empty, names a tunnelling service or is listed already.
void push_feed_candidate(std::vector<std::string>& list, std::string_view url);
// The default base first, then the caller's when it qualifies.
[[nodiscard]] std::vector<std::string> feed_base_candidates(std::string_view default_base,
                                                            const std::optional<std::string>& caller_base);
// "<base without trailing />/stable.json" or ".../beta.json".
[[nodiscard]] std::string feed_document_url(std::string_view base, FeedChannel channel);
// "beta" or "stable".
[[nodiscard]] std::string_view feed_channel_name(FeedChannel channel);

// "manifest integrado inválido" (cause: the reader's error) or "manifest integrado incompleto".
[[nodiscard]] Result<update::UpdateManifest> builtin_manifest(FeedChannel channel);
// The built-in document's text (for tests and the release tools).
[[nodiscard]] std::string_view builtin_manifest_text(FeedChannel channel);

// `version` parses and is not empty, `size_mb` > 0 (NaN fails).
[[nodiscard]] bool manifest_is_complete(const update::UpdateManifest& m);

} // namespace vornix::updates
