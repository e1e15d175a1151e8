#include "syncd/src/protocol.h"

#include <array>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sarvo::syncd {
namespace {

// ---------------------------------------------------------------- UTF-8

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not start one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

constexpr std::size_t kValid = std::string_view::npos;

ReadError read_error(ReadError::Kind kind, std::size_t offset = 0, std::string field = {},
                     std::string expected = {}) {
  ReadError e;
  e.kind = kind;
  e.offset = offset;
  e.field = std::move(field);
  e.expected = std::move(expected);
  return e;
}

std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return kValid;
}

// Unicode White_Space characters.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Removes trailing white space from valid UTF-8 text.
std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t len = text.size() - start;
    char32_t c = len == 1 ? lead : (lead & (0xFF >> (len + 1)));
    for (std::size_t k = start + 1; k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    }
    if (!is_unicode_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void open() { out_ += '{'; first_ = true; }
  void close() { out_ += '}'; first_ = false; }

  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  void string(std::string_view text) {
    out_ += '"';
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
        continue;
      }
      const char c = text[i];
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_.append(text.substr(i, len));
          }
      }
      i += len;
    }
    out_ += '"';
  }

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void number(std::uint64_t v) { out_ += fmt::format("{}", v); }

  void maybe_string(const std::optional<std::string>& v) { v ? string(*v) : null(); }
  void maybe_number(const std::optional<std::uint64_t>& v) { v ? number(*v) : null(); }

  void strings(const std::vector<std::string>& items) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      string(items[i]);
    }
    out_ += ']';
  }

  void mode(const std::optional<SyncMode>& m) { m ? string(core::sync::sync_mode_name(*m)) : null(); }

  void event(const ActivityEvent& e) {
    open();
    key("at"); number(e.at);
    key("kind"); string(core::activity_kind_name(e.kind));
    key("path"); string(e.path);
    key("detail"); maybe_string(e.detail);
    close();
  }

  void events(const std::vector<ActivityEvent>& items) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      event(items[i]);
    }
    out_ += ']';
  }

  void progress(const std::optional<ProgressInfo>& p) {
    if (!p) return null();
    open();
    key("verb"); string(p->verb);
    key("done"); number(p->done);
    key("total"); number(p->total);
    key("current"); maybe_string(p->current);
    key("current_bytes_done"); maybe_number(p->current_bytes_done);
    key("current_bytes_total"); maybe_number(p->current_bytes_total);
    key("active"); number(p->active);
    key("partial_permille"); number(p->partial_permille);
    key("since"); number(p->since);
    close();
  }

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
};

constexpr std::array<std::string_view, 14> kCommands = {
    "login", "logout", "mount", "check_folder", "list_folders", "unmount", "resolve_guard",
    "accept_deletions", "sync_now", "pause", "resume", "set_autostart", "status", "shutdown"};
constexpr std::array<std::string_view, 6> kResults = {"ok", "totp_required", "error",
                                                      "status", "folders", "folder_check"};
constexpr std::array<std::string_view, 6> kSyncStatuses = {"idle", "syncing", "paused",
                                                           "storage_full", "over_limit", "error"};
constexpr std::array<std::string_view, 3> kSyncModes = {"sync", "download_only", "backup_only"};
static_assert(kCommands.size() == std::variant_size_v<Request::Variant>);
static_assert(kResults.size() == std::variant_size_v<Response::Variant>);

template <std::size_t N>
std::string list_texts(const std::array<std::string_view, N>& texts) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

void write_status_fields(Writer& w, const DaemonStatus& s) {
  w.key("logged_in_as"); w.maybe_string(s.logged_in_as);
  w.key("remembered"); w.boolean(s.remembered);
  w.key("syncing_path"); w.maybe_string(s.syncing_path);
  w.key("mode"); w.mode(s.mode);
  w.key("note"); w.maybe_string(s.note);
  w.key("sync_status");
  s.sync_status ? w.string(sync_status_name(*s.sync_status)) : w.null();
  w.key("plan_name"); w.maybe_string(s.plan_name);
  w.key("quota_bytes"); w.maybe_number(s.quota_bytes);
  w.key("used_bytes"); w.maybe_number(s.used_bytes);
  w.key("excluded"); w.strings(s.excluded);
  w.key("paused"); w.boolean(s.paused);
  w.key("autostart"); w.boolean(s.autostart);
  w.key("last_check"); w.maybe_number(s.last_check);
  w.key("saved_path"); w.maybe_string(s.saved_path);
  w.key("saved_mode"); w.mode(s.saved_mode);
  w.key("saved_excluded"); w.strings(s.saved_excluded);
  w.key("recent"); w.events(s.recent);
  w.key("progress"); w.progress(s.progress);
  w.key("upload_new_only"); w.boolean(s.upload_new_only);
  w.key("saved_upload_new_only"); w.boolean(s.saved_upload_new_only);
  w.key("daemon_version"); w.string(s.daemon_version);
  w.key("problems"); w.events(s.problems);
  w.key("signed_out_reason"); w.maybe_string(s.signed_out_reason);
  w.key("guard_held"); w.boolean(s.guard_held);
}

// ---------------------------------------------------------------- JSON tree

// A parsed JSON value that keeps every member of an object, duplicates
// included, so that the readers can refuse a key given twice.
struct Json {
  enum class Type { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::string> keys;  // Object: member names, parallel to items
  std::vector<Json> items;        // Array elements or Object member values
};

Json of_type(Json::Type type) {
  Json j;
  j.type = type;
  return j;
}

// No message nests deeper than three levels; the bound keeps hostile input
// from building deep trees.
constexpr std::size_t kMaxDepth = 16;

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar(Json{}); }
  bool boolean(bool v) override {
    Json j;
    j.type = Json::Type::Bool;
    j.boolean = v;
    return scalar(std::move(j));
  }
  // The reader reports only numbers written with a minus sign this way.
  bool number_integer(number_integer_t) override { return scalar(of_type(Json::Type::Negative)); }
  bool number_unsigned(number_unsigned_t v) override {
    Json j;
    j.type = Json::Type::Unsigned;
    j.number = v;
    return scalar(std::move(j));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(of_type(Json::Type::Float));
  }
  bool string(string_t& v) override {
    Json j;
    j.type = Json::Type::String;
    j.text = std::move(v);
    return scalar(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::Type::Object); }
  bool key(string_t& k) override {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // The token and the reader's own text may quote the line: keep neither.
    const std::size_t offset = position > 0 ? position - 1 : 0;
    error_ = read_error(complete_ ? ReadError::Kind::Trailing : ReadError::Kind::Syntax, offset);
    return false;
  }

  std::optional<ReadError> error_;
  Json root_;

 private:
  bool scalar(Json value) {
    add(std::move(value));
    return true;
  }
  Json* add(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      complete_ = root_.type != Json::Type::Array && root_.type != Json::Type::Object;
      return &root_;
    }
    // Pointers to open containers stay valid: a container's own vector only
    // grows after its open child has been closed.
    Json* parent = stack_.back();
    parent->items.push_back(std::move(value));
    return &parent->items.back();
  }
  bool open(Json::Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = read_error(ReadError::Kind::TooDeep);
      return false;
    }
    Json j;
    j.type = type;
    Json* added = add(std::move(j));
    complete_ = false;
    stack_.push_back(added);
    return true;
  }
  bool close() {
    stack_.pop_back();
    complete_ = stack_.empty();
    return true;
  }

  std::vector<Json*> stack_;
  bool complete_ = false;
};

std::expected<Json, ReadError> parse_line(std::string_view line) {
  if (const std::size_t bad = first_invalid_utf8(line); bad != kValid) {
    return std::unexpected(read_error(ReadError::Kind::InvalidUtf8, bad));
  }
  const std::string_view text = trim_trailing_space(line);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(read_error(ReadError::Kind::Empty));
  }
  // The general reader skips a byte-order mark; a message never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(read_error(ReadError::Kind::Syntax, 0));
  }
  // The general reader takes a NUL byte for the end of its input, which would
  // let anything after it through; only the part before it is parsed, and a
  // NUL after a whole value counts as trailing bytes.
  const std::size_t nul = text.find('\0');
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.substr(0, nul), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    return std::unexpected(builder.error_.value_or(read_error(ReadError::Kind::Syntax)));
  }
  if (nul != std::string_view::npos) return std::unexpected(read_error(ReadError::Kind::Trailing, nul));
  return std::move(builder.root_);
}

// ---------------------------------------------------------------- typed reading

using Err = std::unexpected<ReadError>;

Err fail(ReadError::Kind kind, std::string field, std::string expected = {}) {
  return Err(read_error(kind, 0, std::move(field), std::move(expected)));
}

// One object being read; `where` prefixes key names in errors ("recent[2].").
class Fields {
 public:
  Fields(const Json& object, std::string where) : obj_(object), where_(std::move(where)) {}

  std::string name(std::string_view key) const { return where_ + std::string(key); }

  // The member's value, nullptr when absent; a key given twice is an error.
  std::expected<const Json*, ReadError> find(std::string_view key) const {
    const Json* found = nullptr;
    for (std::size_t i = 0; i < obj_.keys.size(); ++i) {
      if (obj_.keys[i] != key) continue;
      if (found) return fail(ReadError::Kind::DuplicateField, name(key));
      found = &obj_.items[i];
    }
    return found;
  }

  // Present and not null; absent is an error only when `required`.
  std::expected<const Json*, ReadError> value(std::string_view key, bool required,
                                              bool nullable = false) const {
    auto v = find(key);
    if (!v) return Err(v.error());
    if (!*v) {
      if (required) return fail(ReadError::Kind::MissingField, name(key));
      return nullptr;
    }
    if ((*v)->type == Json::Type::Null) {
      if (nullable) return nullptr;
      return fail(ReadError::Kind::NullValue, name(key));
    }
    return *v;
  }

  std::expected<std::string, ReadError> text(std::string_view key) const {
    auto v = value(key, true);
    if (!v) return Err(v.error());
    if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
    return (*v)->text;
  }

  std::expected<std::optional<std::string>, ReadError> optional_text(std::string_view key) const {
    auto v = value(key, false, true);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<std::string>{};
    if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
    return std::optional<std::string>((*v)->text);
  }

  // `fallback` is the default when absent; none makes the key required.
  std::expected<bool, ReadError> flag(std::string_view key, std::optional<bool> fallback) const {
    auto v = value(key, !fallback.has_value());
    if (!v) return Err(v.error());
    if (!*v) return *fallback;
    if ((*v)->type != Json::Type::Bool) return fail(ReadError::Kind::WrongType, name(key));
    return (*v)->boolean;
  }

  std::expected<std::uint64_t, ReadError> number_of(const Json& v, std::string_view key,
                                                    std::uint64_t max) const {
    switch (v.type) {
      case Json::Type::Unsigned:
        if (v.number > max) return fail(ReadError::Kind::OutOfRange, name(key));
        return v.number;
      case Json::Type::Negative:
      case Json::Type::Float:
        return fail(ReadError::Kind::OutOfRange, name(key));
      default:
        return fail(ReadError::Kind::WrongType, name(key));
    }
  }

  // Required when `fallback` is none; absent takes the fallback.
  template <typename T>
  std::expected<T, ReadError> number(std::string_view key, std::optional<T> fallback) const {
    auto v = value(key, !fallback.has_value());
    if (!v) return Err(v.error());
    if (!*v) return *fallback;
    auto n = number_of(**v, key, std::numeric_limits<T>::max());
    if (!n) return Err(n.error());
    return static_cast<T>(*n);
  }

  std::expected<std::optional<std::uint64_t>, ReadError> optional_number(std::string_view key) const {
    auto v = value(key, false, true);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<std::uint64_t>{};
    auto n = number_of(**v, key, std::numeric_limits<std::uint64_t>::max());
    if (!n) return Err(n.error());
    return std::optional<std::uint64_t>(*n);
  }

  // An array of strings; absent is empty unless `required`.
  std::expected<std::vector<std::string>, ReadError> texts(std::string_view key, bool required) const {
    auto v = value(key, required);
    if (!v) return Err(v.error());
    std::vector<std::string> out;
    if (!*v) return out;
    if ((*v)->type != Json::Type::Array) return fail(ReadError::Kind::WrongType, name(key));
    out.reserve((*v)->items.size());
    for (const Json& item : (*v)->items) {
      if (item.type == Json::Type::Null) return fail(ReadError::Kind::NullValue, name(key));
      if (item.type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
      out.push_back(item.text);
    }
    return out;
  }

  std::expected<std::optional<SyncMode>, ReadError> mode(std::string_view key, bool required) const {
    auto v = value(key, required, !required);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<SyncMode>{};
    if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
    auto m = core::sync::sync_mode_from_name((*v)->text);
    if (!m) return fail(ReadError::Kind::UnknownEnum, name(key), list_texts(kSyncModes));
    return m;
  }

  std::expected<std::optional<SyncStatus>, ReadError> status(std::string_view key) const {
    auto v = value(key, false, true);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<SyncStatus>{};
    if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
    auto s = sync_status_from_name((*v)->text);
    if (!s) return fail(ReadError::Kind::UnknownEnum, name(key), list_texts(kSyncStatuses));
    return s;
  }

  std::expected<std::vector<ActivityEvent>, ReadError> events(std::string_view key) const;
  std::expected<std::optional<ProgressInfo>, ReadError> progress(std::string_view key) const;

  // Index of the tag's text in `texts`.
  template <std::size_t N>
  std::expected<std::size_t, ReadError> tag(std::string_view key,
                                            const std::array<std::string_view, N>& texts) const {
    auto v = value(key, true);
    if (!v) return Err(v.error());
    if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, name(key));
    for (std::size_t i = 0; i < N; ++i) {
      if ((*v)->text == texts[i]) return i;
    }
    return fail(ReadError::Kind::UnknownVariant, name(key), list_texts(texts));
  }

 private:
  const Json& obj_;
  std::string where_;
};

// Collects the first error of a series of field reads.
#define SARVO_TRY(target, expr)             \
  do {                                      \
    auto sarvo_try_value = (expr);          \
    if (!sarvo_try_value) return Err(sarvo_try_value.error()); \
    target = std::move(*sarvo_try_value);   \
  } while (false)

std::expected<ActivityEvent, ReadError> read_event(const Json& j, const std::string& where) {
  if (j.type != Json::Type::Object) return fail(ReadError::Kind::NotObject, where);
  const Fields f(j, where + ".");
  ActivityEvent e;
  SARVO_TRY(e.at, f.number<std::uint64_t>("at", std::nullopt));
  auto kind = f.value("kind", true);
  if (!kind) return Err(kind.error());
  if ((*kind)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, f.name("kind"));
  e.kind = core::activity_kind_from_name((*kind)->text);
  SARVO_TRY(e.path, f.text("path"));
  SARVO_TRY(e.detail, f.optional_text("detail"));
  return e;
}

std::expected<std::vector<ActivityEvent>, ReadError> Fields::events(std::string_view key) const {
  auto v = value(key, false);
  if (!v) return Err(v.error());
  std::vector<ActivityEvent> out;
  if (!*v) return out;
  if ((*v)->type != Json::Type::Array) return fail(ReadError::Kind::WrongType, name(key));
  out.reserve((*v)->items.size());
  for (std::size_t i = 0; i < (*v)->items.size(); ++i) {
    auto e = read_event((*v)->items[i], fmt::format("{}[{}]", name(key), i));
    if (!e) return Err(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<std::optional<ProgressInfo>, ReadError> Fields::progress(std::string_view key) const {
  auto v = value(key, false, true);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<ProgressInfo>{};
  if ((*v)->type != Json::Type::Object) return fail(ReadError::Kind::NotObject, name(key));
  const Fields f(**v, name(key) + ".");
  ProgressInfo p;
  SARVO_TRY(p.verb, f.text("verb"));
  SARVO_TRY(p.done, f.number<std::uint32_t>("done", std::nullopt));
  SARVO_TRY(p.total, f.number<std::uint32_t>("total", std::nullopt));
  SARVO_TRY(p.current, f.optional_text("current"));
  SARVO_TRY(p.current_bytes_done, f.optional_number("current_bytes_done"));
  SARVO_TRY(p.current_bytes_total, f.optional_number("current_bytes_total"));
  SARVO_TRY(p.active, f.number<std::uint32_t>("active", 0u));
  SARVO_TRY(p.partial_permille, f.number<std::uint32_t>("partial_permille", 0u));
  SARVO_TRY(p.since, f.number<std::uint64_t>("since", 0u));
  return std::optional<ProgressInfo>(std::move(p));
}

std::expected<DaemonStatus, ReadError> read_status_fields(const Fields& f) {
  DaemonStatus s;
  SARVO_TRY(s.logged_in_as, f.optional_text("logged_in_as"));
  SARVO_TRY(s.remembered, f.flag("remembered", std::nullopt));
  SARVO_TRY(s.syncing_path, f.optional_text("syncing_path"));
  SARVO_TRY(s.mode, f.mode("mode", false));
  SARVO_TRY(s.note, f.optional_text("note"));
  SARVO_TRY(s.sync_status, f.status("sync_status"));
  SARVO_TRY(s.plan_name, f.optional_text("plan_name"));
  SARVO_TRY(s.quota_bytes, f.optional_number("quota_bytes"));
  SARVO_TRY(s.used_bytes, f.optional_number("used_bytes"));
  SARVO_TRY(s.excluded, f.texts("excluded", false));
  SARVO_TRY(s.paused, f.flag("paused", false));
  SARVO_TRY(s.autostart, f.flag("autostart", false));
  SARVO_TRY(s.last_check, f.optional_number("last_check"));
  SARVO_TRY(s.saved_path, f.optional_text("saved_path"));
  SARVO_TRY(s.saved_mode, f.mode("saved_mode", false));
  SARVO_TRY(s.saved_excluded, f.texts("saved_excluded", false));
  SARVO_TRY(s.recent, f.events("recent"));
  SARVO_TRY(s.progress, f.progress("progress"));
  SARVO_TRY(s.upload_new_only, f.flag("upload_new_only", false));
  SARVO_TRY(s.saved_upload_new_only, f.flag("saved_upload_new_only", false));
  {
    auto v = f.value("daemon_version", false);
    if (!v) return Err(v.error());
    if (*v) {
      if ((*v)->type != Json::Type::String) return fail(ReadError::Kind::WrongType, f.name("daemon_version"));
      s.daemon_version = (*v)->text;
    }
  }
  SARVO_TRY(s.problems, f.events("problems"));
  SARVO_TRY(s.signed_out_reason, f.optional_text("signed_out_reason"));
  SARVO_TRY(s.guard_held, f.flag("guard_held", false));
  return s;
}

std::expected<Request::Variant, ReadError> read_command(std::size_t index, const Fields& f) {
  using R = Request;
  switch (index) {
    case 0: {
      R::Login v;
      SARVO_TRY(v.server, f.text("server"));
      SARVO_TRY(v.email, f.text("email"));
      SARVO_TRY(v.password, f.text("password"));
      SARVO_TRY(v.code, f.optional_text("code"));
      SARVO_TRY(v.remember, f.flag("remember", std::nullopt));
      return v;
    }
    case 1: return R::Logout{};
    case 2: {
      R::Mount v;
      SARVO_TRY(v.local_path, f.text("local_path"));
      std::optional<SyncMode> m;
      SARVO_TRY(m, f.mode("mode", true));
      v.mode = *m;
      SARVO_TRY(v.excluded, f.texts("excluded", false));
      SARVO_TRY(v.upload_new_only, f.flag("upload_new_only", false));
      SARVO_TRY(v.confirmed, f.flag("confirmed", false));
      return v;
    }
    case 3: {
      R::CheckFolder v;
      SARVO_TRY(v.local_path, f.text("local_path"));
      std::optional<SyncMode> m;
      SARVO_TRY(m, f.mode("mode", true));
      v.mode = *m;
      return v;
    }
    case 4: {
      R::ListFolders v;
      SARVO_TRY(v.path, f.text("path"));
      return v;
    }
    case 5: return R::Unmount{};
    case 6: return R::ResolveGuard{};
    case 7: return R::AcceptDeletions{};
    case 8: return R::SyncNow{};
    case 9: return R::Pause{};
    case 10: return R::Resume{};
    case 11: {
      R::SetAutostart v;
      SARVO_TRY(v.enabled, f.flag("enabled", std::nullopt));
      return v;
    }
    case 12: return R::Status{};
    default: return R::Shutdown{};
  }
}

std::expected<Response::Variant, ReadError> read_result(std::size_t index, const Fields& f) {
  using R = Response;
  switch (index) {
    case 0: return R::Ok{};
    case 1: return R::TotpRequired{};
    case 2: {
      R::Error v;
      SARVO_TRY(v.message, f.text("message"));
      return v;
    }
    case 3: {
      R::Status v;
      SARVO_TRY(v.status, read_status_fields(f));
      return v;
    }
    case 4: {
      R::Folders v;
      SARVO_TRY(v.names, f.texts("names", true));
      return v;
    }
    default: {
      R::FolderCheck v;
      SARVO_TRY(v.problem, f.optional_text("problem"));
      SARVO_TRY(v.warnings, f.texts("warnings", false));
      return v;
    }
  }
}

#undef SARVO_TRY

}  // namespace

std::string_view sync_status_name(SyncStatus status) {
  const auto i = static_cast<std::size_t>(status);
  return i < kSyncStatuses.size() ? kSyncStatuses[i] : kSyncStatuses[0];
}

std::optional<SyncStatus> sync_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSyncStatuses.size(); ++i) {
    if (kSyncStatuses[i] == name) return static_cast<SyncStatus>(i);
  }
  return std::nullopt;
}

std::string_view command_name(const Request& request) { return kCommands[request.value.index()]; }

std::string ReadError::message() const {
  switch (kind) {
    case Kind::InvalidUtf8: return fmt::format("invalid UTF-8 at byte {}", offset);
    case Kind::Empty: return "empty line";
    case Kind::Syntax: return fmt::format("not valid JSON at byte {}", offset);
    case Kind::Trailing: return fmt::format("trailing characters at byte {}", offset);
    case Kind::TooDeep: return "nesting too deep";
    case Kind::NotObject:
      return field.empty() ? "expected a JSON object" : fmt::format("`{}` is not a JSON object", field);
    case Kind::MissingField: return fmt::format("missing field `{}`", field);
    case Kind::DuplicateField: return fmt::format("duplicate field `{}`", field);
    case Kind::UnknownVariant: return fmt::format("unknown `{}` text, expected one of {}", field, expected);
    case Kind::WrongType: return fmt::format("wrong type for `{}`", field);
    case Kind::NullValue: return fmt::format("null not allowed for `{}`", field);
    case Kind::OutOfRange: return fmt::format("`{}` is not an unsigned integer in range", field);
    case Kind::UnknownEnum: return fmt::format("unknown text for `{}`, expected one of {}", field, expected);
  }
  return "unreadable message";
}

std::string encode_request(const Request& request) {
  Writer w;
  w.open();
  w.key("cmd");
  w.string(command_name(request));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Request::Login>) {
          w.key("server"); w.string(v.server);
          w.key("email"); w.string(v.email);
          w.key("password"); w.string(v.password);
          w.key("code"); w.maybe_string(v.code);
          w.key("remember"); w.boolean(v.remember);
        } else if constexpr (std::is_same_v<T, Request::Mount>) {
          w.key("local_path"); w.string(v.local_path);
          w.key("mode"); w.string(core::sync::sync_mode_name(v.mode));
          w.key("excluded"); w.strings(v.excluded);
          w.key("upload_new_only"); w.boolean(v.upload_new_only);
          w.key("confirmed"); w.boolean(v.confirmed);
        } else if constexpr (std::is_same_v<T, Request::CheckFolder>) {
          w.key("local_path"); w.string(v.local_path);
          w.key("mode"); w.string(core::sync::sync_mode_name(v.mode));
        } else if constexpr (std::is_same_v<T, Request::ListFolders>) {
          w.key("path"); w.string(v.path);
        } else if constexpr (std::is_same_v<T, Request::SetAutostart>) {
          w.key("enabled"); w.boolean(v.enabled);
        }
      },
      request.value);
  w.close();
  return w.take();
}

std::string encode_response(const Response& response) {
  Writer w;
  w.open();
  w.key("result");
  w.string(kResults[response.value.index()]);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Response::Error>) {
          w.key("message"); w.string(v.message);
        } else if constexpr (std::is_same_v<T, Response::Status>) {
          write_status_fields(w, v.status);
        } else if constexpr (std::is_same_v<T, Response::Folders>) {
          w.key("names"); w.strings(v.names);
        } else if constexpr (std::is_same_v<T, Response::FolderCheck>) {
          w.key("problem"); w.maybe_string(v.problem);
          w.key("warnings"); w.strings(v.warnings);
        }
      },
      response.value);
  w.close();
  return w.take();
}

std::expected<Request, ReadError> read_request(std::string_view line) {
  auto json = parse_line(line);
  if (!json) return Err(json.error());
  if (json->type != Json::Type::Object) return fail(ReadError::Kind::NotObject, {});
  const Fields f(*json, {});
  auto index = f.tag("cmd", kCommands);
  if (!index) return Err(index.error());
  auto value = read_command(*index, f);
  if (!value) return Err(value.error());
  return Request{std::move(*value)};
}

std::expected<Response, ReadError> read_response(std::string_view line) {
  auto json = parse_line(line);
  if (!json) return Err(json.error());
  if (json->type != Json::Type::Object) return fail(ReadError::Kind::NotObject, {});
  const Fields f(*json, {});
  auto index = f.tag("result", kResults);
  if (!index) return Err(index.error());
  auto value = read_result(*index, f);
  if (!value) return Err(value.error());
  std::expected<Response, ReadError> out(std::in_place);
  out->value = std::move(*value);
  return out;
}

std::string pipe_name_for(const std::optional<std::string>& override_name, std::string_view instance_id) {
  if (override_name && !override_name->empty()) return *override_name;
  return fmt::format("{}-{}", kLegacyPipeName, instance_id);
}

}  // namespace sarvo::syncd
