// Which folder the leave-out screen writes to, and a save that fails: the
// rules go only into the folder the service syncs or has saved, never into
// one merely typed on the set-up screen.
#include "ui/src/screens_ignore.h"

#include <gtest/gtest.h>

#include "ui/src/app_state.h"

namespace sarvo::ui {
namespace {

TEST(LeaveOutScreen, WritesIntoTheSyncedOrSavedFolderOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::string> syncing, saved;
    std::optional<std::string> folder;
  };
  const std::vector<Case> cases = {
      {"syncing", "/s/now", "/s/saved", "/s/now"},
      {"saved only", std::nullopt, "/s/saved", "/s/saved"},
      {"neither: not the typed folder", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.folder_path = "/typed/but/not/synced";
    state.snapshot.syncing_path = c.syncing;
    state.snapshot.saved_path = c.saved;
    const auto folder = leave_out_folder(state);
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder);
  }
}

TEST(LeaveOutScreen, AFailedSaveShowsWhyAndStays) {
  struct Case {
    std::string_view name;
    std::optional<std::string> saved;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"no folder", std::nullopt, "Could not save the rules: no folder is set up for syncing"},
      {"folder gone", "/nonexistent-sarvo-folder", "Could not save the rules: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.screen = Screen::LeaveOutScreen;
    state.snapshot.saved_path = c.saved;
    state.leave_out_presets = {"logs"};
    save_ignore_rules(state);
    EXPECT_EQ(state.banner, c.banner);
    EXPECT_EQ(state.screen, Screen::LeaveOutScreen);
    EXPECT_EQ(state.leave_out_presets, std::set<std::string>{"logs"}) << "the form keeps its edits";
  }
}

}  // namespace
}  // namespace sarvo::ui
