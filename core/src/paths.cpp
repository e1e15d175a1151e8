/*
 * Works out where the program keeps its data and decides whether a folder may be synced. Folder
 * checks turn paths into comparison keys: a path is cleaned lexically, its existing part is
 * resolved on disk, missing names are put back, and the result is case-folded. Keys serve only for
 * comparing, while disk lookups and relative_path work on the unfolded path. protected_folders
 * gathers the folders to guard from the environment and the running program, and check_sync_folder
 * tests a choice against them. No state is kept between calls, so each answer reflects the
 * environment and disk at that moment.
 */
#include "core/src/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/src/crypto.h"
#include "core/src/text.h"
#include "platform/env.h"
#include "platform/process.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemFolders[] = {"/bin", "/boot", "/dev",  "/etc", "/lib", "/lib64",
                                               "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
// Removable drives are mounted here on many systems, as under /media elsewhere:
// a folder on such a drive is not a system folder although it lies below /run.
constexpr std::string_view kRemovableMediaKey = "/run/media";

// Path text for a user sentence: always valid UTF-8.
std::string display(const fs::path& path) { return to_valid_utf8(path.native()); }

// The root counts as a name of its own: "/srv/a" gives "/", "srv" and "a", so an absolute path
// never matches a relative one.
std::vector<fs::path> names_of(const fs::path& path) { return {path.begin(), path.end()}; }

bool same_names(const fs::path& a, const fs::path& b) {
  return std::ranges::equal(a, b, [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

// The text naming the file system a missing folder would be on: its mount point.
std::string drive_text(const fs::path& folder) {
  return display(platform::mount_point_of(folder).value_or(fs::path("/")));
}

// Links are resolved before the key is made, because a key is case-folded and can no longer be
// used to find the folder on disk.
std::string key_of(const fs::path& path) { return path_key(canonical_path(path)); }

// Tests both directions, since syncing a folder that contains a protected one would sync the
// protected one too.
bool related(std::string_view a, std::string_view b) {
  return is_same_or_inside(a, b) || is_same_or_inside(b, a);
}

}  // namespace

std::optional<fs::path> non_empty_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(std::move(*value));
}

// instance_id hashes this path, so changing the order of the choices or the final name also
// changes the id.
fs::path data_dir() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return *local / "Sarvo";
  // A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say.
  if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / "Sarvo";
  if (auto home = non_empty_env("HOME")) return *home / ".local" / "share" / "Sarvo";
  return platform::temp_dir() / "Sarvo";
}

std::string instance_id_for(const fs::path& data_folder) {
  std::string text = to_valid_utf8(data_folder.native());
  std::ranges::replace(text, '/', '\\');
  // Trailing separators are cut only after "/" has become "\", so "/home/me/Sarvo/" and
  // "/home/me/Sarvo" give the same id. The text is not normalised otherwise: a doubled "/" inside
  // it gives another id.
  text = to_lower_full(text);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  const auto digest = sha256(std::string_view(text));
  return to_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

std::string instance_id() { return instance_id_for(data_dir()); }

std::optional<std::string> pipe_name_override() {
  auto value = platform::get_env("SARVO_PIPE");
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

ProtectedFolders protected_folders() {
  ProtectedFolders out;
  out.data_folder = data_dir();
  for (std::string_view folder : kSystemFolders) {
    fs::path p(folder);
    // Neighbours that are the same folder count once.
    if (out.system_folders.empty() || !same_names(normalize_path(out.system_folders.back()), normalize_path(p))) {
      out.system_folders.push_back(std::move(p));
    }
  }
  for (std::string_view name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    if (auto root = non_empty_env(name)) out.onedrive_roots.push_back(std::move(*root));
  }
  // When the program's path cannot be found the field stays empty, and check_sync_folder then
  // skips that rule.
  if (auto program = platform::program_path(); program && program->has_parent_path()) {
    out.program_folder = program->parent_path();
  }
  out.user_folder = non_empty_env("USERPROFILE");
  if (!out.user_folder) out.user_folder = non_empty_env("HOME");
  return out;
}

// Keeps a stack of views into the path's own text and joins them at the end: "/a//b/../c/" keeps
// a, b, drops b, keeps c, and gives "/a/c".
fs::path normalize_path(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string_view> kept;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string_view name(text.data() + pos, slash - pos);
    if (name == "..") {
      // Links are not looked at, so "/link/../x" becomes "/x" wherever the link points. With
      // nothing left to remove, "/../x" also gives "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (!name.empty() && name != ".") {
      kept.push_back(name);
    }
    pos = slash + 1;
  }
  // Only a leading "/" is restored, so a relative path stays relative, and one with no names left
  // becomes the empty path.
  std::string out = !text.empty() && text.front() == '/' ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return fs::path(std::move(out));
}

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  fs::path candidate = normalize_path(path);
  while (!candidate.empty()) {
    if (platform::entry_kind(candidate, false) != platform::EntryKind::none) return candidate;
    fs::path parent = candidate.parent_path();
    // The parent of "/" is "/" itself, so without this test the walk would not end. A relative
    // path ends at the empty path instead.
    if (parent == candidate) break;
    candidate = std::move(parent);
  }
  return std::nullopt;
}

// With only /home/me existing, "/home/me/new/sub" resolves /home/me and then appends "new" and
// "sub". If nothing exists or resolving fails, the lexical form is returned.
fs::path canonical_path(const fs::path& path) {
  const fs::path n = normalize_path(path);
  const auto ancestor = nearest_existing_ancestor(n);
  if (!ancestor) return n;
  auto resolved = platform::real_path(*ancestor);
  if (!resolved) return n;
  // The names of n below the ancestor, which do not exist yet.
  auto rest = n.begin();
  // The ancestor was reached by cutting names off the end of n, so its name count is exactly the
  // number to skip.
  std::advance(rest, std::distance(ancestor->begin(), ancestor->end()));
  for (; rest != n.end(); ++rest) *resolved /= *rest;
  return normalize_path(*resolved);
}

std::string path_key(const fs::path& path) {
  std::string key = to_valid_utf8(normalize_path(path).native());
  std::ranges::replace(key, '\\', '/');
  while (!key.empty() && key.back() == '/') key.pop_back();
  return to_lower_full(key);
}

// The "/" test keeps "/data2" from counting as inside "/data". An empty b, the key of "/",
// contains every key that begins with "/".
bool is_same_or_inside(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

std::optional<std::string> relative_path(const fs::path& path, const fs::path& root) {
  const auto names = names_of(canonical_path(path));
  const auto root_names = names_of(canonical_path(root));
  // The size test must come before std::equal, which reads as many names from the path as the root
  // has. An empty root is refused because it would match as a prefix of everything.
  if (root_names.empty() || names.size() < root_names.size() ||
      !std::equal(root_names.begin(), root_names.end(), names.begin(),
                  [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); })) {
    return std::nullopt;
  }
  std::string out;
  for (auto it = names.begin() + static_cast<std::ptrdiff_t>(root_names.size()); it != names.end(); ++it) {
    if (!out.empty()) out.push_back('/');
    // Invalid bytes are replaced, so the text for such a name differs from the name on disk.
    out += to_valid_utf8(it->native());
  }
  return out;
}

std::string group_thousands(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits left is a multiple of three: 1234567 gets one
    // with 6 left and one with 3 left. The i > 0 test keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The rules run in this order; the first that applies gives the answer.
std::optional<std::string> check_sync_folder(std::string_view path_text, const ProtectedFolders& folders,
                                             bool require_drive) {
  const std::string t = trim_unicode_ws(path_text);
  if (t.empty()) return "Choose a folder first.";
  // NUL is the one character a path here cannot hold.
  if (t.find('\0') != std::string::npos) return "That is not a valid folder path.";
  if (t.front() != '/') return "Enter the full path of a folder, for example /home/you/Sarvo.";

  const fs::path chosen = normalize_path(t);
  // An unset std::function throws when called, so this test is what makes the drive check
  // optional.
  if (folders.drive_kind) {
    switch (folders.drive_kind(chosen)) {
      case DriveKind::Remote:
        return "That folder is on a network drive. Choose a folder on this computer or on a drive "
               "plugged into it.";
      case DriveKind::CdRom:
        return "That folder is on a CD/DVD drive, which can't be synced.";
      case DriveKind::NoRoot:
        if (require_drive) return fmt::format("The drive {} is not available.", drive_text(chosen));
        break;
      case DriveKind::Fixed:
      case DriveKind::Removable:
      case DriveKind::Unknown:
        break;
    }
  }

  const auto ancestor = nearest_existing_ancestor(chosen);
  if (!ancestor && require_drive) return fmt::format("The drive {} is not available.", drive_text(chosen));
  // This look follows links, unlike the one in nearest_existing_ancestor, so a link to a folder
  // passes.
  if (ancestor && platform::entry_kind(*ancestor, true) != platform::EntryKind::directory) {
    if (same_names(*ancestor, chosen)) return "That is a file, not a folder.";
    return fmt::format("{} is a file, not a folder.", display(*ancestor));
  }

  const fs::path c = canonical_path(chosen);
  const std::string key = path_key(c);
  // The mount test gets the canonical path and not the key, whose folded case may name another
  // folder.
  if (key.empty() || platform::is_mount_point(c)) {
    return "A whole drive can't be synced. Choose (or create) a folder on it, for example a \"Sarvo\" "
           "folder.";
  }

  std::optional<std::string> user_key;
  if (folders.user_folder && !folders.user_folder->empty()) user_key = key_of(*folders.user_folder);
  if (user_key && key == *user_key) {
    return "Your whole user folder can't be synced (it holds program settings and caches that change "
           "all the time). Choose a folder inside it, for example Documents or a new \"Sarvo\" folder.";
  }
  // Equality was answered above, so this catches only folders above the user's, such as /home for
  // /home/me.
  if (user_key && is_same_or_inside(*user_key, key)) {
    return "This folder holds whole user folders. Choose a folder inside your own user folder instead.";
  }
  // The empty test matters: an empty path has an empty key, which contains every absolute key, so
  // every choice would be refused.
  if (!folders.data_folder.empty() && related(key, key_of(folders.data_folder))) {
    return fmt::format(
        "This folder holds Sarvo's own data and logs ({}), which change all the time. Choose another "
        "folder.",
        display(folders.data_folder));
  }
  if (folders.program_folder && !folders.program_folder->empty() &&
      related(key, key_of(*folders.program_folder))) {
    return "This folder holds the Sarvo program itself. Choose another folder.";
  }

  // All keys are collected before any is compared, because the exemption below must know whether
  // the user folder is itself a system folder.
  std::vector<std::string> system_keys;
  for (const auto& folder : folders.system_folders) {
    if (!folder.empty()) system_keys.push_back(key_of(folder));
  }
  // A user folder kept below a system folder (/var/home/me on some systems)
  // is still the user's own: what lies inside it is not a system folder.
  const bool inside_own_folder =
      user_key && !user_key->empty() && is_same_or_inside(key, *user_key) &&
      std::ranges::find(system_keys, *user_key) == system_keys.end();
  // /run/media/me/disk/Pics is exempt from the /run rule, but /run/media itself is not.
  const bool on_removable_media = is_same_or_inside(key, kRemovableMediaKey) && key != kRemovableMediaKey;
  if (!inside_own_folder && !on_removable_media) {
    for (const auto& sk : system_keys) {
      if (related(key, sk)) {
        return fmt::format("{} is a system or program folder and can't be synced. Choose another folder.",
                           display(c));
      }
    }
  }
  return std::nullopt;
}

std::string DataDirError::message() const {
  return fmt::format("could not set up the data folder {}", display(folder));
}

std::vector<std::string> DataDirError::causes() const {
  // Comparing with std::errc goes through the portable error condition, so a matching system error
  // code is recognised too.
  if (code == std::errc::not_a_directory) return {fmt::format("{} is not a folder", display(folder))};
  if (code == std::errc::operation_not_permitted) {
    return {fmt::format("{} belongs to another user", display(folder))};
  }
  return {code.message()};
}

std::expected<void, DataDirError> ensure_data_dir(const fs::path& folder) {
  if (auto made = platform::make_private_dir(folder); !made) {
    return std::unexpected(DataDirError{folder, made.error()});
  }
  return {};
}

}  // namespace sarvo::core
