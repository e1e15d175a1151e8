/*
 * Renames, removes and recycles single items below a root, each named by its relative path. Every
 * operation first opens the folder holding the item and stops if that fails. Renames and plain
 * file removals then work on the last segment through that open folder, while the recycler and the
 * empty-folder removal get a full path from resolve_local_path. The two removals take an item that
 * is already gone as a normal result; the rename and recycle_unlinked report it as an error.
 */
#include "core/src/sync_engine/safe_local.h"

#include <string>
#include <system_error>

#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/moves.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;

// not_a_directory counts as well: once `a` in `a/b.txt` has become a file, `b.txt` cannot exist.
bool is_gone(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}
// The kind is tested first because io_error() is dereferenced unchecked.
bool is_gone(const SyncError& e) { return e.kind == SyncError::Kind::Io && is_gone(e.io_error()->code); }

}  // namespace

std::expected<void, SyncError> rename_unlinked(const fs::path& root, std::string_view from,
                                               std::string_view to) {
  auto source = open_item_folder(root, from, false);
  if (!source) return std::unexpected(std::move(source.error()));
  // Opened second, so that a missing source folder ends the call before the target side is
  // touched.
  auto target = open_item_folder(root, to, true);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto moved = source->rename(last_segment(from), *target, last_segment(to), false); !moved)
    return std::unexpected(SyncError::from_code(moved.error(), std::string(to)));
  return {};
}

std::expected<RemoveOutcome, SyncError> remove_file_if_unchanged(const fs::path& root,
                                                                 std::string_view relative_path,
                                                                 std::int64_t mtime_ms, std::uint64_t size,
                                                                 const Recycler& recycler) {
  auto folder = open_item_folder(root, relative_path, false);
  if (!folder) {
    if (is_gone(folder.error())) return RemoveOutcome{};
    return std::unexpected(std::move(folder.error()));
  }
  const std::string name = last_segment(relative_path);
  const auto now = folder->info(name, false);
  if (!now) {
    if (is_gone(now.error())) return RemoveOutcome{};
    return std::unexpected(SyncError::from_code(now.error(), std::string(relative_path)));
  }
  // Time and size must both match exactly: a file expected with size 5 and found with 6 stays, and
  // the caller gets the info found.
  if (now->kind != platform::EntryKind::file || now->mtime_ms != mtime_ms || now->size != size)
    return RemoveOutcome{RemoveOutcome::Kind::changed, *now};
  // With a recycler set, its failure ends the call; the permanent removal below is only for an
  // empty recycler.
  if (recycler) {
    auto full = resolve_local_path(root, relative_path);
    if (!full) return std::unexpected(std::move(full.error()));
    if (auto moved = recycler(*full); !moved) return std::unexpected(SyncError::from_io(std::move(moved.error())));
    return RemoveOutcome{RemoveOutcome::Kind::removed, *now};
  }
  if (auto removed = folder->remove_file(name); !removed) {
    // The file may vanish after the info call; that gives the same outcome as finding it gone
    // earlier.
    if (is_gone(removed.error())) return RemoveOutcome{};
    return std::unexpected(SyncError::from_code(removed.error(), std::string(relative_path)));
  }
  return RemoveOutcome{RemoveOutcome::Kind::removed, *now};
}

std::expected<bool, SyncError> remove_empty_folder(const fs::path& root, std::string_view relative_path) {
  auto folder = open_item_folder(root, relative_path, false);
  if (!folder) {
    if (is_gone(folder.error())) return false;
    return std::unexpected(std::move(folder.error()));
  }
  const auto info = folder->info(last_segment(relative_path), false);
  // fs::remove would delete a plain file too, so the kind is checked first. Any failure of info
  // gives false, not an error.
  if (!info || info->kind != platform::EntryKind::directory) return false;
  auto full = resolve_local_path(root, relative_path);
  if (!full) return std::unexpected(std::move(full.error()));
  std::error_code ec;
  // rmdir: only an empty folder goes, and a link at the end is never followed.
  return fs::remove(*full, ec) && !ec;
}

std::expected<void, SyncError> recycle_unlinked(const fs::path& root, std::string_view relative_path,
                                                const Recycler& recycler) {
  auto folder = open_item_folder(root, relative_path, false);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto full = resolve_local_path(root, relative_path);
  if (!full) return std::unexpected(std::move(full.error()));
  // Called without a test for an empty recycler, so the caller must pass a usable one.
  if (auto moved = recycler(*full); !moved) return std::unexpected(SyncError::from_io(std::move(moved.error())));
  return {};
}

}  // namespace sarvo::core::sync
