/*
 * Works on three things the caller owns: the loaded folder tree, the set of open paths and the set
 * of excluded paths. An exclusion is stored at the top of an unticked branch, so a folder's tick
 * also needs its parent's answer. Opening or reloading marks folders as requested and tells the
 * caller which to list; nothing is sent from here.
 */
#include "ui/src/folder_tree.h"

#include <algorithm>

namespace sarvo::ui {
namespace {

void collect_reopen(WebFolder& folder, const std::set<std::string>& expanded_paths,
                    std::vector<std::string>& out) {
  if (!folder.children) {
    // The root has an empty path and is not returned.
    if (!folder.path.empty() && expanded_paths.contains(folder.path) && !folder.requested &&
        !folder.error) {
      folder.requested = true;
      out.push_back(folder.path);
    }
    return;
  }
  // The children of a folder that is shown closed stay as they are until it
  // opens again.
  if (!folder.path.empty() && !expanded_paths.contains(folder.path)) return;
  for (auto& child : *folder.children) collect_reopen(child, expanded_paths, out);
}

}  // namespace

bool path_within(std::string_view path, std::string_view ancestor) {
  if (!path.starts_with(ancestor)) return false;
  // "photos2" begins with "photos" but the next byte is no slash, so it lies outside. An empty
  // ancestor covers only the empty path.
  return path.size() == ancestor.size() || (!ancestor.empty() && path[ancestor.size()] == '/');
}

bool shown_ticked(const std::set<std::string>& excluded, std::string_view path, bool parent_unticked) {
  return !parent_unticked && !excluded.contains(std::string(path));
}

void set_ticked(std::set<std::string>& excluded, const std::string& path, bool ticked) {
  if (ticked) {
    excluded.erase(path);
    return;
  }
  // Unticking "a" in {"a/b", "ab"} leaves {"a", "ab"}.
  std::erase_if(excluded, [&](const std::string& entry) {
    return entry.size() > path.size() && path_within(entry, path);
  });
  excluded.insert(path);
}

bool is_expanded(const WebFolder& folder, const std::set<std::string>& expanded_paths) {
  return expanded_paths.contains(folder.path);
}

bool toggle_expanded(WebFolder& folder, std::set<std::string>& expanded_paths) {
  if (expanded_paths.erase(folder.path) > 0) return false;
  expanded_paths.insert(folder.path);
  if (folder.children || folder.requested) return false;
  folder.requested = true;
  folder.error.reset();
  return true;
}

std::vector<std::string> folders_to_reopen(WebFolder& root, const std::set<std::string>& expanded_paths) {
  std::vector<std::string> out;
  collect_reopen(root, expanded_paths, out);
  return out;
}

bool newly_unticked(const std::set<std::string>& excluded, const std::vector<std::string>& previous) {
  return std::ranges::any_of(excluded, [&](const std::string& path) {
    // With "a" excluded before, "a/b" is nothing new, but "c" is.
    return std::ranges::none_of(previous, [&](const std::string& old) { return path_within(path, old); });
  });
}

}  // namespace sarvo::ui
