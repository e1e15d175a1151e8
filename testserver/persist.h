// The --data folder: the server's state (accounts, sessions, nodes) in one JSON
// file replaced by temp-and-rename after every change, its secret, and the blob
// folder. Used by TestServer at start and by the store's persister.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sarvo::testserver {

// Creates the folder (and its blob folder) when missing.
[[nodiscard]] std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir);
[[nodiscard]] std::filesystem::path blob_dir(const std::filesystem::path& dir);
// The stored state, nullopt when there is none yet; a damaged file is an error.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> read_state(
    const std::filesystem::path& dir);
[[nodiscard]] std::expected<void, std::string> write_state(const std::filesystem::path& dir,
                                                           const nlohmann::json& state);
// The server's 32-byte secret (made-up sign-in parameters, pre-signed addresses),
// made once and then kept, so both stay the same across restarts.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string> load_or_make_secret(
    const std::filesystem::path& dir);

}  // namespace sarvo::testserver
