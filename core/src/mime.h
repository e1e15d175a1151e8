// MIME type of a file from its name's extension, for the metadata sealed into
// each uploaded file node.
#pragma once

#include <string_view>

namespace sarvo::core {

// The type for the text after the name's last "." (a leading "." starts no
// extension), compared after Unicode lower-casing; "application/octet-stream"
// for any other name. The result points at static storage.
[[nodiscard]] std::string_view mime_for_name(std::string_view name);

}  // namespace sarvo::core
