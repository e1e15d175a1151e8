// One small secret per data folder kept in the desktop's keyring (the Secret
// Service on the session bus: GNOME Keyring, KWallet). The service keeps the
// key that seals its remembered sign-in here. Nothing here ever asks the user
// anything: a keyring that is locked or not there is reported, never unlocked.
// Each call is a synchronous exchange on the session bus; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::platform {

struct KeyringError {
  enum class Kind {
    Unavailable,  // no Secret Service answers on the session bus (or no bus)
    Locked,       // the keyring is locked; unlocking it would need the user
    Failed,       // the service answered with a failure
  };
  Kind kind = Kind::Failed;
  std::string text;  // the library's or the bus's own text

  // "the keyring is not available (...)", "the keyring is locked", "the keyring failed: ...".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  bool operator==(const KeyringError&) const = default;
};

// The secret stored for this instance id, or none when the keyring holds no
// such item. The caller wipes the text when done.
[[nodiscard]] std::expected<std::optional<std::string>, KeyringError> keyring_load(
    std::string_view instance_id);
// Stores (or replaces) the instance's secret in the default collection under
// `label`. The secret must be text (UTF-8).
[[nodiscard]] std::expected<void, KeyringError> keyring_store(std::string_view instance_id,
                                                              std::string_view label,
                                                              std::string_view secret);
// Deletes the instance's item; none there counts as deleted.
[[nodiscard]] std::expected<void, KeyringError> keyring_delete(std::string_view instance_id);

}  // namespace sarvo::platform
