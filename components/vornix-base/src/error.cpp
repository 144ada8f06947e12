/*
 * Builds error texts from system codes and wraps them in context, outermost phrase first. Both
 * factories meet in from_code, which words a full disk or quota specially and adds the number to
 * other codes.
 */
#include "vornix/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace vornix {

Error Error::from_errno(int errnum, std::string_view what) {
  return from_code(std::error_code(errnum, std::generic_category()), what);
}

bool is_disk_full_code(std::error_code code) {
  // Other categories may use the same numbers for something else, so their values are not
  // compared.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

std::string system_error_text(std::error_code code) {
  if (is_disk_full_code(code)) return std::string(kDiskFullText);
  return code.message();
}

Error Error::from_code(std::error_code code, std::string_view what) {
  std::string text = system_error_text(code);
  // The number helps a report; the user's sentence needs none.
  if (!is_disk_full_code(code)) {
    text += " (os error ";
    text += std::to_string(code.value());
    text += ')';
  }
  Error e(std::move(text), code);
  if (!what.empty()) return std::move(e).context(std::string(what));
  return e;
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(phrase));
}

Error Error::context(std::string phrase) && {
  // Put in front: "abrir x" added to "cause" reads "abrir x: cause" in to_string.
  chain_.insert(chain_.begin(), std::move(phrase));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

} // namespace vornix
