// The web-folder tree's rules, apart from its drawing: which folders show
// ticked, what a tick or an untick does to the excluded set, opening and
// closing a folder, the folders a reloaded tree opens again, and when the
// set-up screen warns that local copies will be removed. Pure; the folder
// set-up screen calls them on the window's thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/src/app_state.h"

namespace sarvo::ui {

// True when `path` is `ancestor` itself or lies inside it ("/"-separated, byte
// for byte).
[[nodiscard]] bool path_within(std::string_view path, std::string_view ancestor);

// A folder shows ticked unless its parent shows unticked or its own path is
// excluded.
[[nodiscard]] bool shown_ticked(const std::set<std::string>& excluded, std::string_view path,
                                bool parent_unticked);

// Ticking removes the path; unticking removes every entry inside it and adds
// the path, so the set never holds a folder beside one of its ancestors.
void set_ticked(std::set<std::string>& excluded, const std::string& path, bool ticked);

// A click on a folder's expander. Opening records the path in
// `expanded_paths`; closing forgets it. Returns true when the folder must be
// listed now: it opened with its subfolders unknown and no listing
// outstanding (a failed listing is retried this way).
[[nodiscard]] bool toggle_expanded(WebFolder& folder, std::set<std::string>& expanded_paths);

// Whether the folder is shown open.
[[nodiscard]] bool is_expanded(const WebFolder& folder, const std::set<std::string>& expanded_paths);

// The loaded folders that were open before the tree was reloaded and whose
// subfolders are not known yet, in tree order; each is marked as requested so
// that it is asked for once. A folder whose listing failed is left to a click.
[[nodiscard]] std::vector<std::string> folders_to_reopen(WebFolder& root,
                                                         const std::set<std::string>& expanded_paths);

// The "newly unticked" note: some excluded path is not covered by one of the
// previous exclusions.
[[nodiscard]] bool newly_unticked(const std::set<std::string>& excluded,
                                  const std::vector<std::string>& previous);

}  // namespace sarvo::ui
