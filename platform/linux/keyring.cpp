#include "platform/keyring.h"

#include <cstring>
#include <memory>

#include <libsecret/secret.h>

#include "platform/linux/session_bus.h"

namespace sarvo::platform {
namespace {

const SecretSchema& device_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.sarvo.DeviceKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"instance", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

KeyringError error_of(KeyringError::Kind kind, GError* error) {
  KeyringError e{kind, error != nullptr && error->message != nullptr ? error->message : ""};
  if (error != nullptr) g_error_free(error);
  return e;
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

struct AttributesFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesFree>;

Attributes attributes_for(const std::string& instance_id) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("instance"), g_strdup(instance_id.c_str()));
  return Attributes(table);
}

// The service with the default collection unlocked; a locked one is never
// unlocked here, since that would put a prompt in front of the user.
std::expected<GPtr<SecretService>, KeyringError> open_service() {
  // Taken first so that libsecret shares a connection whose loss does not end the process.
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_ref(&error);
  if (bus == nullptr) return std::unexpected(error_of(KeyringError::Kind::Unavailable, error));
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) return std::unexpected(error_of(KeyringError::Kind::Unavailable, error));
  GPtr<SecretService> owned(service);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection == nullptr) {
    if (error != nullptr) return std::unexpected(error_of(KeyringError::Kind::Failed, error));
    return std::unexpected(KeyringError{KeyringError::Kind::Unavailable, "it has no default collection"});
  }
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  if (locked) return std::unexpected(KeyringError{KeyringError::Kind::Locked, {}});
  return owned;
}

}  // namespace

std::string KeyringError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return text.empty() ? "the keyring is not available" : "the keyring is not available (" + text + ")";
    case Kind::Locked: return "the keyring is locked";
    case Kind::Failed: return "the keyring failed: " + text;
  }
  return "the keyring failed";
}

std::vector<std::string> KeyringError::causes() const { return {}; }

std::expected<std::optional<std::string>, KeyringError> keyring_load(std::string_view instance_id) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  const auto attributes = attributes_for(std::string(instance_id));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service->get(), &device_schema(), attributes.get(),
                                            SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
  if (error != nullptr) return std::unexpected(error_of(KeyringError::Kind::Failed, error));
  std::expected<std::optional<std::string>, KeyringError> result{std::nullopt};
  if (items != nullptr) {
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item) != FALSE) {
      result = std::unexpected(KeyringError{KeyringError::Kind::Locked, {}});
    } else if (SecretValue* value = secret_item_get_secret(item); value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      result = std::optional<std::string>(std::string(bytes, length));
      secret_value_unref(value);
    } else {
      result = std::unexpected(KeyringError{KeyringError::Kind::Failed, "the item's secret was not loaded"});
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

std::expected<void, KeyringError> keyring_store(std::string_view instance_id, std::string_view label,
                                                std::string_view secret) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  const auto attributes = attributes_for(std::string(instance_id));
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const std::string label_text(label);
  const gboolean stored = secret_service_store_sync(service->get(), &device_schema(), attributes.get(),
                                                    SECRET_COLLECTION_DEFAULT, label_text.c_str(), value,
                                                    nullptr, &error);
  secret_value_unref(value);
  if (stored == FALSE) return std::unexpected(error_of(KeyringError::Kind::Failed, error));
  return {};
}

std::expected<void, KeyringError> keyring_delete(std::string_view instance_id) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  const auto attributes = attributes_for(std::string(instance_id));
  GError* error = nullptr;
  // FALSE without an error only means that nothing matched.
  secret_service_clear_sync(service->get(), &device_schema(), attributes.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(error_of(KeyringError::Kind::Failed, error));
  return {};
}

}  // namespace sarvo::platform
