#include "config_text.hpp"

namespace vornix::config_detail {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native(), Utf8Replace::EachByte); }

} // namespace vornix::config_detail
