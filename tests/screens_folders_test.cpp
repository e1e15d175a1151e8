// The folder set-up screen drawn without a window: the folder check's
// warnings last only while the folder and mode they were given for stay.
#include "ui/src/screens_folders.h"

#include <gtest/gtest.h>

#include "tests/ui_headless.h"
#include "ui/src/app_state.h"

namespace sarvo::ui {
namespace {

TEST(FoldersScreen, WarningsGoWhenTheFolderOrModeChanges) {
  struct Case {
    std::string_view name;
    std::string folder;
    SyncMode mode;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unchanged", "/home/ann/Sarvo", SyncMode::backup_only, true},
      {"another folder typed", "/home/ann/Other", SyncMode::backup_only, false},
      {"another mode chosen", "/home/ann/Sarvo", SyncMode::sync, false},
  };
  testing::HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    // No web folders are asked for: the tree counts as requested.
    state.web_tree_requested = true;
    state.pending_confirmation =
        PendingConfirmation{{"This folder already has 3 files."}, "/home/ann/Sarvo", SyncMode::backup_only};
    state.folder_path = c.folder;
    state.mode = c.mode;
    ui.frame([&] { folders_screen(state); });
    EXPECT_EQ(state.pending_confirmation.has_value(), c.kept);
  }
}

}  // namespace
}  // namespace sarvo::ui
