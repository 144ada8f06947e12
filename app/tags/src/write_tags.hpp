#pragma once

#include "tagged_file.hpp"
#include "vornix/base/error.hpp"
#include "vornix/tags/file_tags.hpp"

namespace vornix::tags_detail {

// Applies the change to the file's tags and saves them through its stream (nothing reaches the disk).
[[nodiscard]] Status apply_and_save(TaggedFile& file, const TagChanges& changes);

} // namespace vornix::tags_detail
