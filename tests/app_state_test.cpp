// The window's state at start: the server it signs in to (SARVO_SERVER over
// the built-in default) and the folder it proposes; and the screens' titles.
#include "ui/src/app_state.h"

#include <gtest/gtest.h>

#include "tests/ui_rig.h"

namespace sarvo::ui {
namespace {

class AppStateTest : public testing::WindowWorld {};

TEST_F(AppStateTest, ServerAndFolderAtStart) {
  // For server and home, nullopt removes the variable while "" sets it to nothing; the second row
  // expects the built-in server, so an empty SARVO_SERVER counts as no override.
  struct Case {
    std::string_view name;
    std::optional<std::string> server;
    std::optional<std::string> home;
    std::string expected_server;
    std::filesystem::path expected_folder;
  };
  const Case cases[] = {
      {"built-in server", std::nullopt, "/home/ann", SARVO_DEFAULT_SERVER, "/home/ann/Sarvo"},
      {"empty override", "", "/home/ann", SARVO_DEFAULT_SERVER, "/home/ann/Sarvo"},
      {"override", "http://127.0.0.1:8080", "/home/ann", "http://127.0.0.1:8080", "/home/ann/Sarvo"},
      {"no home", std::nullopt, std::nullopt, SARVO_DEFAULT_SERVER, platform::temp_dir() / "Sarvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so each row sets or removes both variables
    // before make_app_state. Without the unset branch the "no home" row would still see the server
    // of the row before it.
    c.server ? platform::set_env("SARVO_SERVER", *c.server) : platform::unset_env("SARVO_SERVER");
    c.home ? platform::set_env("HOME", *c.home) : platform::unset_env("HOME");
    auto state = make_app_state();
    EXPECT_EQ(state->server, c.expected_server);
    EXPECT_EQ(state->folder_path, c.expected_folder.string());
    EXPECT_EQ(state->screen, Screen::SignInScreen);
  }
  // Keeps an override from reaching later tests in this process, whichever row ran last.
  platform::unset_env("SARVO_SERVER");
}

TEST(ScreenTitles, FoldersScreenNamesItselfByTheSavedFolder) {
  // none has no saved_path and saved has one; that difference alone turns the title from "Set up
  // syncing" into "Folders".
  DaemonStatus none;
  DaemonStatus saved;
  saved.saved_path = "/data/saved";
  EXPECT_EQ(screen_title(Screen::FoldersScreen, none), "Set up syncing");
  EXPECT_EQ(screen_title(Screen::FoldersScreen, saved), "Folders");
  EXPECT_EQ(screen_title(Screen::NotRunningScreen, none), "Sarvo isn't running");
  EXPECT_EQ(screen_width(Screen::AccountScreen), 520);
  EXPECT_TRUE(has_brand_column(Screen::NotRunningScreen));
  EXPECT_FALSE(has_brand_column(Screen::AccountScreen));
}

}  // namespace
}  // namespace sarvo::ui
