// The web-folder tree's tick rules, opening and re-opening, with the tree
// answers applied as the window applies them.
#include "ui/src/folder_tree.h"

#include <gtest/gtest.h>

#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

using Set = std::set<std::string>;

// The set keeps just the topmost unticked folders. Unticking "Work" therefore replaces "Work/Old"
// and "Work/Old/x", and ticking "Work" again brings the whole subtree back. "Workshop" must
// survive, which means paths are compared by whole folder names and not by leading characters.
TEST(FolderTree, TicksEditTheExcludedSet) {
  struct Step {
    std::string path;
    bool ticked;
  };
  struct Case {
    std::string_view name;
    Set before;
    std::vector<Step> steps;
    Set after;
  };
  const std::vector<Case> cases = {
      {"untick a parent of an unticked child", {"Work/Old"}, {{"Work", false}}, {"Work"}},
      {"tick it again", {"Work"}, {{"Work", true}}, {}},
      {"untick then tick", {}, {{"Work/Old", false}, {"Work", false}, {"Work", true}}, {}},
      {"a sibling with a common prefix stays", {"Workshop", "Work/Old/x"}, {{"Work", false}}, {"Work", "Workshop"}},
      {"ticking a child under an unticked parent changes nothing", {"Work"}, {{"Work/Old", true}}, {"Work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since set_ticked changes the set in place and the cases are const.
    Set excluded = c.before;
    for (const auto& step : c.steps) set_ticked(excluded, step.path, step.ticked);
    EXPECT_EQ(excluded, c.after);
  }
}

TEST(FolderTree, ChildrenOfAnUntickedFolderShowUntickedUntilItIsTicked) {
  Set excluded;
  set_ticked(excluded, "Work/Old", false);
  set_ticked(excluded, "Work", false);
  // The last argument says whether the parent is shown unticked. False fits a top-level folder.
  EXPECT_FALSE(shown_ticked(excluded, "Work", false));
  // The child is drawn disabled under an unticked parent.
  EXPECT_FALSE(shown_ticked(excluded, "Work/Old", !shown_ticked(excluded, "Work", false)));
  // Unticking the parent removed the child's own exclusion, so ticking the parent is enough to
  // show both as ticked.
  set_ticked(excluded, "Work", true);
  EXPECT_TRUE(shown_ticked(excluded, "Work", false));
  EXPECT_TRUE(shown_ticked(excluded, "Work/Old", false));
}

// The note is due when an excluded path is neither in the previous list nor below one of its
// folders. "Photos/2020" was already covered by "Photos", but "Photos2" was not.
TEST(FolderTree, NewlyUntickedNote) {
  struct Case {
    std::string_view name;
    Set excluded;
    std::vector<std::string> previous;
    bool note;
  };
  const std::vector<Case> cases = {
      {"nothing unticked", {}, {}, false},
      {"a new exclusion", {"Photos"}, {}, true},
      {"the same as before", {"Photos"}, {"Photos"}, false},
      {"inside a previous one", {"Photos/2020"}, {"Photos"}, false},
      {"only a common prefix", {"Photos2"}, {"Photos"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newly_unticked(c.excluded, c.previous), c.note);
  }
}

// Builds the answer a worker would send for a folder listing. An empty path means the root of the
// tree.
WorkerMessage folders(std::string path, std::vector<std::string> names) {
  WorkerMessage m;
  m.kind = WorkerMessage::Kind::FolderListResult;
  m.result = Response{Response::Folders{std::move(names)}};
  m.path = std::move(path);
  return m;
}
// Keeps the kind and path of a listing answer and replaces just the result, so a failure reaches
// the same folder as a success would.
WorkerMessage list_error(std::string path, std::string text) {
  WorkerMessage m = folders(std::move(path), {});
  m.result = Response{Response::Error{std::move(text)}};
  return m;
}

// The folder's children must be loaded and `i` in range, as neither is checked.
WebFolder& child(WebFolder& parent, std::size_t i) { return (*parent.children)[i]; }

TEST(FolderTree, OpeningListsOnceAndRetriesAFailure) {
  AppState state;
  apply_message(state, folders("", {"Photos", "Work"}));
  // This reference points into the root's list of children. It stays usable while answers for
  // "Work" arrive, but not after the tree is reset below.
  WebFolder& work = child(*state.web_tree, 1);
  // The return value says whether the caller must request a listing, not whether the folder is now
  // open. Opening an unloaded folder gives true.
  EXPECT_TRUE(toggle_expanded(work, state.expanded_paths));
  EXPECT_TRUE(is_expanded(work, state.expanded_paths));
  apply_message(state, list_error("Work", "network error"));
  ASSERT_TRUE(work.error);
  EXPECT_TRUE(folders_to_reopen(*state.web_tree, state.expanded_paths).empty()) << "a failure waits for a click";
  EXPECT_FALSE(toggle_expanded(work, state.expanded_paths));  // closing
  EXPECT_TRUE(toggle_expanded(work, state.expanded_paths));   // opening again retries
  EXPECT_FALSE(work.error);
  apply_message(state, folders("Work", {"Old"}));
  // This call closes the folder and the next one opens it again. Both give false, the second
  // because the children are already there.
  EXPECT_FALSE(toggle_expanded(work, state.expanded_paths));
  EXPECT_FALSE(toggle_expanded(work, state.expanded_paths)) << "loaded subfolders need no request";
  // An answer for a folder that is no longer in the tree changes nothing.
  state.web_tree.reset();
  // The root answer creates the tree anew, this time without "Work", so the following answer finds
  // no folder to fill and must not attach itself to "Photos".
  apply_message(state, folders("", {"Photos"}));
  apply_message(state, folders("Work", {"Gone"}));
  ASSERT_EQ(state.web_tree->children->size(), 1u);
  EXPECT_FALSE(child(*state.web_tree, 0).children);
}

// Each answer reveals one more level, so the remembered paths are requested step by step.
// "Photos/2020" is never asked for, because its parent is not among the expanded paths.
TEST(FolderTree, AReloadedTreeOpensAgainOneRequestPerLevel) {
  AppState state;
  state.expanded_paths = {"Work", "Work/Old", "Photos/2020"};  // Photos itself was closed
  std::vector<std::string> asked;
  // Asking also marks the returned folders as being loaded, which is why a second call straight
  // afterwards comes back empty. `asked` gathers the requests of the whole test to show that none
  // was repeated.
  const auto reopen = [&] {
    auto paths = folders_to_reopen(*state.web_tree, state.expanded_paths);
    asked.insert(asked.end(), paths.begin(), paths.end());
    return paths;
  };
  apply_message(state, folders("", {"Photos", "Work"}));
  EXPECT_EQ(reopen(), std::vector<std::string>{"Work"});
  EXPECT_TRUE(reopen().empty()) << "asked once while outstanding";
  apply_message(state, folders("Work", {"Old", "New"}));
  EXPECT_EQ(reopen(), std::vector<std::string>{"Work/Old"});
  apply_message(state, folders("Work/Old", {}));
  EXPECT_TRUE(reopen().empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"Work", "Work/Old"}));
  // An empty listing leaves an empty list, not an absent one. That difference marks the folder as
  // loaded and prevents another request.
  EXPECT_TRUE(child(child(*state.web_tree, 1), 0).children->empty());
}

}  // namespace
}  // namespace sarvo::ui
