// Names through the console client as a user runs it, against a real
// sarvo-testserver process on loopback: local names that only Windows
// refuses go up and stay as they are, a case twin waits as a problem, and
// the longest name a folder here takes goes up from one computer and comes
// down on another, by `sarvo sync` and by `sarvo download`.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/api.h"
#include "core/src/session.h"
#include "tests/e2e/harness.h"
#include "tests/web_device.h"

namespace sarvo::e2e {
namespace {

using core::sync::testing::read_text;
using core::sync::testing::write_text;

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "ann password";
constexpr char kNothingToDo[] = "Downloaded 0, uploaded 0, removed locally 0, trashed remotely 0, conflicts 0.\n";

class LocalNamesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(SARVO_TESTSERVER_PATH, account_options(kEmail, kPassword), dir_.path());
  }

  // `sarvo ARGS` on the computer whose files live below `computer`.
  RunResult sarvo(std::vector<std::string> args, const std::string& computer = "one") {
    Env env = isolated_env(dir_.path() / computer);
    set_env(env, "SARVO_EMAIL", kEmail);
    set_env(env, "SARVO_PASSWORD", kPassword);
    args.insert(args.begin(), {"--server", server_->url()});
    RunResult r = run_program(SARVO_PATH, args, env, {}, 120s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
  }
  // Every file below the folder with its bytes.
  static std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[e.path().lexically_relative(folder).generic_string()] = read_text(e.path());
    return out;
  }
  // The web drive's top folder: each name with its node id.
  std::map<std::string, std::string> web_top() {
    std::map<std::string, std::string> out;
    auto session = core::sign_in(server_->url(), kEmail, kPassword, "checker", std::nullopt);
    EXPECT_TRUE(session) << session.error().message();
    if (!session) return out;
    auto children = core::list_children((*session)->client, "root");
    EXPECT_TRUE(children) << children.error().message();
    if (!children) return out;
    for (const core::Node& child : *children) out[core::node_name(**session, child.meta).value_or("?")] = child.id;
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(LocalNamesCommand, NamesOnlyWindowsRefusesStayAsTheyAre) {
  const fs::path folder = dir_.path() / "Sync";
  std::map<std::string, std::string> written;
  for (const std::string name : {"a:b.txt", "what?.txt", "CON.txt", "trail.", "x:y.txt", "x_y.txt", "x?y.txt",
                                 "case.txt"}) {
    write_text(folder / name, "bytes of " + name);
    written[name] = "bytes of " + name;
  }
  EXPECT_NE(sarvo({"sync", folder.string()}).out.find("uploaded 8,"), std::string::npos);

  write_text(folder / "CASE.txt", "bytes of CASE.txt");
  written["CASE.txt"] = "bytes of CASE.txt";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = sarvo({"sync", folder.string()});
    EXPECT_NE(r.out.find(kNothingToDo), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CASE.txt: The system does not allow this name"), std::string::npos) << r.out;
  }
  EXPECT_EQ(files_in(folder), written);
  std::set<std::string> web_names;
  for (const auto& [name, id] : web_top()) web_names.insert(name);
  written.erase("CASE.txt");
  std::set<std::string> uploaded;
  for (const auto& [name, bytes] : written) uploaded.insert(name);
  EXPECT_EQ(web_names, uploaded);
}

TEST_F(LocalNamesCommand, TheLongestNameGoesUpAndComesDown) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  name += std::string(255 - name.size() - 4, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  write_text(dir_.path() / "A" / name, "longest");

  EXPECT_NE(sarvo({"sync", (dir_.path() / "A").string()}, "one").out.find("uploaded 1,"), std::string::npos);
  const RunResult down = sarvo({"sync", (dir_.path() / "B").string()}, "two");
  EXPECT_NE(down.out.find("Downloaded 1,"), std::string::npos) << down.out;
  EXPECT_EQ(files_in(dir_.path() / "B"), (std::map<std::string, std::string>{{name, "longest"}}));

  const std::string id = web_top().at(name);
  fs::create_directories(dir_.path() / "C");
  (void)sarvo({"download", "--", id, (dir_.path() / "C" / name).string()}, "two");
  EXPECT_EQ(files_in(dir_.path() / "C"), (std::map<std::string, std::string>{{name, "longest"}}));
}

}  // namespace
}  // namespace sarvo::e2e
