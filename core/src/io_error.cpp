#include "core/src/io_error.h"

#include <fmt/format.h>

namespace sarvo::core {

IoError IoError::from_code(std::error_code code, std::string_view context) {
  return {code, context.empty() ? code.message() : fmt::format("{}: {}", context, code.message())};
}

}  // namespace sarvo::core
