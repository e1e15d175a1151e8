/*
 * Runs the tray as a polling loop. Each tick takes one DaemonStatus snapshot, turns it into a
 * TrayView, sends the differences to the icon and then carries out the queued menu choices against
 * that same snapshot. TrayState remembers the last texts sent, so its starting values have to
 * agree with the rows tray_menu builds. The quit check comes last in a tick; when no icon could be
 * made, it is the only work the loop does.
 */
#include "syncd/src/tray.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/src/paths.h"
#include "platform/launch.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "syncd/src/log.h"
#include "syncd/src/pipe_server.h"
#include "syncd/src/status_line.h"
#include "syncd/src/tray_icon.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kTick{500};
constexpr std::string_view kNoIconLine = "no tray icon is shown: the service runs without one";

using Kind = platform::TrayMenuEntry::Kind;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Kept between ticks, so texts are set only when they change.
struct TrayState {
  std::shared_ptr<DaemonState> daemon;
  platform::TrayIcon icon;
  std::string status_line;
  // Starts as the text tray_menu gives the row, so the first tick relabels it only when syncing is
  // already paused. The view points at one of the two constants, so it owns nothing and cannot
  // dangle.
  std::string_view pause_label = kTrayPauseText;
};

// Returns a copy made under the lock, so the caller can use the address after the mutex is
// released.
std::string server_address(DaemonState& state) {
  std::lock_guard lock(state.server_url_mu);
  return state.server_url;
}

// The status is the one read at the start of the tick, not a fresh one, so the effect of an
// earlier choice in the same tick is not seen here.
void carry_out(TrayState& tray, const platform::TrayChoice& choice, const DaemonStatus& status) {
  DaemonState& state = *tray.daemon;
  switch (choice.entry) {
    // No return follows because quit_service ends the process; if it came back, control would run
    // on into the next case and launch the window.
    case kTrayQuit: quit_service(state);
    case kTrayOpen: launch_ui(); return;
    case kTrayOpenFolder:
      // The path is optional and is tested before it is dereferenced; without one the choice does
      // nothing.
      if (status.saved_path) open_in_explorer(*status.saved_path);
      return;
    case kTrayOpenWeb: open_in_explorer(server_address(state)); return;
    case kTraySyncNow:
      // A returned value is the reason for a refusal and is logged; an empty one means there is
      // nothing to report.
      if (auto refused = trigger_sync_now(state)) write_log(fmt::format("sync now: {}", *refused));
      return;
    case kTrayPause:
      // status.paused is the value before the toggle, so when it is true this call resumes, and
      // the log line below reads "resumed".
      apply_pause(tray.daemon, !status.paused);
      write_log(status.paused ? "syncing resumed from the tray" : "syncing paused from the tray");
      return;
    case kTrayAutostart:
      if (auto changed = apply_autostart(state, choice.checked); !changed) {
        write_log(fmt::format("could not change start at sign-in: {}", changed.error().message()));
        // The change did not take, so the check mark goes back to the opposite of what was asked
        // for.
        tray.icon.set_checked(kTrayAutostart, !choice.checked);
      }
      return;
    default: return;
  }
}

void tray_tick(TrayState& tray) {
  const DaemonStatus status = daemon_status(*tray.daemon);
  const TrayView view = tray_view(status, unix_now());
  if (view.status_line != tray.status_line) {
    tray.icon.set_label(kTrayStatus, view.status_line);
    tray.icon.set_title(fmt::format("Sarvo - {}", view.status_line));
    tray.status_line = view.status_line;
  }
  if (view.pause_label != tray.pause_label) {
    tray.icon.set_label(kTrayPause, view.pause_label);
    tray.pause_label = view.pause_label;
  }
  tray.icon.set_enabled(kTrayPause, view.pause_enabled);
  tray.icon.set_enabled(kTrayOpenFolder, view.open_folder_enabled);
  tray.icon.set_enabled(kTraySyncNow, view.sync_now_enabled);
  // Compared with the icon's own check state rather than a remembered copy, because carry_out
  // changes that state too.
  if (tray.icon.checked(kTrayAutostart) != view.autostart_checked)
    tray.icon.set_checked(kTrayAutostart, view.autostart_checked);
  for (const auto& choice : tray.icon.take_choices()) carry_out(tray, choice, status);
  if (quit_requested(*tray.daemon)) quit_service(*tray.daemon);
}

// Yields nothing only when creation fails. A desktop without a notification-area host is merely
// logged: the icon is still returned and the full tick runs.
std::optional<platform::TrayIcon> make_icon(const DaemonState& state) {
  const fs::path folder = platform::runtime_folder(state.data_folder);
  (void)platform::ensure_private_folder(folder);  // a failure shows as the icon file's
  const std::vector<std::uint8_t> image = draw_tray_icon();
  // The id comes from the data folder and goes into both the icon's id and its PNG name, which
  // ties the two to that folder.
  const std::string id = core::instance_id_for(state.data_folder);
  platform::TraySetup setup{
      .id = "sarvo-" + id,
      .icon_file = folder / fmt::format("tray-{}.png", id),
      .rgba = image,
      .width = kTrayIconSize,
      .height = kTrayIconSize,
      .title = "Sarvo",
      .menu = tray_menu(),
      .icon_click_entry = kTrayOpen,
  };
  auto icon = platform::TrayIcon::create(setup);
  if (!icon) {
    if (icon.error().kind == platform::TrayError::Kind::NoDisplay)
      write_log(kNoIconLine);
    else
      write_log(fmt::format("failed to create tray icon: {}", icon.error().message()));
    return std::nullopt;
  }
  write_log("tray icon created");
  if (!icon->host_present())
    write_log("failed to create tray icon: no notification-area host on this desktop shows it; "
              "the service runs without one");
  return std::move(*icon);
}

}  // namespace

// Row positions must match TrayEntry, with separators at 1, 5 and 9: "Sync now" is the seventh
// row, hence kTraySyncNow = 6. Adding or moving a row means renumbering the enum. Rows that depend
// on the status start disabled until a tick enables them.
std::vector<platform::TrayMenuEntry> tray_menu() {
  return {
      {Kind::Item, "Starting...", false},
      {Kind::Separator, {}},
      {Kind::Item, "Open Sarvo", true},
      {Kind::Item, "Open Sarvo folder", false},
      {Kind::Item, "Open Sarvo on the web", true},
      {Kind::Separator, {}},
      {Kind::Item, "Sync now", false},
      {Kind::Item, std::string(kTrayPauseText), false},
      {Kind::Check, "Start Sarvo when I sign in", true, false},
      {Kind::Separator, {}},
      {Kind::Item, "Quit Sarvo", true},
  };
}

// Signed in with a saved path but paused, the pause row reads "Resume syncing" and is enabled,
// while "Sync now" is disabled even if a syncing path is set.
TrayView tray_view(const DaemonStatus& status, std::uint64_t now_unix) {
  return {
      .status_line = tray_status_line(status, now_unix),
      .pause_label = status.paused ? kTrayResumeText : kTrayPauseText,
      .pause_enabled = status.logged_in_as.has_value() && status.saved_path.has_value(),
      .open_folder_enabled = status.saved_path.has_value(),
      .sync_now_enabled = status.syncing_path.has_value() && !status.paused,
      .autostart_checked = status.autostart,
  };
}

void tray_main(std::shared_ptr<DaemonState> state) {
  auto icon = make_icon(*state);
  if (!icon) {
    // This loop must not return, since the code below dereferences the icon, which is empty here.
    // The lambda holds its own shared_ptr, leaving the parameter to be moved on the other path.
    platform::run_main_loop(kTick, [state] {
      if (quit_requested(*state)) quit_service(*state);
    });
  }
  // Lives as long as the loop, which is the rest of the process.
  auto* tray = new TrayState{std::move(state), std::move(*icon), {}, kTrayPauseText};
  platform::run_main_loop(kTick, [tray] { tray_tick(*tray); });
}

void launch_ui() {
  const auto self = platform::program_path();
  if (!self || !self->has_parent_path()) return;
  if (auto started = platform::start_program(self->parent_path() / "sarvo-ui"); !started)
    write_log(fmt::format("could not launch sarvo-ui: {}", started.error().message()));
}

void open_in_explorer(std::string_view target) {
  // Folders are absolute paths; anything else is a web address, and only
  // http(s) ones are handed on (the server address comes from a request).
  auto opened = target.starts_with('/') ? platform::open_in_desktop(fs::path(std::string(target)))
                                        : platform::open_address_in_desktop(target);
  // The target may be text that came from a request, so it is escaped before it enters the log
  // line.
  if (!opened) write_log(fmt::format("could not open {}: {}", log_escape(target), opened.error().message()));
}

}  // namespace sarvo::syncd
