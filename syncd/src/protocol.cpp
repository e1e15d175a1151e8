/*
 * Turns requests and responses into one-line JSON objects and back. Encoding writes the tag ("cmd"
 * or "result") and then the fields of the active variant alternative; decoding parses the line
 * strictly, finds the tag's position in a name table and reads the fields that belong to it. That
 * position ties everything together: it is the variant's index, the place in the table and the
 * case number in the reading switch, so the three must keep the same order. Decoding stops at the
 * first error, which names a kind and a byte offset or field but never quotes the received text.
 */
#include "syncd/src/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/json_strict.h"
#include "core/src/text.h"

namespace sarvo::syncd {
namespace {

ReadError read_error(ReadError::Kind kind, std::size_t offset = 0, std::string field = {},
                     std::string expected = {}) {
  ReadError e;
  e.kind = kind;
  e.offset = offset;
  e.field = std::move(field);
  e.expected = std::move(expected);
  return e;
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  Writer() { out_.reserve(128); }

  // `first_` says whether the next key needs a comma before it. Opening an object sets it; closing
  // clears it, because the closed object was itself a member of the outer one. Without that, a key
  // after an empty nested object would lose its comma.
  void open() { out_ += '{'; first_ = true; }
  void close() { out_ += '}'; first_ = false; }

  // The name is written without escaping, so it must hold no quote, backslash or control
  // character; the callers pass literals.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  // Writes a JSON string that is valid UTF-8 whatever the input. Valid runs go through escaped();
  // one offending byte at a time becomes U+FFFD. For the bytes 61 FF 62, the first round writes
  // "a" and the replacement and drops two bytes, and the second writes "b". A file name that is
  // not UTF-8 therefore arrives changed, but the line stays readable for the other side, which
  // rejects invalid UTF-8.
  void string(std::string_view text) {
    out_ += '"';
    while (!text.empty()) {
      // With no bad byte the search gives npos, which min() turns into the text's length, so the
      // whole rest is one run.
      const std::size_t bad = std::min(core::first_invalid_utf8(text), text.size());
      escaped(text.substr(0, bad));
      if (bad == text.size()) break;
      out_ += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      text.remove_prefix(bad + 1);
    }
    out_ += '"';
  }

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  // Plain decimal digits without sign, fraction or exponent, the only form number_of accepts.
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
    // An absent progress is written as null rather than left out, so the key is present in each
    // status.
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

  // Moves the text out, so the writer is finished after this call.
  std::string take() { return std::move(out_); }

 private:
  // A run of valid UTF-8, with JSON's escapes for the quote, the backslash and
  // control characters.
  void escaped(std::string_view text) {
    for (const char c : text) {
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
            out_ += c;
          }
      }
    }
  }

  std::string out_;
  bool first_ = true;
};

// Indexed by the request variant's index, so the order must be that of its alternatives and of the
// cases in read_command. For example "login" is 0 here, Login is alternative 0 and case 0 reads
// its fields.
constexpr std::array<std::string_view, 14> kCommands = {
    "login", "logout", "mount", "check_folder", "list_folders", "unmount", "resolve_guard",
    "accept_deletions", "sync_now", "pause", "resume", "set_autostart", "status", "shutdown"};
// The same rule for responses: the order is that of the response variant and of the cases in
// read_result.
constexpr std::array<std::string_view, 6> kResults = {"ok", "totp_required", "error",
                                                      "status", "folders", "folder_check"};
// Position equals the numeric value of SyncStatus, since both name conversions cast between the
// two. A new status has to be placed here at the same position as in the enum.
constexpr std::array<std::string_view, 6> kSyncStatuses = {"idle", "syncing", "paused",
                                                           "storage_full", "over_limit", "error"};
// Used only to list the accepted texts in an error; the conversion itself is done by core::sync. A
// new mode must be added here by hand or the message will omit it.
constexpr std::array<std::string_view, 3> kSyncModes = {"sync", "download_only", "backup_only"};
// These asserts compare counts only. Swapping two names would still compile and send one command
// under another's name.
static_assert(kCommands.size() == std::variant_size_v<Request::Variant>);
static_assert(kResults.size() == std::variant_size_v<Response::Variant>);

template <std::size_t N>
std::string list_texts(const std::array<std::string_view, N>& texts) {
  // For the sync modes this gives "`sync`, `download_only`, `backup_only`".
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

// Writes into the object that is already open, so the status fields stand beside "result" and not
// in an object of their own. Each key must match the one in read_status_fields. Absent optional
// values are written as null.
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

// ---------------------------------------------------------------- line reading

using nlohmann::json;

// No message nests deeper than three levels; the bound keeps hostile input
// from building deep trees.
constexpr std::size_t kMaxDepth = 16;

// Checks and parses one line, from the cheapest and most basic test to the full parse. Only the
// end of the line is trimmed, so the offsets in errors still count from the start of the line as
// received.
std::expected<core::JsonNotingDuplicates, ReadError> parse_line(std::string_view line) {
  if (const std::size_t bad = core::first_invalid_utf8(line); bad != std::string_view::npos) {
    return std::unexpected(read_error(ReadError::Kind::InvalidUtf8, bad));
  }
  const std::string_view text = core::trim_trailing_unicode_ws(line);
  // A line of white space gets its own kind instead of a syntax error, so a client that sent
  // nothing can be told from one that sent bad JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(read_error(ReadError::Kind::Empty));
  }
  // The general reader skips a byte-order mark; a message never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(read_error(ReadError::Kind::Syntax, 0));
  }
  // The general reader takes a NUL byte for the end of the text, which would
  // let anything after one through: the value must end before it.
  const std::size_t nul = text.find('\0');
  auto parsed = core::parse_json_noting_duplicates(text.substr(0, nul), kMaxDepth);
  if (!parsed) {
    // The reader's own text may quote the line: only its kind and offset are kept.
    const core::JsonReadError& e = parsed.error();
    if (e.kind == core::JsonReadError::Kind::TooDeep) return std::unexpected(read_error(ReadError::Kind::TooDeep));
    // Bytes after a complete value are reported as Trailing, a broken value as Syntax; both keep
    // the parser's offset.
    return std::unexpected(
        read_error(e.after_value ? ReadError::Kind::Trailing : ReadError::Kind::Syntax, e.offset));
  }
  // Checked only after the parse succeeded, so a NUL in the middle of a value shows up as the
  // parser's error for the cut text.
  if (nul != std::string_view::npos) return std::unexpected(read_error(ReadError::Kind::Trailing, nul));
  return std::move(*parsed);
}

// ---------------------------------------------------------------- typed reading

using Err = std::unexpected<ReadError>;

// For errors that concern a field: the offset stays 0, and message() does not print it for these
// kinds.
Err fail(ReadError::Kind kind, std::string field, std::string expected = {}) {
  return Err(read_error(kind, 0, std::move(field), std::move(expected)));
}

// The text of a JSON string, without a copy.
const std::string& text_of(const json& string) { return *string.get_ptr<const json::string_t*>(); }

// One object being read; `where` prefixes key names in errors ("recent[2].").
class Fields {
 public:
  // Keeps references to the message and the object, so both must outlive the reader and any nested
  // reader made from it. The values it returns are copies, except for the json pointers from
  // find() and value().
  Fields(const core::JsonNotingDuplicates& message, const json& object, std::string where)
      : message_(message), obj_(object), where_(std::move(where)) {}

  // The same message's object `object`, whose keys are prefixed with `where`.
  Fields nested(const json& object, std::string where) const { return Fields(message_, object, std::move(where)); }

  std::string name(std::string_view key) const { return where_ + std::string(key); }

  // The member's value, nullptr when absent; a key given twice is an error.
  std::expected<const json*, ReadError> find(std::string_view key) const {
    // A parsed object holds one value per key, so a repeated key can only be recognised from what
    // the parser noted. The test runs for keys that are looked up; keys nobody asks for are
    // ignored, which lets a message carry extra fields.
    if (message_.given_twice(obj_, key)) return fail(ReadError::Kind::DuplicateField, name(key));
    const auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  // Present and not null; absent is an error only when `required`.
  std::expected<const json*, ReadError> value(std::string_view key, bool required,
                                              bool nullable = false) const {
    // There are three outcomes: an error, nullptr for "no value", or a pointer to a value that is
    // not null. With `required` set and `nullable` not set, nullptr cannot occur, which is why
    // text() and tag() dereference the result without a test.
    auto v = find(key);
    if (!v) return Err(v.error());
    if (!*v) {
      if (required) return fail(ReadError::Kind::MissingField, name(key));
      return nullptr;
    }
    // Null is not the same as absent. A field with a default may be left out, but sending null for
    // it is an error unless the caller allows null.
    if ((*v)->is_null()) {
      if (nullable) return nullptr;
      return fail(ReadError::Kind::NullValue, name(key));
    }
    return *v;
  }

  std::expected<std::string, ReadError> text(std::string_view key) const {
    auto v = value(key, true);
    if (!v) return Err(v.error());
    if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, name(key));
    return text_of(**v);
  }

  std::expected<std::optional<std::string>, ReadError> optional_text(std::string_view key) const {
    // Optional texts accept both forms, a missing key and null, and give an empty optional for
    // either. An empty string stays a value.
    auto v = value(key, false, true);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<std::string>{};
    if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, name(key));
    return std::optional<std::string>(text_of(**v));
  }

  // `fallback` is the default when absent; none makes the key required.
  std::expected<bool, ReadError> flag(std::string_view key, std::optional<bool> fallback) const {
    // The fallback decides whether the key is required. `"paused":null` is still an error,
    // although leaving "paused" out gives false.
    auto v = value(key, !fallback.has_value());
    if (!v) return Err(v.error());
    if (!*v) return *fallback;
    if (!(*v)->is_boolean()) return fail(ReadError::Kind::WrongType, name(key));
    return (*v)->get<bool>();
  }

  std::expected<std::uint64_t, ReadError> number_of(const json& v, std::string_view key,
                                                    std::uint64_t max) const {
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      // `max` is the limit of the target type. For a 32-bit field 4294967295 passes and 4294967296
      // is OutOfRange, instead of wrapping to 0.
      if (n > max) return fail(ReadError::Kind::OutOfRange, name(key));
      return n;
    }
    // A minus sign (even on zero), a fraction or an exponent.
    if (v.is_number()) return fail(ReadError::Kind::OutOfRange, name(key));
    return fail(ReadError::Kind::WrongType, name(key));
  }

  // Required when `fallback` is none; absent takes the fallback.
  template <typename T>
  std::expected<T, ReadError> number(std::string_view key, std::optional<T> fallback) const {
    auto v = value(key, !fallback.has_value());
    if (!v) return Err(v.error());
    if (!*v) return *fallback;
    auto n = number_of(**v, key, std::numeric_limits<T>::max());
    if (!n) return Err(n.error());
    // Nothing is lost in this cast, because number_of has already checked the value against T's
    // maximum.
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
    if (!(*v)->is_array()) return fail(ReadError::Kind::WrongType, name(key));
    out.reserve((*v)->size());
    for (const json& item : **v) {
      // A bad element fails the whole list and is reported under the list's key, without its
      // index.
      if (item.is_null()) return fail(ReadError::Kind::NullValue, name(key));
      if (!item.is_string()) return fail(ReadError::Kind::WrongType, name(key));
      out.push_back(text_of(item));
    }
    return out;
  }

  std::expected<std::optional<SyncMode>, ReadError> mode(std::string_view key, bool required) const {
    // One argument drives two rules: a required mode may be neither absent nor null, an optional
    // one may be both.
    auto v = value(key, required, !required);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<SyncMode>{};
    if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, name(key));
    auto m = core::sync::sync_mode_from_name(text_of(**v));
    // An unknown mode is an error rather than a default, so a folder is never handled in a mode
    // the sender did not choose.
    if (!m) return fail(ReadError::Kind::UnknownEnum, name(key), list_texts(kSyncModes));
    return m;
  }

  std::expected<SyncMode, ReadError> required_mode(std::string_view key) const {
    auto m = mode(key, true);
    if (!m) return Err(m.error());
    // The inner optional holds a value here: mode() with `required` set gives either an error or a
    // mode.
    return **m;
  }

  std::expected<std::optional<SyncStatus>, ReadError> status(std::string_view key) const {
    auto v = value(key, false, true);
    if (!v) return Err(v.error());
    if (!*v) return std::optional<SyncStatus>{};
    if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, name(key));
    auto s = sync_status_from_name(text_of(**v));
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
    if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, name(key));
    // The match is exact, including case. The index found here selects the case in read_command or
    // read_result.
    for (std::size_t i = 0; i < N; ++i) {
      if (text_of(**v) == texts[i]) return i;
    }
    return fail(ReadError::Kind::UnknownVariant, name(key), list_texts(texts));
  }

 private:
  const core::JsonNotingDuplicates& message_;
  const json& obj_;
  std::string where_;
};

// Collects the first error of a series of field reads.
#define SARVO_TRY(target, expr)             \
  do {                                      \
    auto sarvo_try_value = (expr);          \
    if (!sarvo_try_value) return Err(sarvo_try_value.error()); \
    target = std::move(*sarvo_try_value);   \
  } while (false)

// `where` is the event's place, such as "recent[2]". With the dot added it prefixes the field
// names, so a missing time is reported as `recent[2].at`.
std::expected<ActivityEvent, ReadError> read_event(const Fields& list, const json& j, const std::string& where) {
  if (!j.is_object()) return fail(ReadError::Kind::NotObject, where);
  const Fields f = list.nested(j, where + ".");
  ActivityEvent e;
  // SARVO_TRY returns from the enclosing function at the first failure, so a half-filled event
  // never reaches the caller.
  SARVO_TRY(e.at, f.number<std::uint64_t>("at", std::nullopt));
  auto kind = f.value("kind", true);
  if (!kind) return Err(kind.error());
  if (!(*kind)->is_string()) return fail(ReadError::Kind::WrongType, f.name("kind"));
  // The result is taken as it is; unlike for a mode or a status, this reader raises no UnknownEnum
  // error for the kind.
  e.kind = core::activity_kind_from_name(text_of(**kind));
  SARVO_TRY(e.path, f.text("path"));
  SARVO_TRY(e.detail, f.optional_text("detail"));
  return e;
}

std::expected<std::vector<ActivityEvent>, ReadError> Fields::events(std::string_view key) const {
  // An absent list reads as empty, while null is an error.
  auto v = value(key, false);
  if (!v) return Err(v.error());
  std::vector<ActivityEvent> out;
  if (!*v) return out;
  if (!(*v)->is_array()) return fail(ReadError::Kind::WrongType, name(key));
  out.reserve((*v)->size());
  for (std::size_t i = 0; i < (*v)->size(); ++i) {
    auto e = read_event(*this, (**v)[i], fmt::format("{}[{}]", name(key), i));
    // One unreadable event rejects the whole message; no shortened list is returned.
    if (!e) return Err(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<std::optional<ProgressInfo>, ReadError> Fields::progress(std::string_view key) const {
  // Absent and null both mean that there is no progress to show.
  auto v = value(key, false, true);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<ProgressInfo>{};
  if (!(*v)->is_object()) return fail(ReadError::Kind::NotObject, name(key));
  const Fields f = nested(**v, name(key) + ".");
  ProgressInfo p;
  SARVO_TRY(p.verb, f.text("verb"));
  SARVO_TRY(p.done, f.number<std::uint32_t>("done", std::nullopt));
  SARVO_TRY(p.total, f.number<std::uint32_t>("total", std::nullopt));
  SARVO_TRY(p.current, f.optional_text("current"));
  SARVO_TRY(p.current_bytes_done, f.optional_number("current_bytes_done"));
  SARVO_TRY(p.current_bytes_total, f.optional_number("current_bytes_total"));
  // These last three may be left out and then read as 0, while the verb and the two counts are
  // required once the object is present.
  SARVO_TRY(p.active, f.number<std::uint32_t>("active", 0u));
  SARVO_TRY(p.partial_permille, f.number<std::uint32_t>("partial_permille", 0u));
  SARVO_TRY(p.since, f.number<std::uint64_t>("since", 0u));
  return std::optional<ProgressInfo>(std::move(p));
}

// "remembered" is the only field a status must have; the rest fall back to empty, false or the
// struct's default when absent. A field added here should also tolerate absence, or a status from
// a service that does not send it becomes unreadable.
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
    // Read by hand because neither helper fits: text() would require the key and optional_text()
    // would accept null. When absent, the default in the struct stays.
    auto v = f.value("daemon_version", false);
    if (!v) return Err(v.error());
    if (*v) {
      if (!(*v)->is_string()) return fail(ReadError::Kind::WrongType, f.name("daemon_version"));
      s.daemon_version = text_of(**v);
    }
  }
  SARVO_TRY(s.problems, f.events("problems"));
  SARVO_TRY(s.signed_out_reason, f.optional_text("signed_out_reason"));
  SARVO_TRY(s.guard_held, f.flag("guard_held", false));
  return s;
}

// `index` is the position in kCommands, as found by tag(). Commands without fields ignore whatever
// else the object holds.
std::expected<Request::Variant, ReadError> read_command(std::size_t index, const Fields& f) {
  using R = Request;
  switch (index) {
    case 0: {
      R::Login v;
      SARVO_TRY(v.server, f.text("server"));
      SARVO_TRY(v.email, f.text("email"));
      SARVO_TRY(v.password, f.text("password"));
      SARVO_TRY(v.code, f.optional_text("code"));
      // No fallback is given, so a login that does not say whether to remember the account is
      // refused.
      SARVO_TRY(v.remember, f.flag("remember", std::nullopt));
      return v;
    }
    case 1: return R::Logout{};
    case 2: {
      R::Mount v;
      SARVO_TRY(v.local_path, f.text("local_path"));
      SARVO_TRY(v.mode, f.required_mode("mode"));
      SARVO_TRY(v.excluded, f.texts("excluded", false));
      SARVO_TRY(v.upload_new_only, f.flag("upload_new_only", false));
      // Absent counts as not confirmed, so a sender has to state the confirmation explicitly.
      SARVO_TRY(v.confirmed, f.flag("confirmed", false));
      return v;
    }
    case 3: {
      R::CheckFolder v;
      SARVO_TRY(v.local_path, f.text("local_path"));
      SARVO_TRY(v.mode, f.required_mode("mode"));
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
    // Stands for index 13, the last command. tag() yields no index past the table, so nothing else
    // arrives here, but a command added at the end needs a case of its own before this one.
    default: return R::Shutdown{};
  }
}

std::expected<Response::Variant, ReadError> read_result(std::size_t index, const Fields& f) {
  using R = Response;
  // Counterpart of read_command for kResults; the default is index 5, "folder_check".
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
      // Uses the same field reader as the tag, since the status fields lie on the top level of the
      // message.
      SARVO_TRY(v.status, read_status_fields(f));
      return v;
    }
    case 4: {
      R::Folders v;
      // A folder list without "names" is an error and not an empty folder; the warnings of a
      // folder check below may be missing.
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

// A message of a line: the index of its tag's text in `tags` and then its
// fields as `read` takes them.
template <class Variant, std::size_t N, class Read>
std::expected<Variant, ReadError> read_message(std::string_view line, std::string_view tag_key,
                                               const std::array<std::string_view, N>& tags, const Read& read) {
  // `message` owns the parsed tree that `f` refers to, so it has to live until `read` has
  // returned. What `read` returns owns copies of its texts and does not depend on it.
  auto message = parse_line(line);
  if (!message) return Err(message.error());
  // Valid JSON of another shape, such as `[1]`, ends here. The empty field name makes message()
  // say "expected a JSON object".
  if (!message->value.is_object()) return fail(ReadError::Kind::NotObject, {});
  const Fields f(*message, message->value, {});
  // The tag is read before any field, so an unknown command is reported as such and not as a
  // missing field.
  auto index = f.tag(tag_key, tags);
  if (!index) return Err(index.error());
  return read(*index, f);
}

}  // namespace

std::string_view sync_status_name(SyncStatus status) {
  const auto i = static_cast<std::size_t>(status);
  // A value outside the table gives the first name, "idle", instead of reading past the end.
  return i < kSyncStatuses.size() ? kSyncStatuses[i] : kSyncStatuses[0];
}

std::optional<SyncStatus> sync_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSyncStatuses.size(); ++i) {
    // The cast relies on the table having the order of the enum.
    if (kSyncStatuses[i] == name) return static_cast<SyncStatus>(i);
  }
  return std::nullopt;
}

std::string_view command_name(const Request& request) { return kCommands[request.value.index()]; }

// Builds the text from the kind, the offset, field names and fixed lists of accepted texts. The
// rejected value is not included, so a log line made from it cannot show a password that was sent
// with the wrong type.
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

// The result has no line feed at its end; the transport adds it. Line feeds inside texts are
// escaped, so the message always stays on one line. SyncNow gives `{"cmd":"sync_now"}`.
std::string encode_request(const Request& request) {
  Writer w;
  w.open();
  w.key("cmd");
  w.string(command_name(request));
  // Alternatives without a branch are sent with their tag alone. That is right for commands
  // without fields, but a new command with fields compiles without a branch too, and the reader
  // would then miss its required fields.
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

// Built like a request, with "result" as the tag: an Error with the message "x" gives
// `{"result":"error","message":"x"}`. Ok and TotpRequired have no branch because they carry no
// fields.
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
  auto value = read_message<Request::Variant>(line, "cmd", kCommands, read_command);
  if (!value) return Err(value.error());
  return Request{std::move(*value)};
}

std::expected<Response, ReadError> read_response(std::string_view line) {
  auto value = read_message<Response::Variant>(line, "result", kResults, read_result);
  if (!value) return Err(value.error());
  // Constructs an empty Response in place and then moves the decoded alternative into it.
  std::expected<Response, ReadError> out(std::in_place);
  out->value = std::move(*value);
  return out;
}

std::string pipe_name_for(const std::optional<std::string>& override_name, std::string_view instance_id) {
  // The override is used exactly as given, without the instance id. An empty one counts as none;
  // an instance id "ab12" then gives "sarvo-syncd-ab12".
  if (override_name && !override_name->empty()) return *override_name;
  return fmt::format("{}-{}", kLegacyPipeName, instance_id);
}

}  // namespace sarvo::syncd
