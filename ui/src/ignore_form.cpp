/*
 * Translates between the leave-out form, which holds ticked presets and free text, and the rules
 * file in the synced folder. Writing puts out two header lines, a marked block for each ticked
 * preset and then the user's own rules; parsing takes these apart again. The two must agree on the
 * markers and on the blank line that closes a block. Testing a name goes through the same written
 * text and the sync engine's own matcher, so it judges the form as it stands, saved or not.
 */
#include "ui/src/ignore_form.h"

#include <fmt/format.h>

#include "core/src/sync_engine/ignore.h"
#include "core/src/text.h"
#include "platform/atomic_file.h"

namespace sarvo::ui {
namespace {

namespace fs = std::filesystem;
using core::trim_unicode_ws;

constexpr std::string_view kHeader1 =
    "# Sarvo ignore rules. One pattern per line: * is any run of characters, ? is one character,";
constexpr std::string_view kHeader2 =
    "# a trailing / means folders only, a leading / means from the top folder, # starts a comment.";
constexpr std::string_view kPresetLine = "# preset: ";

bool has_content(std::string_view text) { return !trim_unicode_ws(text).empty(); }

// `text` without its trailing white space; the leading part stays as typed.
std::string_view trim_end(std::string_view text) {
  const std::string inner = trim_unicode_ws(text);
  // For "  *.bak " the trimmed text is found at 2 and is 5 long, so the first 7 bytes are
  // returned. The result is a view into the argument, not into the local string.
  if (inner.empty()) return {};
  // UTF-8 resynchronises, so the first match is where the leading space ends.
  return text.substr(0, text.find(inner) + inner.size());
}

// The pointer stays valid because the preset list is a static that is not changed after it is
// built.
const IgnorePreset* preset_named(std::string_view id) {
  for (const auto& preset : ignore_presets()) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

bool empty_form(const IgnoreForm& form) { return form.ticked_presets.empty() && !has_content(form.rules_text); }

}  // namespace

const std::vector<IgnorePreset>& ignore_presets() {
  static const std::vector<IgnorePreset> kPresets = {
      {"temp", "Temporary and system files", {"*.tmp", "*.temp", "~$*", ".~lock.*", "Thumbs.db", ".DS_Store"}},
      {"logs", "Log files", {"*.log"}},
      {"video", "Video files", {"*.mp4", "*.mov", "*.mkv", "*.avi", "*.wmv", "*.m4v", "*.webm"}},
      {"archives", "Archives and disk images", {"*.zip", "*.7z", "*.rar", "*.iso", "*.img"}},
      {"programs", "Programs and installers", {"*.exe", "*.msi"}},
      {"dev", "Developer folders", {"node_modules/", ".git/", "target/", "__pycache__/", ".venv/", ".gradle/"}},
  };
  return kPresets;
}

std::string write_ignore_rules(const IgnoreForm& form) {
  std::string out = fmt::format("{}\n{}\n\n", kHeader1, kHeader2);
  for (const auto& preset : ignore_presets()) {
    if (!form.ticked_presets.contains(std::string(preset.id))) continue;
    out += fmt::format("{}{}\n", kPresetLine, preset.id);
    for (const auto pattern : preset.patterns) out += fmt::format("{}\n", pattern);
    // The blank line ends the block for parse_ignore_form. Without it the user's first rule would
    // be taken for one of the preset's patterns and dropped.
    out += '\n';
  }
  if (has_content(form.rules_text)) out += fmt::format("{}\n", trim_end(form.rules_text));
  return out;
}

IgnoreForm parse_ignore_form(std::string_view text) {
  IgnoreForm form;
  // Text that is not valid UTF-8 gives an empty form.
  if (!core::is_valid_utf8(text)) return form;
  std::vector<std::string_view> kept;
  bool in_preset = false;
  std::size_t number = 0;
  for (const std::string_view line : core::sync::split_ignore_lines(text)) {
    const std::string trimmed = trim_unicode_ws(line);
    const std::size_t index = number++;
    // The tick stands for the patterns of a known block, and writing puts the preset's own list
    // back. A blank line or a comment ends the block.
    if (in_preset && !trimmed.empty() && trimmed.front() != '#') continue;
    if (trimmed.starts_with(kPresetLine)) {
      // A marker with an unknown name falls through and is kept as ordinary text, as are the
      // patterns after it.
      if (const auto* preset = preset_named(trim_unicode_ws(std::string_view(trimmed).substr(kPresetLine.size())))) {
        form.ticked_presets.insert(std::string(preset->id));
        in_preset = true;
        continue;
      }
    }
    in_preset = false;
    // The header is recognised by how its lines begin and only in the first two lines; the same
    // words further down are kept as the user's comment.
    if (index < 2 && (trimmed.starts_with("# Sarvo ignore rules") || trimmed.starts_with("# a trailing /"))) {
      continue;
    }
    // The line is kept as written, not trimmed, so the user's spacing comes back.
    kept.push_back(line);
  }
  // Blank lines left over from the header and the preset blocks are cut at both ends, while those
  // between rules stay. "# preset: logs", "*.log", "" and "*.bak" give the tick "logs" and the
  // text "*.bak".
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && !has_content(kept[first])) ++first;
  while (last > first && !has_content(kept[last - 1])) --last;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) form.rules_text += '\n';
    form.rules_text += kept[i];
  }
  return form;
}

IgnoreForm read_ignore_rules(const fs::path& folder) {
  auto text = platform::read_file(folder / core::sync::kIgnoreFileName, core::sync::kMaxIgnoreFileBytes);
  if (!text) return {};
  return parse_ignore_form(*text);
}

std::optional<bool> test_ignore_name(const IgnoreForm& form, std::string_view typed) {
  const std::string trimmed = trim_unicode_ws(typed);
  if (trimmed.empty()) return std::nullopt;
  std::string_view path = trimmed;
  // A trailing slash marks a folder and is then removed: "build/" is tested as the folder "build".
  const bool is_folder = path.ends_with('/');
  while (path.ends_with('/')) path.remove_suffix(1);
  // The path is lower-cased and its name taken by the matcher itself.
  return core::sync::is_ignored(core::sync::parse_ignore_rules(write_ignore_rules(form)), path, is_folder);
}

std::expected<void, std::error_code> save_ignore_form(const fs::path& folder, const IgnoreForm& form) {
  const fs::path file = folder / core::sync::kIgnoreFileName;
  // With no ticks and no rules the file is removed rather than written with its header alone.
  // Removing a file that does not exist is no error.
  if (empty_form(form)) {
    std::error_code error;
    fs::remove(file, error);
    if (error) return std::unexpected(error);
    return {};
  }
  // The name ends in ".tmp", so a pass never takes the half-written file for
  // an item to sync.
  fs::path temp = file;
  temp += ".tmp";
  return platform::write_file_atomically(file, write_ignore_rules(form), temp);
}

}  // namespace sarvo::ui
