// The notification-area icon with its menu. Lives on the main thread, inside
// the event loop of platform/main_loop.h: menu choices are queued as they come
// and taken by the caller's tick, so the caller never runs inside a desktop
// callback. Needs a display; without a notification-area host on the desktop
// the icon exists but nobody shows it (host_present says so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::platform {

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string label;
  bool enabled = true;
  bool checked = false;  // check entries only
};

struct TraySetup {
  // Names the icon on the desktop's bus; letters, digits and '-'.
  std::string id;
  // Where the icon picture is written as PNG (the desktop reads it from
  // there): an absolute path in a folder only this user can read.
  std::filesystem::path icon_file;
  // width x height pixels, 4 bytes each (R, G, B, A), rows top to bottom.
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
  std::string title;
  std::vector<TrayMenuEntry> menu;
  // The entry a click on the icon itself chooses, where the desktop passes
  // such clicks on.
  std::size_t icon_click_entry = 0;
};

// One menu choice, in the order they came. For a check entry the tick has
// already been flipped; `checked` is its new state.
struct TrayChoice {
  std::size_t entry = 0;
  bool checked = false;
  bool operator==(const TrayChoice&) const = default;
};

struct TrayError {
  enum class Kind { NoDisplay, IconFile };
  Kind kind;
  std::string detail;
  [[nodiscard]] std::string message() const;
};

class TrayIcon {
 public:
  // Call on the main thread, before run_main_loop. Entries are addressed by
  // their index in setup.menu.
  [[nodiscard]] static std::expected<TrayIcon, TrayError> create(const TraySetup& setup);
  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();

  // Whether the desktop has a notification-area host that shows the icon.
  [[nodiscard]] bool host_present() const;

  void set_title(std::string_view title);
  void set_label(std::size_t entry, std::string_view label);
  void set_enabled(std::size_t entry, bool enabled);
  // Changes the tick without counting as a choice.
  void set_checked(std::size_t entry, bool checked);
  [[nodiscard]] bool checked(std::size_t entry) const;

  // The choices made since the last call, oldest first.
  [[nodiscard]] std::vector<TrayChoice> take_choices();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarvo::platform
