// The form of the files-to-leave-out screen and the ignore file it edits: the
// fixed presets, the file text built from the form and read back into it, the
// name tester (the sync pass's own matcher on the form's current text), and
// the save that replaces the file whole. Pure except for the file functions;
// called on the window's thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sarvo::ui {

struct IgnorePreset {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> patterns;
};

// The six presets in the order of the screen and of the file.
[[nodiscard]] const std::vector<IgnorePreset>& ignore_presets();

struct IgnoreForm {
  std::set<std::string> ticked_presets;
  std::string rules_text;
  bool operator==(const IgnoreForm&) const = default;
};

// The file text: two header lines, an empty line, a block per ticked preset in
// table order ("# preset: id", its patterns, an empty line), then the own
// rules with their trailing white space removed and a line feed.
[[nodiscard]] std::string write_ignore_rules(const IgnoreForm& form);

// The form a file text stands for: preset blocks become ticks (lines directly
// under a preset line are its patterns and are dropped), the header is dropped
// on lines 0 and 1 only, everything else is an own rule; outer blank lines go.
[[nodiscard]] IgnoreForm parse_ignore_form(std::string_view text);
// The form of ".sarvoignore" in `folder`; missing, unreadable, too large or not
// UTF-8: an empty form.
[[nodiscard]] IgnoreForm read_ignore_rules(const std::filesystem::path& folder);

// Whether a typed name would be left out by the form's rules: none when it is
// blank; a trailing "/" makes it a folder; a leading "/" stays part of the
// path. "\" is an ordinary character in names here, as it is to the pass.
// Only the rules count, not the built-in never-synced names.
[[nodiscard]] std::optional<bool> test_ignore_name(const IgnoreForm& form, std::string_view typed);

// Writes the form to ".sarvoignore" in `folder` through ".sarvoignore.tmp",
// renamed over it, so that a pass reading it at any moment sees the old rules
// or the new ones, never a part. An empty form deletes the file (a missing
// file counts as done).
[[nodiscard]] std::expected<void, std::error_code> save_ignore_form(const std::filesystem::path& folder,
                                                                    const IgnoreForm& form);

}  // namespace sarvo::ui
