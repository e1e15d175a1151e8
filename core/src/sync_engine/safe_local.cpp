#include "core/src/sync_engine/safe_local.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/src/sync_engine/local_scan.h"
#include "platform/dir.h"
#include "platform/exclusive_rename.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;

SyncError linked(std::string_view relative_path, std::string_view segment_path) {
  return SyncError::state(fmt::format(
      "refusing to sync \"{}\": \"{}\" is not a folder of the synced folder (a link is never followed)",
      relative_path, segment_path));
}

// Each existing folder of the path up to (not including) `end` is a real folder.
std::expected<void, SyncError> check_folders(const fs::path& root, std::string_view relative_path,
                                             std::size_t end) {
  fs::path at = root;
  std::size_t start = 0;
  while (start < end) {
    std::size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos || slash > end) slash = end;
    at /= std::string(relative_path.substr(start, slash - start));
    const auto info = platform::entry_info(at, false);
    if (!info) {
      if (info.error() == std::errc::no_such_file_or_directory) return {};  // nothing further exists
      return std::unexpected(SyncError::from_code(info.error(), at.string()));
    }
    if (info->kind != platform::EntryKind::directory)
      return std::unexpected(linked(relative_path, relative_path.substr(0, slash)));
    start = slash + 1;
  }
  return {};
}

std::size_t last_slash_or_zero(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash;
}

}  // namespace

std::expected<fs::path, SyncError> resolve_unlinked(const fs::path& root,
                                                    std::string_view relative_path) {
  auto full = resolve_local_path(root, relative_path);
  if (!full) return full;
  if (auto ok = check_folders(root, relative_path, last_slash_or_zero(relative_path)); !ok)
    return std::unexpected(std::move(ok.error()));
  return full;
}

std::expected<void, SyncError> make_folders_unlinked(const fs::path& root,
                                                     std::string_view relative_folder) {
  if (relative_folder.empty()) return {};
  if (auto full = resolve_local_path(root, relative_folder); !full)
    return std::unexpected(std::move(full.error()));
  fs::path at = root;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative_folder.find('/', start);
    const bool last = slash == std::string_view::npos;
    if (last) slash = relative_folder.size();
    at /= std::string(relative_folder.substr(start, slash - start));
    auto info = platform::entry_info(at, false);
    if (!info && info.error() == std::errc::no_such_file_or_directory) {
      std::error_code ec;
      // mkdir never follows a link at the end: something appearing meanwhile
      // fails here and is looked at again below.
      fs::create_directory(at, ec);
      if (ec && ec != std::errc::file_exists)
        return std::unexpected(SyncError::from_code(ec, at.string()));
      info = platform::entry_info(at, false);
    }
    if (!info) return std::unexpected(SyncError::from_code(info.error(), at.string()));
    if (info->kind != platform::EntryKind::directory)
      return std::unexpected(linked(relative_folder, relative_folder.substr(0, slash)));
    if (last) return {};
    start = slash + 1;
  }
}

std::expected<void, SyncError> rename_unlinked(const fs::path& root, std::string_view from,
                                               std::string_view to) {
  auto source = resolve_unlinked(root, from);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::size_t cut = to.rfind('/');
  if (cut != std::string_view::npos) {
    if (auto made = make_folders_unlinked(root, to.substr(0, cut)); !made) return made;
  }
  auto target = resolve_unlinked(root, to);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto moved = platform::rename_exclusive(*source, *target); !moved)
    return std::unexpected(SyncError::from_code(moved.error()));
  return {};
}

}  // namespace sarvo::core::sync
