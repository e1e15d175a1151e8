#include "core/src/sync_engine/local_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/src/text.h"
#include "platform/dir.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::string_view kUnsafeChars = "<>:\"/\\|?*";

bool is_reserved_stem(std::string_view stem) {
  std::string up(stem);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there does
// not start one; `cp` gets its code point.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8, so a refused path reads unambiguously.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control(cp))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// A name that is not UTF-8, readable for the user: bytes that are not part of
// a valid sequence are shown as "\xNN". It never equals a valid name without
// a backslash, so it cannot stand for another item's path.
std::string shown_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(name, i, cp);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(name[i]));
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_gone(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

struct Walk {
  const std::vector<std::string>& excluded;
  const std::vector<IgnoreRule>& rules;
  LocalScan& scan;
  ScanOutput& output;
  const std::atomic<bool>* cancel;
  const PathKeys& keys;
};

// Scans one folder; false when it was left out as a problem.
std::expected<bool, SyncError> scan_folder(Walk& walk, const fs::path& folder,
                                           const std::string& prefix) {
  if (walk.cancel != nullptr && walk.cancel->load(std::memory_order_acquire))
    return std::unexpected(SyncError::cancelled());
  const bool top = prefix.empty();
  // The synced folder may itself be a link the user chose; below it links
  // are never entered.
  auto listing = platform::list_dir(folder, top);

  std::error_code why = !listing ? listing.error() : listing->read_error;
  if (!why) {
    for (const auto& entry : listing->entries) {
      if (!is_valid_utf8(entry.name) || entry.name.ends_with(kPartSuffix) ||
          is_builtin_ignored(entry.name))
        continue;
      if (!entry.info && !is_gone(entry.info.error())) {
        why = entry.info.error();
        break;
      }
    }
  }
  if (why) {
    // Half a listing must never look like deletions.
    if (top)
      return std::unexpected(SyncError::state(fmt::format(
          "{} is not accessible right now (unplugged drive? permissions?) -- skipped this sync "
          "pass rather than treat it as an empty folder",
          folder.string())));
    // A path too long to reach is no passing trouble: the user has to shorten it.
    const bool too_long = why == std::errc::filename_too_long;
    walk.output.problems.push_back({prefix, std::string(too_long ? kPathTooLongText : kUnreadableFolderText)});
    return false;
  }

  for (auto& entry : listing->entries) {
    if (!is_valid_utf8(entry.name)) {
      // No key from a repaired name: it would stand for another file or none.
      walk.output.problems.push_back({join_relative(prefix, shown_name(entry.name)), std::string(kBadNameText)});
      continue;
    }
    if (entry.name.ends_with(kPartSuffix)) {
      walk.output.part_files.push_back(folder / entry.name);
      continue;
    }
    if (is_builtin_ignored(entry.name)) continue;
    if (!entry.info) continue;  // gone since it was listed
    const platform::EntryInfo& info = *entry.info;
    // Links are neither synced nor followed; pipes, sockets and devices have
    // no content to sync.
    if (info.kind != EntryKind::file && info.kind != EntryKind::directory) continue;
    const bool is_dir = info.kind == EntryKind::directory;
    std::string relative = join_relative(prefix, entry.name);
    if (is_excluded(walk.excluded, relative) || is_ignored(walk.rules, relative, is_dir)) continue;
    if (has_control_character(entry.name)) {
      // Uploaded, it would come back from the web under another name.
      walk.output.problems.push_back({std::move(relative), std::string(kBadNameText)});
      continue;
    }
    if (is_dir) {
      auto scanned = scan_folder(walk, folder / entry.name, relative);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      if (!*scanned) continue;
    }
    walk.scan.insert_or_assign(walk.keys.key(relative),
                               LocalItem{info.mtime_ms, is_dir ? 0 : info.size, is_dir});
  }
  return true;
}

}  // namespace

std::string windows_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || kUnsafeChars.find(c) != std::string_view::npos) c = '_';
  for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  const std::size_t dot = out.find('.');
  const std::size_t stem_len = dot == std::string::npos ? out.size() : dot;
  if (stem_len == 0 || !is_reserved_stem(std::string_view(out).substr(0, stem_len))) return out;
  std::string marked;
  marked.reserve(out.size() + 1);
  marked.append(out, 0, stem_len).push_back('_');
  marked.append(out, stem_len, std::string::npos);
  return marked;
}

std::string local_name(std::string_view web_name) {
  if (web_name == ".") return "_";
  if (web_name == "..") return "__";
  std::string out;
  out.reserve(web_name.size());
  for (std::size_t i = 0; i < web_name.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(web_name, i, cp);
    if (len == 0 || cp == U'/' || is_control(cp)) {
      out.push_back('_');
      i += len == 0 ? 1 : len;
    } else {
      out.append(web_name.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(name, i, cp);
    if (len != 0 && is_control(cp)) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

bool is_excluded(const std::vector<std::string>& excluded, std::string_view relative_path) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& folder) {
    return relative_path.starts_with(folder) &&
           (relative_path.size() == folder.size() || relative_path[folder.size()] == '/');
  });
}

std::expected<fs::path, SyncError> resolve_local_path(const fs::path& folder,
                                                      std::string_view relative_path) {
  fs::path out = folder;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative_path.find('/', start);
    const std::string_view segment =
        relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A NUL would end the name early and point at another file.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos)
      return std::unexpected(SyncError::state(
          fmt::format("refusing to sync {}: the path segment {} could escape the sync folder",
                      quoted(relative_path), quoted(segment))));
    out /= segment;
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool path_order(std::string_view a, std::string_view b) {
  const auto da = std::count(a.begin(), a.end(), '/');
  const auto db = std::count(b.begin(), b.end(), '/');
  if (da != db) return da < db;
  return a < b;
}

std::expected<void, SyncError> scan_local(const fs::path& folder, std::string_view prefix,
                                          const std::vector<std::string>& excluded,
                                          const std::vector<IgnoreRule>& rules, LocalScan& scan,
                                          ScanOutput& output, const std::atomic<bool>* cancel,
                                          const PathKeys& keys) {
  Walk walk{excluded, rules, scan, output, cancel, keys};
  auto scanned = scan_folder(walk, folder, std::string(prefix));
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return {};
}

std::string join_relative(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix).push_back('/');
  out.append(name);
  return out;
}

}  // namespace sarvo::core::sync
