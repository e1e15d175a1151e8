// The remembered sign-in: server, e-mail, bearer token and master key kept in
// device.dat in the data folder, so the service signs in again at start-up
// without the password. The login request saves it, the start-up restore
// loads it, and sign-out, a lost session and the clean-up forget it.
//
// device.dat never holds anything secret in the clear. Its bytes are
//   byte 0        format version, 1
//   bytes 1..12   AES-256-GCM nonce
//   then          the sealed JSON {"server","email","token","master_b64"} (compact, in that order)
//   last 16       the GCM tag
// sealed with a random 32-byte key that is kept in the desktop keyring under
// this data folder's instance id (platform/keyring.h), never on disk. The
// additional data is the version byte followed by "sarvo device.dat " and the
// instance id, so a file copied into another data folder does not open. Each
// save draws a new key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/keyring.h"

namespace sarvo::syncd {

// Move-only; the token and the key text are wiped when it dies.
struct RememberedDevice {
  std::string server;      // the server base URL signed in to
  std::string email;       // the session's (normalised) e-mail
  std::string token;       // the session's bearer token
  std::string master_b64;  // the 32-byte master key, standard base64 with padding

  RememberedDevice() = default;
  RememberedDevice(RememberedDevice&&) noexcept = default;
  RememberedDevice& operator=(RememberedDevice&&) noexcept = default;
  RememberedDevice(const RememberedDevice&) = delete;
  RememberedDevice& operator=(const RememberedDevice&) = delete;
  ~RememberedDevice();
};

// Why device.dat could not be saved or read. The service logs it as
// "could not remember device: {}" or "could not read remembered device: {}".
struct DeviceError {
  enum class Kind {
    Io,       // path, code: reading or writing the file failed
    Keyring,  // keyring: the keyring could not be used
    NoKey,    // the keyring holds no key for this data folder
    BadKey,   // the keyring's item is not a 32-byte key in base64
    Format,   // the file is too short or of an unknown version
    Sealed,   // the file does not open with the key (sealed under another, or altered)
    Content,  // text: the opened JSON is not a remembered device
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::error_code code;
  platform::KeyringError keyring;
  std::string text;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  // The keyring is unreachable or locked for now: worth trying again later.
  [[nodiscard]] bool keyring_not_ready() const;
};

// <data folder>/device.dat; creates the data folder (0700) when missing, a
// failure to create it is ignored here.
[[nodiscard]] std::filesystem::path device_file_path(const std::filesystem::path& data_folder);
[[nodiscard]] std::filesystem::path device_file_path();

// Stores a new key in the keyring and replaces device.dat with the device
// sealed under it (0600, crash-safe). On failure an earlier file is left as it
// was, except when the key was stored but the file could not be replaced.
[[nodiscard]] std::expected<void, DeviceError> save_remembered_device(
    const std::filesystem::path& data_folder, const RememberedDevice& device);
[[nodiscard]] std::expected<void, DeviceError> save_remembered_device(const RememberedDevice& device);

// None when there is no file (the keyring is then not asked). The JSON must be
// an object with the four keys as strings, each once; other keys are skipped.
// A file that cannot be read is never deleted here.
[[nodiscard]] std::expected<std::optional<RememberedDevice>, DeviceError> load_remembered_device(
    const std::filesystem::path& data_folder);
[[nodiscard]] std::expected<std::optional<RememberedDevice>, DeviceError> load_remembered_device();

// Deletes device.dat and the keyring's item; every failure (also nothing
// there) is ignored.
void forget_remembered_device(const std::filesystem::path& data_folder);
void forget_remembered_device();

}  // namespace sarvo::syncd
