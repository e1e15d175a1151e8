#include "core/src/sync_engine/item_transfers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/download.h"
#include "core/src/upload.h"
#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/recycle.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;

// Renaming the part file onto the target is decided again when something
// appears at the target in between; a target that keeps reappearing ends the
// download after this many rounds.
constexpr int kPlaceAttempts = 8;

// Never returns an empty list: "a/b.txt" gives {"a", "b.txt"} and a path without "/" gives itself
// as the one name. Callers rely on that for names.size() - 1 and names.back().
std::vector<std::string> split_path(std::string_view relative_path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(relative_path.substr(start));
      return out;
    }
    out.emplace_back(relative_path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Joins with "/" for messages; count must not exceed names.size().
std::string join_first(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

// The folder reached through the first `count` names.
std::expected<platform::FolderHandle, SyncError> open_names(const fs::path& root,
                                                            std::string_view relative_path,
                                                            const std::vector<std::string>& names,
                                                            std::size_t count, bool create) {
  // A view into names, so nothing is copied. With count 0 the walk has no steps and the handle is
  // for root itself, which is how an item at the top gets its parent.
  const std::span<const std::string> below(names.data(), count);
  auto handle = platform::FolderHandle::open(root, below, create);
  if (handle) return std::move(*handle);
  const platform::WalkError& e = handle.error();
  // failed_at is the index of the name the walk stopped on, so failed_at + 1 names lead up to and
  // include the link. For {"a", "b", "c"} with failed_at 1 the message names "a/b".
  if (e.code == std::errc::too_many_symbolic_link_levels && e.failed_at < count)
    return std::unexpected(SyncError::state(fmt::format(
        "refusing to sync {}: {} is a link, which is never followed", relative_path,
        join_first(names, e.failed_at + 1))));
  // Rebuilds the path up to the name that failed. The min keeps the loop inside the names that
  // were walked when failed_at is at or past count, for instance when root itself is opened with
  // count 0.
  fs::path failed = root;
  for (std::size_t i = 0; i < std::min(e.failed_at + 1, count); ++i) failed /= names[i];
  return std::unexpected(SyncError::from_code(
      e.code, fmt::format("{} {}", create ? "creating" : "opening", failed.string())));
}

// Clamps to the largest value instead of wrapping. A huge size in the metadata would otherwise
// wrap to a small sum and pass the free space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Deletes the part file on every way out until it has been renamed onto its
// target, but only while the name still holds the file this download made.
class PartFileGuard {
 public:
  // Keeps references to the folder handle and the new file, so both must outlive the guard. In
  // download_file they are declared before it and are therefore destroyed after it.
  PartFileGuard(const platform::FolderHandle& folder, std::string name, const platform::NewFile& file)
      : folder_(folder), name_(std::move(name)), file_(file) {}
  PartFileGuard(const PartFileGuard&) = delete;
  PartFileGuard& operator=(const PartFileGuard&) = delete;
  ~PartFileGuard() {
    // The holds check matters when something else has taken the part name: that file is not this
    // download's and stays. A failed removal is ignored, since a destructor has nobody to report
    // it to.
    if (!placed_ && folder_.holds(name_, file_)) (void)folder_.remove_file(name_);
  }
  void placed() { placed_ = true; }

 private:
  const platform::FolderHandle& folder_;
  std::string name_;
  const platform::NewFile& file_;
  bool placed_ = false;
};

// The download core names the file by the path it was given; show the part
// file's own path rather than the descriptor link it was written through.
SessionError with_part_name(SessionError error, const fs::path& written, const fs::path& part) {
  if (IoError* io = error.io_error(); io != nullptr && written != part)
    io->replace_in_text(written.string(), part.string());
  return error;
}

BaseEntry entry_for(const UserSession& session, const Node& node, bool is_dir, std::int64_t mtime_ms,
                    std::uint64_t size) {
  return base_entry_from_node(session, node, is_dir, mtime_ms, size);
}

std::expected<DownloadOutcome, SyncError> download_folder(const UserSession& session,
                                                          const SyncFolder& folder,
                                                          std::string_view relative_path,
                                                          const std::vector<std::string>& names,
                                                          const Node& node) {
  auto made = open_names(folder.local_path, relative_path, names, names.size(), true);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto info = made->self_info();
  const std::int64_t mtime = info ? info->mtime_ms : 0;
  return DownloadOutcome{entry_for(session, node, true, mtime, 0), std::nullopt};
}

}  // namespace

std::expected<platform::FolderHandle, SyncError> open_item_folder(const fs::path& root,
                                                                  std::string_view relative_path,
                                                                  bool create) {
  // Used purely as a check that the relative path is acceptable; the resolved path is dropped
  // because the walk below works from the names.
  if (auto resolved = resolve_local_path(root, relative_path); !resolved)
    return std::unexpected(std::move(resolved.error()));
  const auto names = split_path(relative_path);
  // The last name is the item itself and is left out, so the handle is for its parent and the item
  // need not exist.
  return open_names(root, relative_path, names, names.size() - 1, create);
}

std::expected<DownloadOutcome, SyncError> download_file(
    const UserSession& session, const SyncFolder& folder, const FreeSpaceProbe& free_space,
    std::string_view relative_path, const WebItem& item, const std::atomic<bool>* cancel,
    std::optional<ExpectedLocal> expected) {
  auto target = resolve_local_path(folder.local_path, relative_path);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto names = split_path(relative_path);
  auto node = web_node(item);
  if (!node) return std::unexpected(std::move(node.error()));
  if (item.is_dir()) return download_folder(session, folder, relative_path, names, *node);

  if (auto parents = open_names(folder.local_path, relative_path, names, names.size() - 1, true);
      !parents)
    return std::unexpected(std::move(parents.error()));

  auto meta = node_metadata(session, node->meta);
  if (!meta) return std::unexpected(SyncError::from_session(std::move(meta.error())));

  if (free_space) {
    if (const auto free = free_space(target->parent_path())) {
      const std::uint64_t needed = saturating_add(meta->size, kFreeSpaceMargin);
      if (*free < needed)
        return std::unexpected(SyncError::disk_full(fmt::format(
            "Not enough free space on this computer's disk to download it ({} needed, {} free)",
            human_size(needed), human_size(*free))));
    }
  }

  // Walked again now: the folders may have changed while the probe answered.
  auto parent = open_names(folder.local_path, relative_path, names, names.size() - 1, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string& name = names.back();
  const std::string part_name = part_file_name(name);
  const fs::path part_path = part_file_path(*target);

  // A stale part file (or a link planted under its name) goes first, so the
  // new one is made afresh and never written through a link. Creating comes
  // first, so that a folder where nothing can be made says so.
  auto part = parent->create_new(part_name);
  if (!part && part.error() == std::errc::file_exists) {
    if (auto removed = parent->remove_file(part_name);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(SyncError::from_code(removed.error(), "removing " + part_path.string()));
    part = parent->create_new(part_name);
  }
  if (!part) return std::unexpected(SyncError::from_code(part.error(), "creating " + part_path.string()));
  PartFileGuard guard(*parent, part_name, *part);

  const fs::path written = part->stable_path().empty() ? part_path : part->stable_path();
  if (auto done = download_content(session, *node, written, cancel); !done)
    return std::unexpected(
        SyncError::from_session(with_part_name(std::move(done.error()), written, part_path)));

  // The time goes on the part file before it takes the target's name: a
  // process killed right after the rename then leaves a file whose size and
  // time match the web file, which the next pass takes for the same version
  // instead of a conflict.
  if (meta->mtime > 0) (void)parent->set_mtime(part_name, meta->mtime);
  std::optional<std::string> kept_as;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kPlaceAttempts)
      return std::unexpected(SyncError::from_code(std::make_error_code(std::errc::file_exists),
                                                  "placing " + target->string()));
    if (!parent->holds(part_name, *part))
      return std::unexpected(SyncError::state(fmt::format(
          "{}: the partial download was replaced during the download; trying again next time",
          relative_path)));
    bool replace = false;
    if (const auto there = parent->info(name, false)) {
      if (local_unchanged(expected, *there)) {
        replace = true;
      } else if (there->kind == platform::EntryKind::directory) {
        return std::unexpected(SyncError::state(fmt::format(
            "{}: a folder appeared here during the download; trying again next time", relative_path)));
      } else if (folder.mode == SyncMode::download_only && folder.recycle) {
        auto put_away = recycle_or_keep_aside(folder.local_path, relative_path, folder.recycle);
        if (!put_away) return std::unexpected(std::move(put_away.error()));
        if (*put_away) kept_as = std::move((*put_away)->relative_path);
      } else {
        auto copy = rename_to_conflicted_copy(folder.local_path, relative_path);
        if (!copy) return std::unexpected(std::move(copy.error()));
        kept_as = std::move(copy->relative_path);
      }
    }
    // Where nothing was seen at the target, a file saved there in between is
    // never replaced: the rename fails and the target is looked at again.
    auto moved = parent->rename(part_name, *parent, name, replace);
    if (moved) break;
    if (moved.error() == std::errc::file_exists) continue;
    return std::unexpected(SyncError::from_code(moved.error(), "renaming onto " + target->string()));
  }
  guard.placed();

  if (meta->mtime > 0) (void)parent->set_mtime(name, meta->mtime);
  auto placed = parent->info(name, true);
  if (!placed) return std::unexpected(SyncError::from_code(placed.error(), "reading " + target->string()));
  return DownloadOutcome{entry_for(session, *node, false, placed->mtime_ms, placed->size),
                         std::move(kept_as)};
}

BaseEntry record_download(SyncReport& report, std::string_view relative_path, DownloadOutcome outcome) {
  // The event is filed under the original path and its text names the copy, so both can be found
  // from the one line.
  if (outcome.kept_as) {
    ++report.conflicts;
    record_event(report, ActivityKind::conflict, relative_path,
                 fmt::format("Changed here during the download; your copy is kept as {}", *outcome.kept_as));
  }
  return std::move(outcome.entry);
}

std::expected<std::optional<std::string>, SyncError> WebFolderMaker::folder_of(
    std::string_view relative_path, const std::atomic<bool>* cancel) {
  const std::size_t last = relative_path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const auto names = split_path(relative_path.substr(0, last));
  std::optional<std::string> current;
  std::string path;
  for (const std::string& name : names) {
    if (!path.empty()) path += '/';
    path += name;
    auto known = known_or_claim(path, cancel);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) {
      current = std::move(**known);
      continue;
    }
    auto found = find_or_make(current, name);
    {
      std::lock_guard lock(mu_);
      if (found) folders_[path] = *found;
      else folders_.erase(path);
    }
    settled_.notify_all();
    if (!found) return std::unexpected(std::move(found.error()));
    current = std::move(*found);
  }
  return current;
}

std::expected<std::optional<std::string>, SyncError> WebFolderMaker::known_or_claim(
    const std::string& path, const std::atomic<bool>* cancel) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cancel != nullptr && cancel->load()) return std::unexpected(SyncError::cancelled());
    const auto [it, claimed] = folders_.try_emplace(path);
    if (claimed) return std::nullopt;
    if (it->second) return it->second;
    settled_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

std::expected<std::string, SyncError> WebFolderMaker::find_or_make(const std::optional<std::string>& parent,
                                                                   const std::string& name) {
  auto children = list_children(session_.client, parent ? std::string_view(*parent) : "root");
  if (!children) return std::unexpected(SyncError::from_api(std::move(children.error())));
  for (const Node& child : *children) {
    if (child.type != "folder") continue;
    auto child_name = node_name(session_, child.meta);
    if (child_name && local_name(*child_name) == name) return child.id;
  }
  auto made = create_folder(session_, parent, name);
  if (!made) return std::unexpected(SyncError::from_session(std::move(made.error())));
  return std::move(made->id);
}

std::expected<std::optional<std::string>, SyncError> ensure_web_folder(const UserSession& session,
                                                                       std::string_view relative_path) {
  WebFolderMaker folders(session);
  return folders.folder_of(relative_path, nullptr);
}

std::expected<BaseEntry, SyncError> upload_new_item(const UserSession& session,
                                                    std::string_view relative_path,
                                                    const fs::path& local_path,
                                                    std::int64_t local_mtime_ms, bool is_dir,
                                                    const WebFolderIds& known,
                                                    const std::atomic<bool>* cancel,
                                                    std::optional<ReadAhead> ahead,
                                                    WebFolderMaker* folders) {
  std::optional<std::string> parent;
  const std::size_t last = relative_path.rfind('/');
  if (last != std::string_view::npos) {
    if (auto it = known.find(std::string(relative_path.substr(0, last))); it != known.end()) {
      parent = it->second;
    } else {
      auto found = folders != nullptr ? folders->folder_of(relative_path, cancel)
                                      : ensure_web_folder(session, relative_path);
      if (!found) return std::unexpected(std::move(found.error()));
      parent = std::move(*found);
    }
  }
  const std::string_view name =
      last == std::string_view::npos ? relative_path : relative_path.substr(last + 1);
  if (is_dir) {
    auto made = create_folder(session, parent, name);
    if (!made) return std::unexpected(SyncError::from_session(std::move(made.error())));
    return entry_for(session, *made, true, local_mtime_ms, 0);
  }
  auto sent = upload_file(session, parent, local_path, cancel, std::move(ahead));
  if (!sent) return std::unexpected(SyncError::from_session(std::move(sent.error())));
  if (sent->signed_meta.empty())
    return entry_for(session, sent->node, false, static_cast<std::int64_t>(sent->mtime), sent->size);
  return BaseEntry{sent->node.id, false, sent->node.seq, v2_signature_of_opened(sent->signed_meta, sent->node),
                   static_cast<std::int64_t>(sent->mtime), sent->size};
}

std::optional<ReadAhead> read_ahead_new_item(const UserSession& session, std::string_view relative_path,
                                             const fs::path& local_path, const WebFolderIds& known) {
  // Stays empty for an item at the top, which is a valid parent and not a reason to skip reading
  // ahead.
  std::optional<std::string> parent;
  if (const std::size_t last = relative_path.rfind('/'); last != std::string_view::npos) {
    const auto it = known.find(std::string(relative_path.substr(0, last)));
    if (it == known.end()) return std::nullopt;  // found or made only by the upload itself
    parent = it->second;
  }
  return read_ahead(session, parent, local_path);
}

namespace {

bool is_not_found(const SessionError& error) {
  const ApiError::Server* reply = error.api() != nullptr ? error.api()->reply() : nullptr;
  return reply != nullptr && reply->status == 404;
}

std::expected<BaseEntry, SessionError> send_new_version(const UserSession& session,
                                                        const std::optional<std::string>& parent_id,
                                                        const Node& web, const fs::path& local_path,
                                                        const std::atomic<bool>* cancel) {
  // The existing key is fetched and reused because the node keeps its key across versions.
  auto key = file_key(session, web);
  if (!key) return std::unexpected(std::move(key.error()));
  auto meta = node_metadata(session, web.meta);
  if (!meta) return std::unexpected(std::move(meta.error()));
  ExistingKey existing{std::move(*key), web.wrapped_key.value_or("")};
  // Sends the content to a pending node first; the web file is not switched over until the replace
  // request below. The name comes from the web metadata, so a differing local file name does not
  // rename the web file.
  auto prepared = send_file_chunks(session, parent_id, local_path, meta->name, std::move(existing),
                                   web.id, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  const std::string path = fmt::format("/api/v1/nodes/{}/replace", web.id);
  // base_seq is the sequence number of the node as the caller saw it, and from names the pending
  // node holding the new content.
  const nlohmann::json body = {{"base_seq", web.seq}, {"from", prepared->pending.node_id}};
  auto replaced = retry_transfer<Node>(
      [&]() -> std::expected<Node, ApiError> {
        auto answer = post_json(session.client, path, body);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return node_from_answer(*answer);
      },
      cancel, true);
  if (!replaced) {
    // The retry helper fails with either a cancellation or an API error. They are kept apart so
    // that a cancelled transfer is not reported as a server failure.
    SessionError error = std::holds_alternative<RetryCancelled>(replaced.error())
                             ? SessionError::cancelled()
                             : SessionError::from_api(std::move(std::get<ApiError>(replaced.error())));
    // The prepared upload is handed over together with the error, so the helper decides what
    // becomes of the pending node; prepared must not be used after this.
    return std::unexpected(abandon_or_keep_pending(session, std::move(*prepared), std::move(error), cancel));
  }
  // Only after the replacement has succeeded is the pending record dropped. On failure the branch
  // above deals with it.
  forget_pending(prepared->upload_key);
  upload_thumbnail(session, replaced->id, prepared->pending.file_key, local_path);
  return entry_for(session, *replaced, false, static_cast<std::int64_t>(prepared->mtime), prepared->size);
}

}  // namespace

std::expected<BaseEntry, SyncError> replace_file(const UserSession& session,
                                                 const std::optional<std::string>& parent_id,
                                                 const Node& web, const fs::path& local_path,
                                                 const std::atomic<bool>* cancel) {
  auto sent = send_new_version(session, parent_id, web, local_path, cancel);
  if (sent) return std::move(*sent);
  // Only a missing web node leads to a fresh upload. Any other failure, including a cancellation,
  // is returned so that no duplicate node is made.
  if (!is_not_found(sent.error())) return std::unexpected(SyncError::from_session(std::move(sent.error())));

  // The web file is gone: the local file comes back as a new node.
  auto fresh = upload_file(session, parent_id, local_path, cancel);
  // Returns before the old node is touched. Trashing comes after the new upload has succeeded, and
  // its result is ignored because the old node has most likely gone already.
  if (!fresh) return std::unexpected(SyncError::from_session(std::move(fresh.error())));
  (void)trash_nodes(session.client, web.id);
  // The entry carries the new node's id, not web.id, so the caller has to store it in place of the
  // old one.
  return entry_for(session, fresh->node, false, static_cast<std::int64_t>(fresh->mtime), fresh->size);
}

std::string human_size(std::uint64_t bytes) {
  const auto value = static_cast<double>(bytes);
  // The unit is chosen from the exact byte count before rounding: 1,100,000,000 gives "1.1 GB",
  // 12,400,000 gives "12 MB", and 0 is raised to "1 KB".
  if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", value / 1e9);
  if (bytes < 1'000'000) return fmt::format("{:.0f} KB", std::max(value / 1000.0, 1.0));
  return fmt::format("{:.0f} MB", value / 1e6);
}

bool local_unchanged(const std::optional<ExpectedLocal>& expected, const platform::EntryInfo& info) {
  // The kind is tested as well as the numbers, so a folder can never be taken for the expected
  // file. Time must match exactly; a file that is merely older counts as changed too.
  return expected && info.kind != platform::EntryKind::directory && info.size == expected->size &&
         info.mtime_ms == expected->mtime_ms;
}

}  // namespace sarvo::core::sync
