// Path helpers every program shares: where the per-user data folder lies, the
// instance id that names the service's socket and locks, the socket-name
// override, and the checks on a folder chosen for syncing. Called by the
// service (folder check, mount, resume), the window and the sync pass.
//
// Paths are POSIX paths: absolute means beginning with "/", and "\" is an
// ordinary character in a name. None of these functions creates anything
// except ensure_data_dir, and none reports an error: a failed look at the
// disk counts as "not there" and canonicalising falls back to the lexical form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace sarvo::core {

using DriveKind = platform::DriveKind;  // Fixed 0, Removable 1, Remote 2, CdRom 3, NoRoot 4, Unknown 5

// What the folder check compares against, gathered once per check.
struct ProtectedFolders {
  std::filesystem::path data_folder;
  // /bin /boot /dev /etc /lib /lib64 /proc /run /sbin /sys /usr /var.
  std::vector<std::filesystem::path> system_folders;
  // OneDrive, OneDriveConsumer, OneDriveCommercial when set and not empty; only
  // the service's folder warnings use them.
  std::vector<std::filesystem::path> onedrive_roots;
  // The folder holding the running program's file.
  std::optional<std::filesystem::path> program_folder;
  // USERPROFILE when set and not empty, else HOME when set and not empty.
  std::optional<std::filesystem::path> user_folder;
  // Handed the chosen folder itself; absent after gathering, and then no drive
  // test is made. The service fills it with platform::drive_kind.
  std::function<DriveKind(const std::filesystem::path&)> drive_kind;
};

// $LOCALAPPDATA/Sarvo when that is set and not empty; else $XDG_DATA_HOME/Sarvo
// when that is absolute; else $HOME/.local/share/Sarvo when HOME is set and not
// empty; else Sarvo in the temporary folder. Creates nothing.
[[nodiscard]] std::filesystem::path data_dir();

// 12 lower-case hex digits: the first 6 bytes of SHA-256 over the data folder
// path with "/" turned into "\", fully Unicode lower-cased and without trailing
// "\". Every program computes it the same way, so it folds case even though
// the file system does not: it names the service's socket and locks, never a
// folder's saved state.
[[nodiscard]] std::string instance_id();
[[nodiscard]] std::string instance_id_for(const std::filesystem::path& data_folder);

// SARVO_PIPE when set, valid UTF-8 and not empty; otherwise none.
[[nodiscard]] std::optional<std::string> pipe_name_override();

[[nodiscard]] ProtectedFolders protected_folders();

// None when the folder is acceptable, else the problem sentence for the user.
// require_drive is true while the user is choosing the folder, false when the
// saved folder is resumed (an unplugged drive is then left to the sync pass).
// The text is trimmed of Unicode white space, then refused, first rule first:
// empty; holding NUL; not absolute; drive test says Remote, CdRom, or NoRoot
// while require_drive; the path or a folder above it is not a folder (a link
// to a folder counts as one); "/" or a mount point; the user folder itself, or
// a folder holding it; the data folder, a folder in it or around it; the same
// for the program folder and for each system folder. A folder inside the
// user's own folder (when that is not itself a system folder), or below
// /run/media where removable drives are mounted, is not a system folder.
// A folder that does not exist yet is fine when its nearest existing ancestor
// is a folder: the sync pass creates it.
[[nodiscard]] std::optional<std::string> check_sync_folder(std::string_view path_text,
                                                           const ProtectedFolders& folders,
                                                           bool require_drive);

// The full canonical form of a folder path (links resolved), also when its
// tail does not exist yet: the nearest existing ancestor is resolved and the
// missing names are appended.
[[nodiscard]] std::filesystem::path canonical_path(const std::filesystem::path& path);

// Comparison key: the normalised path as UTF-8 (invalid bytes become U+FFFD),
// "\" turned into "/", no trailing "/" ("/" itself gives the empty key), fully
// Unicode lower-cased. Folding case and "\" makes the folder checks refuse
// more, never less; it also makes two different Linux folders equal, so
// nothing that identifies a folder on disk (its saved state, its settle
// entries) may be keyed by it.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);

// True when a equals b, or a is longer, begins with b and has "/" right after
// it. Byte comparison of keys.
[[nodiscard]] bool is_same_or_inside(std::string_view a, std::string_view b);

// The part of path below root with "/" between its names (empty when they are
// the same folder), none when path is not root or inside it. Both are
// canonicalised first and compared name by name exactly as the file system
// does, so /Data/x is not inside /data.
[[nodiscard]] std::optional<std::string> relative_path(const std::filesystem::path& path,
                                                       const std::filesystem::path& root);

// 1234567 -> "1,234,567".
[[nodiscard]] std::string group_thousands(std::uint64_t count);

// Lexical, touches no disk: drops "." names, empty names and trailing "/";
// ".." removes the name before it, and is dropped when there is none.
[[nodiscard]] std::filesystem::path normalize_path(const std::filesystem::path& path);

// The normalised path or its closest ancestor that exists (a link at the end
// counts as existing, it is not followed); none when nothing on the way exists.
[[nodiscard]] std::optional<std::filesystem::path> nearest_existing_ancestor(
    const std::filesystem::path& path);

// The variable's value when set and not empty, as the system holds it.
[[nodiscard]] std::optional<std::filesystem::path> non_empty_env(std::string_view name);

// Why the data folder cannot be used.
struct DataDirError {
  std::filesystem::path folder;
  std::error_code code;  // not_a_directory, operation_not_permitted (another user's), or the system's
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
};

// Creates the data folder (and missing parents) with mode 0700, or makes an
// existing one of ours 0700; refuses one that is not a folder or belongs to
// another user, which matters when it falls back to the shared temporary folder.
[[nodiscard]] std::expected<void, DataDirError> ensure_data_dir(const std::filesystem::path& folder);

}  // namespace sarvo::core
