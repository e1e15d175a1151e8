// A world for the fault tests of `sarvo sync`: a real sarvo-testserver process
// with its fault table, the real program run with short retry waits
// (SARVO_TEST_RETRY_MS), another device of the same account, a canary folder
// beside the synced one, and the checks every fault scenario ends with: the
// run survived (no crash, no hang, no sanitizer report), later passes settle,
// the sides agree, one more pass changes nothing, nothing outside the folder
// changed, and every content either side wrote still exists somewhere: in
// the folder (in its place or as a conflicted copy) or on the web, trash
// included.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/download.h"
#include "core/src/session.h"
#include "core/src/sync_engine/ignore.h"
#include "tests/e2e/harness.h"
#include "tests/support/cli_world.h"
#include "tests/sync_oracle.h"
#include "tests/web_device.h"

namespace sarvo::e2e {

using nlohmann::json;
using core::sync::testing::read_text;
using core::sync::testing::write_text;

inline constexpr char kFaultEmail[] = "ann@example.com";
inline constexpr char kFaultPassword[] = "ann password";

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string sha_of(const std::string& bytes) { return core::to_hex(core::sha256(bytes)); }

class FaultWorld : public CliWorld {
 protected:
  void SetUp() override {
    start_world(kFaultEmail, kFaultPassword);
    set_env(env_, "SARVO_TEST_RETRY_MS", "1");
    session_ = sign_in_elsewhere("other device");
    ASSERT_TRUE(session_);
    device_ = std::make_unique<core::sync::testing::WebDevice>(session_, dir_.path() / "device");
    folder_ = dir_.path() / "Sync";
    fs::create_directories(folder_);
    write_text(dir_.path() / "outside" / "canary.txt", "outside the folder");
  }

  RunResult sync(std::chrono::milliseconds timeout = 120s) {
    RunResult r = run_program(SARVO_PATH, {"--server", server_->url(), "sync", folder_.string()}, env_, {}, timeout);
    EXPECT_FALSE(r.timed_out) << "sarvo sync hung";
    return r;
  }
  // A run that may have failed, but only as a program failing cleanly does.
  static void expect_clean_end(const RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << "exit " << r.exit_code << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    if (r.exit_code == 1) {
      EXPECT_FALSE(r.err.empty()) << "a failed pass says why";
    }
  }

  void add_fault(json fault) { control("faults", fault); }
  void clear_faults() { control("faults/clear", json::object()); }
  // Requests logged since the last clear that a fault answered.
  std::size_t faulted_requests() {
    std::size_t n = 0;
    for (const auto& r : log())
      if (!r["fault"].get<std::string>().empty()) ++n;
    return n;
  }

  // Every file node the account has, live or trashed, from the changes feed:
  // read from 0 it gives the live nodes, from 1 every node changed since the
  // first (trashed ones included).
  std::vector<core::Node> all_file_nodes() {
    std::map<std::string, core::Node> by_id;
    for (const std::uint64_t since : {0, 1}) {
      std::uint64_t cursor = since;
      for (int page = 0; page < 1000; ++page) {
        auto answer = core::get_json(session_->client, "/api/v1/changes", {{"since", std::to_string(cursor)}});
        EXPECT_TRUE(answer) << answer.error().message();
        if (!answer) break;
        for (const auto& j : (*answer)["nodes"]) {
          auto node = core::read_node(j);
          if (node && node->type == "file") by_id[node->id] = std::move(*node);
        }
        cursor = (*answer)["cursor"].get<std::uint64_t>();
        if (!(*answer)["more"].get<bool>()) break;
      }
    }
    std::vector<core::Node> out;
    for (auto& [id, node] : by_id) out.push_back(std::move(node));
    return out;
  }
  // Hashes of every content on the web, trash included.
  std::multiset<std::string> web_contents() {
    std::multiset<std::string> out;
    const fs::path scratch = dir_.path() / "contents";
    fs::create_directories(scratch);
    for (const auto& node : all_file_nodes()) {
      // A trashed file's chunks are not served: it is brought back for the
      // fetch and trashed again.
      if (node.deleted_at) control("nodes/restore", {{"email", kFaultEmail}, {"id", node.id}});
      auto part = core::fetch_file_content(*session_, node, scratch / node.id, nullptr);
      if (node.deleted_at) {
        EXPECT_TRUE(core::trash_nodes(session_->client, node.id));
      }
      EXPECT_TRUE(part) << node.id << ": " << part.error().message();
      if (!part) continue;
      out.insert(core::sync::testing::file_sha256(*part));
      std::error_code ec;
      fs::remove(*part, ec);
    }
    return out;
  }
  // Hashes of every file in the folder a user would see (conflicted copies included).
  std::multiset<std::string> local_contents() {
    std::multiset<std::string> out;
    for (const auto& [path, item] : core::sync::testing::local_listing(folder_))
      if (!item.is_dir) out.insert(item.sha256);
    return out;
  }
  // The contents both sides hold now: what must survive whatever comes next.
  std::set<std::string> contents_now() {
    std::set<std::string> out;
    for (const auto& s : local_contents()) out.insert(s);
    for (const auto& [path, item] : core::sync::testing::web_listing(*session_, dir_.path() / "scratch"))
      if (!item.is_dir) out.insert(item.sha256);
    return out;
  }

  // Faultless passes until one has nothing to do (at most `passes`), then the
  // oracle: one more quiet pass and equal trees; then no two web nodes share
  // a name in a folder, every content in `must_survive` is somewhere, and
  // nothing outside the folder changed.
  void expect_settles(const std::set<std::string>& must_survive, int passes = 4) {
    bool quiet = false;
    std::string transcript;  // shown when the passes do not settle
    for (int i = 0; i < passes && !quiet; ++i) {
      const RunResult r = sync();
      expect_clean_end(r);
      transcript += r.out + r.err;
      quiet = r.exit_code == 0 && r.out.ends_with(core::sync::testing::kQuietSyncOutput) &&
              r.out.find("  error: ") == std::string::npos;
    }
    EXPECT_TRUE(quiet) << "no quiet pass within " << passes << " faultless passes:\n" << transcript;
    {
      SCOPED_TRACE("one more pass");
      const RunResult r = sync();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with(core::sync::testing::kQuietSyncOutput)) << transcript << r.out;
      core::sync::testing::expect_same_trees(*session_, folder_, dir_.path() / "scratch");
    }
    expect_no_twin_nodes();
    const auto local = local_contents();
    const auto web = web_contents();
    for (const auto& s : must_survive)
      EXPECT_TRUE(local.contains(s) || web.contains(s)) << "a content was lost: " << s.substr(0, 12);
    expect_outside_untouched();
  }

  void expect_outside_untouched() {
    EXPECT_EQ(read_text(dir_.path() / "outside" / "canary.txt"), "outside the folder");
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(dir_.path())) top.insert(e.path().filename().string());
    for (const auto& name : top)
      EXPECT_TRUE(name == "client" || name == "Sync" || name == "outside" || name == "device" ||
                  name == "scratch" || name == "contents" || name == "server-env" || name.starts_with("server."))
          << "written outside the folder: " << name;
  }

  // No two live web nodes share a name in one folder: nothing was sent twice.
  void expect_no_twin_nodes() {
    std::vector<std::string> folders = {"root"};
    while (!folders.empty()) {
      const std::string id = folders.back();
      folders.pop_back();
      auto children = core::list_children(session_->client, id);
      ASSERT_TRUE(children) << children.error().message();
      std::map<std::string, int> names;
      for (const auto& child : *children) {
        auto name = core::node_name(*session_, child.meta);
        ASSERT_TRUE(name);
        EXPECT_EQ(++names[*name], 1) << "two web nodes named " << *name;
        if (child.type == "folder") folders.push_back(child.id);
      }
    }
  }

  fs::path at(const std::string& rel) const { return folder_ / rel; }
  void write(const std::string& rel, const std::string& text) { write_text(at(rel), text); }

  std::shared_ptr<core::UserSession> session_;
  std::unique_ptr<core::sync::testing::WebDevice> device_;
  fs::path folder_;
};

}  // namespace sarvo::e2e
