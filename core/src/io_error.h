// A failed file-system operation, as the session's transfers and the sync
// engine report it: the system's error where there is one, and the text to
// show (the system's text after what was being done, or a wording of its own).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace sarvo::core {

struct IoError {
  std::error_code code;  // none when no system error lies below (user texts are chosen by it)
  std::string text;

  // The text is the code's message, after "{context}: " when a context is given.
  [[nodiscard]] static IoError from_code(std::error_code code, std::string_view context = {});
  [[nodiscard]] std::string message() const { return text; }
  // Every `from` in the text becomes `to`: a file shown by another path than
  // the one it was written through.
  void replace_in_text(std::string_view from, std::string_view to);
  bool operator==(const IoError&) const = default;
};

}  // namespace sarvo::core
