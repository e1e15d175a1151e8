#include "syncd/src/device_store.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/paths.h"
#include "platform/atomic_file.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kFormatVersion = 1;
// The file is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kFileName = "device.dat";

std::string additional_data(std::string_view instance_id) {
  std::string aad(1, static_cast<char>(kFormatVersion));
  aad += "sarvo device.dat ";
  aad += instance_id;
  return aad;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

DeviceError io_error(const fs::path& path, std::error_code code) {
  DeviceError e;
  e.kind = DeviceError::Kind::Io;
  e.path = path;
  e.code = code;
  return e;
}

DeviceError keyring_error(platform::KeyringError keyring) {
  DeviceError e;
  e.kind = DeviceError::Kind::Keyring;
  e.keyring = std::move(keyring);
  return e;
}

DeviceError plain_error(DeviceError::Kind kind, std::string text = {}) {
  DeviceError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Wipes every string value of a parsed object, the token and key among them.
void wipe_strings(nlohmann::json& value) {
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items())
    if (member.is_string()) core::wipe(member.get_ref<std::string&>());
}

std::expected<RememberedDevice, DeviceError> read_device(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::unexpected(plain_error(DeviceError::Kind::Content, parsed.error()));
  if (!parsed->is_object()) return std::unexpected(plain_error(DeviceError::Kind::Content, "not an object"));
  RememberedDevice device;
  const std::array<std::pair<std::string_view, std::string*>, 4> fields = {{
      {"server", &device.server},
      {"email", &device.email},
      {"token", &device.token},
      {"master_b64", &device.master_b64},
  }};
  std::optional<std::string> problem;
  for (const auto& [key, into] : fields) {
    const auto it = parsed->find(std::string(key));
    if (it == parsed->end()) {
      problem = fmt::format("missing field `{}`", key);
      break;
    }
    if (!it->is_string()) {
      problem = fmt::format("`{}` is not a string", key);
      break;
    }
    *into = it->get<std::string>();
  }
  wipe_strings(*parsed);
  if (problem) return std::unexpected(plain_error(DeviceError::Kind::Content, std::move(*problem)));
  return device;
}

std::expected<core::SecretKey, DeviceError> decode_key(std::string text) {
  auto raw = core::b64_decode(text);
  core::wipe(text);
  if (!raw || raw->size() != core::kKeySize) {
    if (raw) core::wipe(*raw);
    return std::unexpected(plain_error(DeviceError::Kind::BadKey));
  }
  core::SecretKey key(std::span<const std::uint8_t, core::kKeySize>(raw->data(), core::kKeySize));
  core::wipe(*raw);
  return key;
}

}  // namespace

RememberedDevice::~RememberedDevice() {
  core::wipe(token);
  core::wipe(master_b64);
}

std::string DeviceError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("{}: {}", path.string(), code.message());
    case Kind::Keyring: return keyring.message();
    case Kind::NoKey: return "the keyring holds no key for it";
    case Kind::BadKey: return "the keyring's key for it is damaged";
    case Kind::Format: return "it is not a remembered sign-in of this version";
    case Kind::Sealed: return "it does not open with the keyring's key (sealed under another key, or altered)";
    case Kind::Content: return fmt::format("its content does not read: {}", text);
  }
  return "unknown failure";
}

std::vector<std::string> DeviceError::causes() const {
  if (kind == Kind::Keyring) return keyring.causes();
  return {};
}

bool DeviceError::keyring_not_ready() const {
  return kind == Kind::Keyring && (keyring.kind == platform::KeyringError::Kind::Unavailable ||
                                   keyring.kind == platform::KeyringError::Kind::Locked);
}

fs::path device_file_path(const fs::path& data_folder) {
  (void)core::ensure_data_dir(data_folder);
  return data_folder / kFileName;
}

fs::path device_file_path() { return device_file_path(core::data_dir()); }

std::expected<void, DeviceError> save_remembered_device(const fs::path& data_folder,
                                                        const RememberedDevice& device) {
  const fs::path path = device_file_path(data_folder);
  const std::string instance = core::instance_id_for(data_folder);
  const core::SecretKey key = core::SecretKey::random();

  nlohmann::ordered_json object;
  object["server"] = device.server;
  object["email"] = device.email;
  object["token"] = device.token;
  object["master_b64"] = device.master_b64;
  std::string plain = object.dump();
  for (auto& [k, member] : object.items()) core::wipe(member.get_ref<std::string&>());
  const core::Bytes sealed = core::seal(key, bytes_of(plain), bytes_of(additional_data(instance)));
  core::wipe(plain);
  std::string file(1, static_cast<char>(kFormatVersion));
  file.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());

  // The file is staged first and only put in place once the keyring holds its
  // key, so a failed save leaves an earlier device as it was.
  fs::path temp = path;
  temp += ".tmp";
  if (auto staged = platform::stage_file([&](const platform::PieceWriter& write) { write(file); }, temp);
      !staged) {
    return std::unexpected(io_error(temp, staged.error()));
  }
  std::string key_text = core::b64_encode(key.bytes());
  auto stored = platform::keyring_store(instance, fmt::format("Sarvo remembered sign-in ({})", instance),
                                        key_text);
  core::wipe(key_text);
  if (!stored) {
    platform::discard_staged_file(temp);
    return std::unexpected(keyring_error(stored.error()));
  }
  if (auto committed = platform::commit_staged_file(temp, path); !committed) {
    return std::unexpected(io_error(path, committed.error()));
  }
  return {};
}

std::expected<void, DeviceError> save_remembered_device(const RememberedDevice& device) {
  return save_remembered_device(core::data_dir(), device);
}

std::expected<std::optional<RememberedDevice>, DeviceError> load_remembered_device(
    const fs::path& data_folder) {
  const fs::path path = device_file_path(data_folder);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<RememberedDevice>{};
  auto file = platform::read_file(path, kMaxFileBytes);
  if (!file) return std::unexpected(io_error(path, file.error()));
  if (file->size() < 1 + core::kSealOverhead || static_cast<std::uint8_t>((*file)[0]) != kFormatVersion)
    return std::unexpected(plain_error(DeviceError::Kind::Format));

  const std::string instance = core::instance_id_for(data_folder);
  auto key_text = platform::keyring_load(instance);
  if (!key_text) return std::unexpected(keyring_error(key_text.error()));
  if (!*key_text) return std::unexpected(plain_error(DeviceError::Kind::NoKey));
  auto key = decode_key(std::move(**key_text));
  if (!key) return std::unexpected(key.error());

  auto plain = core::open(*key, bytes_of(std::string_view(*file).substr(1)), bytes_of(additional_data(instance)));
  if (!plain) return std::unexpected(plain_error(DeviceError::Kind::Sealed));
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto device = read_device(text);
  core::wipe(*plain);
  if (!device) return std::unexpected(device.error());
  return std::optional<RememberedDevice>(std::move(*device));
}

std::expected<std::optional<RememberedDevice>, DeviceError> load_remembered_device() {
  return load_remembered_device(core::data_dir());
}

void forget_remembered_device(const fs::path& data_folder) {
  std::error_code ec;
  fs::remove(data_folder / kFileName, ec);
  (void)platform::keyring_delete(core::instance_id_for(data_folder));
}

void forget_remembered_device() { forget_remembered_device(core::data_dir()); }

}  // namespace sarvo::syncd
