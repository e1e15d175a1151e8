/*
 * Derives two keys from an account's password, logs in with one and uses the other to open the
 * master key that the server returns wrapped. Sign-in is a chain of fetching parameters, deriving
 * keys, logging in and unwrapping, and the first failing step ends it with a SessionError. The
 * master key then opens node metadata and file keys and seals the names of new folders. Threads
 * share a session: its const members need no lock, while the thumbnailer and the progress object
 * can be replaced and have a shared mutex each.
 */
#include "core/src/session.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/invariant.h"
#include "core/src/overloaded.h"
#include "core/src/text.h"

namespace sarvo::core {

// The kind is the variant's index, so Kind and Payload's alternatives must keep the same order: a
// payload holding BadTotp has index 3, and the fourth enumerator is Kind::BadTotp. A case added to
// one needs its partner at the same place in the other.
SessionError::SessionError(Payload payload)
    : kind(static_cast<Kind>(payload.index())), payload_(std::move(payload)) {}

SessionError SessionError::from_api(ApiError error) { return SessionError(std::move(error)); }
SessionError SessionError::from_crypto(CryptoError error) { return SessionError(std::move(error)); }
SessionError SessionError::totp_required() { return SessionError(TotpRequired{}); }
SessionError SessionError::bad_totp() { return SessionError(BadTotp{}); }
SessionError SessionError::unsupported_kdf(std::string kdf) { return SessionError(UnsupportedKdf{std::move(kdf)}); }
SessionError SessionError::cancelled() { return SessionError(Cancelled{}); }

SessionError SessionError::io(std::string text, std::error_code code) {
  return SessionError(IoError{code, std::move(text)});
}

SessionError SessionError::io(std::error_code code, std::string_view context) {
  return SessionError(IoError::from_code(code, context));
}

// The view points into this error's own string, so it must not outlive the error.
std::string_view SessionError::unsupported_kdf_name() const {
  const auto* unsupported = std::get_if<UnsupportedKdf>(&payload_);
  return unsupported != nullptr ? std::string_view(unsupported->kdf) : std::string_view();
}

// Overloaded has no catch-all, so a new alternative of Payload needs a lambda here.
std::string SessionError::message() const {
  return std::visit(Overloaded{
                        [](const ApiError& e) { return e.message(); },
                        [](const CryptoError& e) { return e.message(); },
                        [](const TotpRequired&) { return std::string("a 2FA code is required"); },
                        [](const BadTotp&) { return std::string("that code was not accepted"); },
                        [](const UnsupportedKdf& e) { return fmt::format("unsupported kdf: {}", e.kdf); },
                        [](const IoError& e) { return fmt::format("io error: {}", e.message()); },
                        [](const Cancelled&) { return std::string("stopped before it finished"); },
                    },
                    payload_);
}

std::vector<std::string> SessionError::causes() const {
  if (const CryptoError* e = crypto()) return e->causes();
  // The bare text, without the "io error: " that message() puts in front.
  if (const IoError* e = io_error()) return {e->message()};
  return {};
}

UserSession::UserSession(ApiClient client_, std::string email_, SecretKey master_key_)
    : client(std::move(client_)), email(std::move(email_)), master_key(std::move(master_key_)) {}

// Returns a copy, so the caller runs the thumbnailer after the lock is gone and a slow one does
// not hold up set_thumbnailer.
Thumbnailer UserSession::thumbnailer() const {
  std::shared_lock lock(thumbnailer_mu_);
  return thumbnailer_;
}

// The returned pointer keeps its object alive even if set_progress installs another one meanwhile.
std::shared_ptr<SyncProgress> UserSession::progress() const {
  std::shared_lock lock(progress_mu_);
  return progress_;
}

void set_thumbnailer(UserSession& session, Thumbnailer thumbnailer) {
  std::unique_lock lock(session.thumbnailer_mu_);
  session.thumbnailer_ = std::move(thumbnailer);
}

void set_progress(UserSession& session, std::shared_ptr<SyncProgress> progress) {
  // The old object (if this was its last owner) dies after the lock is released.
  std::unique_lock lock(session.progress_mu_);
  // After the swap the parameter owns the old object, and parameters are destroyed after the
  // function's local variables, the lock among them.
  session.progress_.swap(progress);
}

// report_bytes runs under the shared lock: several threads may be in it at once, and set_progress
// waits until they are out. It must therefore not call set_progress on the same session, which
// would wait for itself.
void report_transfer_bytes(const UserSession& session, std::uint64_t done, std::uint64_t total) {
  std::shared_lock lock(session.progress_mu_);
  if (session.progress_) session.progress_->report_bytes(done, total);
}

namespace {

// An exact 32-byte key out of an opened plaintext; the plaintext is wiped either way.
std::expected<SecretKey, CryptoError> key_from_plaintext(Bytes& plain) {
  if (plain.size() != kKeySize) {
    // Read before the wipe, so the error gives the real length whatever wipe does to the buffer's
    // size.
    const auto length = plain.size();
    wipe(plain);
    return std::unexpected(CryptoError::invalid_key_length(length));
  }
  // The span claims kKeySize bytes without asking the buffer, so the size test has to come first,
  // and the key has to take its bytes before the wipe.
  SecretKey key(std::span<const std::uint8_t, kKeySize>(plain.data(), kKeySize));
  wipe(plain);
  return key;
}

// is_number_integer is true for unsigned values too, so the first test singles out the signed
// ones. A parsed -5 is signed and a parsed 5 unsigned; 9223372036854775808 is one above the int64
// maximum and gives nullopt, as do 1.5 and "5".
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Never fails: -3, 12.5 and "12" all give 0, while the unsigned branch keeps the full 64-bit
// range.
std::uint64_t as_size(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  return 0;
}

// The kind of a JSON reader's fault, without the text it last read.
std::string fault_kind(const nlohmann::json::parse_error& e) {
  // The library's text reads like "... syntax error while parsing value - invalid literal; last
  // read: 'x'". What stands between " - " and the next "; " is kept, here "invalid literal".
  // Without a "; " the find gives npos and substr keeps the rest.
  std::string_view what = e.what();
  const auto dash = what.find(" - ");
  if (dash == std::string_view::npos) return "syntax error";
  what.remove_prefix(dash + 3);
  what = what.substr(0, what.find("; "));
  // The lexer names the control character it met; the kind is enough.
  constexpr std::string_view kControl = "invalid string: control character";
  if (what.starts_with(kControl)) what = kControl;
  return std::string(what);
}

// A value that is no object, such as [1], gives the defaults and no error. A missing mtime becomes
// 0, which adoptable_by_metadata refuses, whereas a missing taken stays apart from a real 0.
NodeMeta read_meta(const nlohmann::json& value) {
  NodeMeta meta;
  if (!value.is_object()) return meta;
  if (auto it = value.find("name"); it != value.end() && it->is_string())
    meta.name = it->get<std::string>();
  if (auto it = value.find("mime"); it != value.end() && it->is_string())
    meta.mime = it->get<std::string>();
  if (auto it = value.find("size"); it != value.end()) meta.size = as_size(*it);
  if (auto it = value.find("mtime"); it != value.end()) meta.mtime = as_i64(*it).value_or(0);
  if (auto it = value.find("taken"); it != value.end()) meta.taken = as_i64(*it);
  return meta;
}

// POST /api/v1/auth/login. The body is written with a stand-in of the auth
// key's length, which the key's base64 text then overwrites in place: no
// growing buffer leaves a copy of it behind, and the two copies there are
// (its text and the body sent) are wiped once the answer is in.
std::expected<nlohmann::json, ApiError> send_login(const ApiClient& anonymous, const SecretKey& auth_key,
                                                   std::optional<std::string_view> code, std::string_view device,
                                                   const std::string& address) {
  std::string key_text = b64_encode(auth_key.bytes());
  nlohmann::json body = nlohmann::json::object();
  // The filler must have the key text's length and consist of characters that JSON does not
  // escape, so that it takes up exactly the place the key text needs. Base64 needs no escaping
  // either, so the body is still valid JSON after the overwrite.
  body["auth_key"] = std::string(key_text.size(), 'A');
  if (code) body["code"] = std::string(*code);
  body["device"] = std::string(device);
  body["email"] = address;
  HttpRequest request;
  request.method = "POST";
  request.url = api_url(anonymous, "/api/v1/auth/login");
  request.content_type = "application/json";
  request.body = json_compact(body);
  // "auth_key" is the first member in byte order of the names.
  constexpr std::string_view kHead = R"({"auth_key":")";
  // nlohmann's object sorts its members, and "auth_key" comes before "code", "device" and "email".
  // The key text thus starts at offset 13, the length of kHead. A new member sorting earlier, such
  // as "account", would fail this check; the size test keeps the copy inside the body.
  if (!request.body->starts_with(kHead) || request.body->size() < kHead.size() + key_text.size())
    fail_invariant("internal error: the sign-in body does not begin with its auth_key");
  std::copy(key_text.begin(), key_text.end(), request.body->begin() + kHead.size());
  wipe(key_text);
  auto response = send_request(anonymous, request);
  // Done before the response is examined, so a failed request clears the body too.
  wipe(*request.body);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_answer(*response);
}

}  // namespace

std::expected<std::shared_ptr<UserSession>, SessionError> sign_in(
    std::string_view server, std::string_view email, std::string_view password,
    std::string_view device, std::optional<std::string_view> code) {
  const ApiClient anonymous = new_api_client(std::string(server));
  // Both requests and the session use this one form, so the parameters and the login belong to the
  // same account.
  const std::string address = to_lower_full(trim_unicode_ws(email));

  auto params_answer = get_json(anonymous, "/api/v1/auth/params", {{"email", address}});
  if (!params_answer) return std::unexpected(SessionError::from_api(std::move(params_answer.error())));
  auto params = read_auth_params(*params_answer);
  if (!params) return std::unexpected(SessionError::from_api(std::move(params.error())));

  // The salt is checked before the kdf name, so a bad salt is reported whatever the name.
  auto salt = b64_decode(params->salt);
  if (!salt) return std::unexpected(SessionError::from_crypto(std::move(salt.error())));
  if (!is_known_kdf(params->kdf))
    return std::unexpected(SessionError::unsupported_kdf(params->kdf));

  // From here every key is a SecretKey, wiped on every return path.
  auto password_key = derive_password_key(params->kdf, *salt, params->iters, password);
  if (!password_key) return std::unexpected(SessionError::from_crypto(std::move(password_key.error())));
  // Only auth_key goes to the server; kek stays here to open wrapped_master. The two labels must
  // differ, because with equal ones the server would be sent the kek itself.
  const SecretKey auth_key = hkdf32(*password_key, kInfoAuth);
  const SecretKey kek = hkdf32(*password_key, kInfoKek);
  // Both keys are derived by now, so the password key is gone before the login request waits on
  // the network.
  password_key->wipe();

  auto login_answer = send_login(anonymous, auth_key, code, device, address);
  if (!login_answer) {
    // These two replies get kinds of their own, so a caller can tell a missing code from a wrong
    // one. Nothing is kept from this attempt: calling again with a code repeats the parameters
    // request and the key derivation.
    if (const ApiError::Server* reply = login_answer.error().reply()) {
      if (reply->code == "totp_required") return std::unexpected(SessionError::totp_required());
      if (reply->code == "bad_totp") return std::unexpected(SessionError::bad_totp());
    }
    return std::unexpected(SessionError::from_api(std::move(login_answer.error())));
  }
  auto login = read_login_result(*login_answer);
  if (!login) return std::unexpected(SessionError::from_api(std::move(login.error())));

  auto plain = open_b64(kek, login->wrapped_master);
  if (!plain) return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
  auto master_key = key_from_plaintext(*plain);
  if (!master_key) return std::unexpected(SessionError::from_crypto(std::move(master_key.error())));

  // The signed-in client shares the anonymous one's pooled connections.
  return std::make_shared<UserSession>(with_token(anonymous, std::move(login->token)), address,
                                       std::move(*master_key));
}

std::expected<NodeMeta, SessionError> node_metadata(const UserSession& session,
                                                    std::string_view meta) {
  auto plain = open_b64(session.master_key, meta);
  if (!plain) return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
  auto value = read_opened_meta(*plain);
  // The JSON value owns its strings, so the opened bytes can go before the result is looked at, on
  // failure too.
  wipe(*plain);
  if (!value) return std::unexpected(SessionError::from_crypto(std::move(value.error())));
  return read_meta(*value);
}

std::expected<nlohmann::json, CryptoError> read_opened_meta(std::span<const std::uint8_t> plain, bool strict) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(plain.begin(), plain.end());
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(CryptoError::bad_meta(fmt::format("{} at byte {}", fault_kind(e), e.byte)));
  } catch (const nlohmann::json::exception&) {
    // A number too large for a double, such as 1e999, is thrown as out_of_range and not as
    // parse_error. Its text quotes the number, so a fixed text is given instead.
    return std::unexpected(CryptoError::bad_meta("unreadable JSON"));
  }
  if (strict) {
    // Well-formed by now, so only a repeated member or too deep a nesting is left.
    const auto checked =
        parse_json_strict(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    // The checker's text is only sorted by how it begins and not passed on. If its "duplicate
    // field" were reworded, a repeated member would be reported as nested too deeply.
    if (!checked)
      return std::unexpected(CryptoError::bad_meta(checked.error().starts_with("duplicate field")
                                                       ? "a member given twice"
                                                       : "nested too deeply"));
  }
  return value;
}

// Metadata that opens but has no string "name" gives an empty name, not an error.
std::expected<std::string, SessionError> node_name(const UserSession& session,
                                                  std::string_view meta) {
  auto read = node_metadata(session, meta);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->name);
}

// The key is stored wrapped under the master key, and key_from_plaintext refuses any length but
// kKeySize and wipes the opened bytes.
std::expected<SecretKey, SessionError> file_key(const UserSession& session, const Node& node) {
  if (!node.wrapped_key)
    return std::unexpected(
        SessionError::from_crypto(CryptoError::bad_meta("file node has no wrapped_key")));
  auto plain = open_b64(session.master_key, *node.wrapped_key);
  if (!plain) return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
  auto key = key_from_plaintext(*plain);
  if (!key) return std::unexpected(SessionError::from_crypto(std::move(key.error())));
  return std::move(*key);
}

std::expected<Node, SessionError> create_folder(const UserSession& session,
                                                const std::optional<std::string>& parent_id,
                                                std::string_view name) {
  // The inner braces make a name and value pair, which nlohmann reads as an object:
  // {"name":"Photos"}. It is sealed under the master key, the one node_metadata opens it with.
  const std::string meta =
      seal_b64(session.master_key, json_compact(nlohmann::json{{"name", std::string(name)}}));
  nlohmann::json body = nlohmann::json::object();
  body["meta"] = meta;
  // The top folder is sent as an explicit null; the member is not left out.
  body["parent_id"] = parent_id ? nlohmann::json(*parent_id) : nlohmann::json(nullptr);
  auto answer = post_json(session.client, "/api/v1/nodes/folder", body);
  if (!answer) return std::unexpected(SessionError::from_api(std::move(answer.error())));
  auto node = node_from_answer(*answer);
  if (!node) return std::unexpected(SessionError::from_api(std::move(node.error())));
  return std::move(*node);
}

}  // namespace sarvo::core
