#include "core/src/sync_engine/conflicts.h"

#include <cerrno>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/src/api.h"
#include "core/src/upload.h"
#include "core/src/sync_engine/local_scan.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;

// Far more copies of one item than anyone makes; the search ends there.
constexpr int kMaxCopyNumber = 10'000;
// A name taken between the search and the rename makes the search run again.
constexpr int kRenameAttempts = 8;

// Gives, for example, "2024-03-05 07-08-09". The time uses hyphens because Windows does not allow
// ":" in file names.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so the time left after taking off the day stays between
  // 00:00:00 and 23:59:59.
  const auto secs = floor<seconds>(now);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The computer's name as it may stand inside a file name: a "/" or a control
// character from the system must not turn the copy's name into a path.
std::string computer_name(const std::optional<std::string>& host) {
  // An empty name counts as missing; otherwise the copy's name would have a gap of two spaces
  // before the stamp.
  if (!host || host->empty()) return "device";
  return windows_safe_name(*host);
}

// "docs/a.txt" gives "a.txt", and a path without "/" is returned whole. The result is a view into
// the argument, which must outlive it.
std::string_view last_name(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// Whether the failure is an I/O error, of the pass or of the session, whose
// system error (errno value) is one of `codes`. The code decides, never the
// text: a text may name a file whose name reads like a system message.
bool io_code_is(const SyncError& error, std::initializer_list<int> codes) {
  const IoError* io = error.io_error();
  if (io == nullptr || !io->code) return false;
  const std::error_condition got = io->code.default_error_condition();
  for (const int c : codes)
    if (got == std::error_condition(c, std::generic_category())) return true;
  return false;
}

// The message text is searched first, whatever the error's kind; the error codes are consulted
// only when none of the marks occurs in it.
bool is_in_use(const SyncError& error) {
  const std::string text = error.message();
  for (const std::string_view mark : {"os error 32", "os error 33", "being used by another process"})
    if (text.find(mark) != std::string::npos) return true;
  return io_code_is(error, {EBUSY, ETXTBSY});
}

bool is_transient(const SyncError& error) {
  if (const ApiError* api = error.api()) {
    if (api->kind == ApiError::Kind::Transport) return true;
    if (const ApiError::Server* reply = api->reply())
      return reply->status == 408 || reply->status == 429 || reply->status >= 500 || reply->status == 404 ||
             reply->status == 409;
    return false;
  }
  return io_code_is(error, {ECONNRESET, ECONNABORTED, ETIMEDOUT, EINTR});
}

std::string problem_text(const SyncError& error) {
  if (io_code_is(error, {EACCES, EPERM}))
    return "The system refused access to this item (permissions, or another program is protecting it)";
  if (io_code_is(error, {ENOSPC, EDQUOT})) return "The disk is full";
  if (io_code_is(error, {ENAMETOOLONG})) return std::string(kPathTooLongText);
  if (io_code_is(error, {EILSEQ})) return "The system does not allow this name";
  return error.message();
}

const char* kind_name(bool is_dir) { return is_dir ? "a folder" : "a file"; }

}  // namespace

std::expected<ConflictedCopy, SyncError> conflicted_copy_name(const fs::path& root,
                                                              std::string_view relative_path,
                                                              const std::optional<std::string>& host,
                                                              std::chrono::system_clock::time_point now) {
  // The folder part keeps its trailing "/", so it can be put straight before the new name, and it
  // is empty for an item at the top.
  const std::size_t slash = relative_path.rfind('/');
  const std::string folder_part =
      slash == std::string_view::npos ? std::string() : std::string(relative_path.substr(0, slash + 1));
  const std::string_view segment = last_name(relative_path);
  const std::string computer = computer_name(host);
  const std::string stamp = utc_stamp(now);

  // Only the last name is searched, so the "." in "v1.2/notes" is not taken for an extension.
  // "archive.tar.gz" splits at its last ".", leaving "gz". The extension thus holds no "." itself,
  // and the last "." of the full name is the one before it.
  const std::size_t dot = segment.rfind('.');
  const bool has_extension = dot != std::string_view::npos;
  const std::string first =
      has_extension
          ? fmt::format("{}{} (conflicted copy {} {}).{}", folder_part, segment.substr(0, dot), computer,
                        stamp, segment.substr(dot + 1))
          : fmt::format("{}{} (conflicted copy {} {})", folder_part, segment, computer, stamp);
  // The counter goes before the extension's "."; without an extension it
  // goes at the end, even when the computer's name holds a ".".
  const std::size_t ext_dot = has_extension ? first.rfind('.') : std::string::npos;

  // For "docs/report.pdf" on a computer named lab, the first try is "docs/report (conflicted copy
  // lab 2024-03-05 07-08-09).pdf" and the next one ends in "07-08-09) 2.pdf". n is the number the
  // next candidate will get: the round with n = 2 looks at the plain name, the round with n = 3 at
  // " 2".
  std::string candidate = first;
  for (int n = 2;; ++n) {
    auto path = resolve_local_path(root, candidate);
    if (!path) return std::unexpected(std::move(path.error()));
    // Links are not followed, so a link whose target is gone still counts as a taken name.
    if (platform::entry_kind(*path, false) == platform::EntryKind::none)
      return ConflictedCopy{candidate, std::move(*path)};
    // Tested after the look at the disk, so " 10000" is still tried, in the round with n = 10001,
    // before the search gives up.
    if (n > kMaxCopyNumber)
      return std::unexpected(SyncError::from_code(std::make_error_code(std::errc::file_exists),
                                                  "finding a free name for " + std::string(relative_path)));
    candidate = ext_dot == std::string::npos
                    ? fmt::format("{} {}", first, n)
                    : fmt::format("{} {}.{}", first.substr(0, ext_dot), n, first.substr(ext_dot + 1));
  }
}

// Host name and clock are read anew on each call, so a repeated search after a lost race may carry
// a later stamp.
std::expected<ConflictedCopy, SyncError> conflicted_copy_name(const fs::path& root,
                                                              std::string_view relative_path) {
  return conflicted_copy_name(root, relative_path, platform::host_name(),
                              std::chrono::system_clock::now());
}

std::expected<ConflictedCopy, SyncError> rename_to_conflicted_copy(const fs::path& root,
                                                                   std::string_view relative_path) {
  // Both names of the rename are resolved inside this one opened folder, which is why only last
  // names are passed to it.
  auto folder = open_item_folder(root, relative_path, false);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string_view name = last_name(relative_path);
  for (int attempt = 0;; ++attempt) {
    auto copy = conflicted_copy_name(root, relative_path);
    if (!copy) return std::unexpected(std::move(copy.error()));
    auto moved = folder->rename(name, *folder, last_name(copy->relative_path), false);
    if (moved) return std::move(*copy);
    // Only a name that has become taken is worth another search; other errors return at once. The
    // test with attempt + 1 ends the loop after the eighth failed rename, which is then reported
    // as file_exists.
    if (moved.error() != std::errc::file_exists || attempt + 1 == kRenameAttempts)
      return std::unexpected(SyncError::from_code(
          moved.error(), fmt::format("renaming {} to {}", (root / fs::path(std::string(relative_path))).string(),
                                     copy->local_path.string())));
  }
}

std::expected<ConflictedCopy, SyncError> keep_both(const UserSession& session, const fs::path& root,
                                                   std::string_view relative_path,
                                                   const fs::path& local_path, const WebFolderIds& known) {
  (void)local_path;  // the item is reached from root, one checked name at a time
  auto copy = rename_to_conflicted_copy(root, relative_path);
  if (!copy) return std::unexpected(std::move(copy.error()));

  // Stays empty for a copy at the top of the synced folder. For "docs/a (conflicted copy ...).txt"
  // the key looked up in known is "docs", without the slash.
  std::optional<std::string> parent;
  const std::size_t slash = copy->relative_path.rfind('/');
  if (slash != std::string::npos) {
    // A folder the pass already knows is used as it is: looking it up by name
    // could create a second one beside a folder shown locally as "X (2)".
    if (auto it = known.find(copy->relative_path.substr(0, slash)); it != known.end()) {
      parent = it->second;
    } else {
      auto found = ensure_web_folder(session, copy->relative_path);
      if (!found) return std::unexpected(std::move(found.error()));
      parent = std::move(*found);
    }
  }
  // The local rename is already done at this point and is not undone, so an error from here on
  // means that the copy exists locally under its new name.
  auto sent = upload_file(session, parent, copy->local_path, nullptr);
  if (!sent) return std::unexpected(SyncError::from_session(std::move(sent.error())));
  return copy;
}

std::expected<std::optional<BaseEntry>, SyncError> resolve_type_clash(
    const UserSession& session, const SyncFolder& folder, const FreeSpaceProbe& free_space,
    std::string_view relative_path, const WebItem& web, bool local_is_dir, SyncReport& report) {
  if (folder.mode == SyncMode::backup_only) {
    report.warnings.push_back(fmt::format("{}: is {} here but {} on the web; left both alone",
                                          relative_path, kind_name(local_is_dir), kind_name(web.is_dir())));
    return std::nullopt;
  }
  auto copy = rename_to_conflicted_copy(folder.local_path, relative_path);
  if (!copy) return std::unexpected(std::move(copy.error()));
  ++report.conflicts;
  record_event(report, ActivityKind::conflict, relative_path,
               fmt::format("was {} here, {} on the web", kind_name(local_is_dir), kind_name(web.is_dir())));
  auto outcome = download_file(session, folder, free_space, relative_path, web, nullptr, std::nullopt);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return record_download(report, relative_path, std::move(*outcome));
}

bool user_message(SyncReport& report, std::string_view relative_path, const SyncError& error) {
  if (const ApiError* api = error.api(); api != nullptr && is_auth_failure(*api)) {
    report.session_rejected = true;
    report.rejection_message = server_message(error);
    report.errors.push_back(fmt::format("{}: {}", relative_path, error.message()));
    return true;
  }
  if (is_in_use(error)) {
    ++report.busy;
    return false;
  }
  if (is_quota_exceeded(error)) {
    if (!report.uploads_paused) {
      report.uploads_paused = true;
      report.warnings.emplace_back(kOutOfStorageWarning);
    }
    return false;
  }
  if (is_transient(error)) {
    record_event(report, ActivityKind::error, relative_path, error.message());
    report.errors.push_back(fmt::format("{}: {}", relative_path, error.message()));
    return false;
  }
  report.problems.push_back(Problem{std::string(relative_path), problem_text(error)});
  return false;
}

bool is_quota_exceeded(const SyncError& error) {
  const ApiError* api = error.api();
  return api != nullptr && api->reply() != nullptr && api->reply()->code == "quota_exceeded";
}

}  // namespace sarvo::core::sync
