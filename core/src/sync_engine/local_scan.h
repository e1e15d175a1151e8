// The local view of a synced folder, and the path helpers the whole sync
// engine shares: the local and the Windows-safe forms of a web name, the
// excluded-folder test, the safe join of a relative path onto the folder and
// the path order.
// Relative paths have "/" between names, no leading or trailing "/", and keep
// the names' exact case.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/path_key.h"
#include "core/src/sync_engine/types.h"

namespace sarvo::core::sync {

inline constexpr std::string_view kPartSuffix = ".sarvo-part";
// The problem text of a subfolder that is left out because it cannot be read
// completely; everything saved for it and below it stays as it is.
inline constexpr std::string_view kUnreadableFolderText =
    "This folder can't be read right now (permissions, or a drive that is not ready), so it is "
    "left as it is until it can be read";
// The problem text of an item whose path is longer than the system allows.
inline constexpr std::string_view kPathTooLongText = "The path is too long here; shorten the folder or file name";
// The problem text of a local name that cannot be synced as it is: not valid
// UTF-8, holding a control character, or a case twin of a synced sibling.
inline constexpr std::string_view kBadNameText = "The system does not allow this name";

struct LocalItem {
  std::int64_t mtime_ms = 0;  // Unix ms; 0 for times before 1970
  std::uint64_t size = 0;     // 0 for folders
  bool is_dir = false;
  bool operator==(const LocalItem&) const = default;
};
using LocalScan = PathMap<LocalItem>;  // by relative path

struct ScanOutput {
  std::vector<Problem> problems;                 // items left out that the user should know of
  // Files named like part files (full paths); unfinished_part_files tells
  // which of them a download left behind.
  std::vector<std::filesystem::path> part_files;
};

// Replaces control characters and < > : " / \ | ? * by "_", trailing dots and
// spaces by "_", and puts "_" after a reserved device stem (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, in any case). A name made safe is never "", "." or "..".
[[nodiscard]] std::string windows_safe_name(std::string_view name);

// The name a web item has in the local folder: the web name with only what a
// name here cannot hold, or what would be unsafe, replaced by "_" ("/" and
// control characters, NUL included, and bytes that are not UTF-8); "." becomes
// "_" and ".." "__"; an empty name stays empty (it is left out, not synced).
// Everything only Windows refuses stays, so a local name uploaded as it is
// comes back unchanged.
[[nodiscard]] std::string local_name(std::string_view web_name);
// The name holds a character local_name replaces (a C0 or C1 control
// character, or DEL): uploaded, it would come back under another name.
[[nodiscard]] bool has_control_character(std::string_view name);

// The path is one of the excluded folders or lies below one (exact bytes).
[[nodiscard]] bool is_excluded(const std::vector<std::string>& excluded, std::string_view relative_path);

// The folder with the relative path's names appended. A name that is empty,
// "." or "..", or that holds NUL, is refused with State "refusing to sync
// {path}: the path segment {segment} could escape the sync folder" (both
// quoted and escaped), so the result always lies inside the folder.
[[nodiscard]] std::expected<std::filesystem::path, SyncError> resolve_local_path(
    const std::filesystem::path& folder, std::string_view relative_path);

// Fewer "/" first, then byte order: parents always come before their contents.
[[nodiscard]] bool path_order(std::string_view a, std::string_view b);
// "prefix/name", or name alone under the top folder (empty prefix).
[[nodiscard]] std::string join_relative(std::string_view prefix, std::string_view name);

// Walks the folder below `prefix` (empty for the synced folder itself) and
// fills the scan: links, devices and pipes are skipped and never followed;
// ".sarvo-part" files are collected; built-in names, excluded folders and
// ignored items are left out without being entered. A subfolder that cannot
// be listed completely, or holds an entry whose metadata cannot be read, is
// one problem and left out with everything below it; a name that is not UTF-8
// or holds a control character is a problem and left out. A folder's entry
// follows its contents. A path that `keys` finds takes the key found.
// Fails with Session Cancelled when the flag is set at the start of a folder,
// and with State when the synced folder itself cannot be read completely.
[[nodiscard]] std::expected<void, SyncError> scan_local(
    const std::filesystem::path& folder, std::string_view prefix,
    const std::vector<std::string>& excluded, const std::vector<IgnoreRule>& rules,
    LocalScan& scan, ScanOutput& output, const std::atomic<bool>* cancel, const PathKeys& keys = {});

}  // namespace sarvo::core::sync
