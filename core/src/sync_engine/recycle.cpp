/*
 * Adapts the platform trash to a Recycler whose failures read as a sentence for the user, and
 * renames a local item aside when recycling it fails.
 */
#include "core/src/sync_engine/recycle.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/sync_engine/safe_local.h"

namespace sarvo::core::sync {

std::string trash_refusal_text(const std::filesystem::path& path, const platform::TrashFailure& failure) {
  if (failure.name_too_long)
    return fmt::format(
        "{} has too long a path for the trash, so it was left in place; delete it yourself if you no "
        "longer need it",
        path.string());
  return fmt::format("the trash refused {} (code {})", path.string(), failure.code);
}

std::expected<void, IoError> to_trash(const std::filesystem::path& path) {
  auto trashed = platform::move_to_trash(path);
  if (trashed) return {};
  return std::unexpected(IoError{{}, trash_refusal_text(path, trashed.error())});
}

std::expected<std::optional<ConflictedCopy>, SyncError> recycle_or_keep_aside(
    const std::filesystem::path& root, std::string_view relative_path, const Recycler& recycler) {
  auto recycled = recycle_unlinked(root, relative_path, recycler);
  if (recycled) return std::nullopt;
  // Reached after any failure of recycle_unlinked, so also when the item's folder cannot be
  // opened. The recycler's error stays in `recycled` until the rename has been tried, because it
  // is the one reported; the rename's own error is dropped.
  auto kept = rename_to_conflicted_copy(root, relative_path);
  if (!kept) return std::unexpected(std::move(recycled.error()));
  return std::optional<ConflictedCopy>(std::move(*kept));
}

}  // namespace sarvo::core::sync
