/*
 * Composes an error's text once and later edits it in place, leaving the code untouched.
 */
#include "core/src/io_error.h"

#include <fmt/format.h>

namespace sarvo::core {

IoError IoError::from_code(std::error_code code, std::string_view context) {
  return {code, context.empty() ? code.message() : fmt::format("{}: {}", context, code.message())};
}

void IoError::replace_in_text(std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a `to` that contains `from` ("a" to "aa")
  // cannot loop forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace sarvo::core
