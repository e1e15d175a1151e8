// Answers a broken or hostile server might give, put in front of `sarvo sync`
// by the test server's fault table as the feed's and the listing's answer:
// impossible sizes and chunk counts, folders inside themselves, names that
// could escape the folder or are not names at all, duplicate ids, a cursor
// going backwards. (Bodies far too large for the control interface to take
// are in oversized_answers_test.) Each must end as an item error or a
// failed pass with its text: never a crash, a hang, a write outside the
// folder or the removal of a local file. Once the server answers truthfully
// again, the sides come into step and nothing was lost.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/fault_world.h"

namespace sarvo::e2e {
namespace {

class HostileAnswers : public FaultWorld {
 protected:
  // A node record as a server sends it, its name sealed with the account's key.
  json node(const std::string& id, const json& parent, const std::string& type, const std::string& name,
            json size = 4, json chunk_count = 1) {
    const std::string meta =
        json{{"name", name}, {"size", size.is_number_unsigned() ? size : json(0)}, {"mtime", 1}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    json n = {{"id", id},
              {"parent_id", parent},
              {"type", type},
              {"meta", core::seal_b64(session_->master_key, meta)},
              {"wrapped_key", type == "file" ? json(core::seal_b64(session_->master_key, core::SecretKey::random().bytes()))
                                             : json(nullptr)},
              {"size", size},
              {"chunk_size", 8388608},
              {"chunk_count", chunk_count},
              {"has_thumb", false},
              {"seq", 1},
              {"deleted_at", nullptr}};
    return n;
  }
  // Answers every feed and listing request with these nodes until cleared.
  void answer_with(const json& nodes, std::uint64_t cursor = 1000, bool more = false) {
    const json feed = {{"nodes", nodes}, {"cursor", cursor}, {"more", more}, {"purged", json::array()}};
    add_fault({{"method", "GET"}, {"path", "/api/v1/changes"}, {"kind", "raw"}, {"status", 200},
               {"body", feed.dump(-1, ' ', false, json::error_handler_t::replace)}, {"times", 0}});
    add_fault({{"method", "GET"}, {"path", "/api/v1/nodes"}, {"kind", "raw"}, {"status", 200},
               {"body", json{{"nodes", nodes}}.dump(-1, ' ', false, json::error_handler_t::replace)},
               {"times", 0}});
  }
};

TEST_F(HostileAnswers, NoAnswerCrashesEscapesOrRemoves) {
  struct Case {
    std::string name;
    std::function<json()> nodes;
  };
  const json top = nullptr;
  const std::vector<Case> cases = {
      {"negative size", [&] { return json::array({node("neg", top, "file", "neg.txt", -5)}); }},
      {"huge size",
       [&] {
         return json::array({node("huge", top, "file", "huge.txt", json(18446744073709551615ull), 2199023255552ull)});
       }},
      {"size as a float", [&] { return json::array({node("flt", top, "file", "f.txt", 1e300)}); }},
      {"chunk count below the size",
       [&] { return json::array({node("few", top, "file", "few.txt", 100000000, 1)}); }},
      {"chunk count above the size",
       [&] { return json::array({node("many", top, "file", "many.txt", 10, 1000000)}); }},
      {"folder inside itself",
       [&] { return json::array({node("loop", "loop", "folder", "Loop")}); }},
      {"two folders inside each other",
       [&] {
         return json::array({node("la", "lb", "folder", "A"), node("lb", "la", "folder", "B"),
                             node("lc", top, "folder", "C"), node("ld", "lc", "folder", "D")});
       }},
      {"names that are not names",
       [&] {
         json out = json::array();
         int i = 0;
         for (const std::string& name : std::vector<std::string>{"", ".", "..", "../../outside/canary.txt", "a/b", "sub/../../x", "..\\..\\x",
                                        std::string("nul\0here", 8), "tab\there\x01\x7f", std::string(5000, 'n')})
           out.push_back(node("bad" + std::to_string(i++), top, "file", name));
         out.push_back(node("dotdir", top, "folder", ".."));
         out.push_back(node("under", "dotdir", "file", "escaped.txt"));
         return out;
       }},
      {"duplicate ids",
       [&] {
         return json::array({node("dup", top, "file", "one.txt"), node("dup", top, "folder", "two"),
                             node("dup", "dup", "file", "three.txt")});
       }},
      {"a node over a local file",
       [&] { return json::array({node("over", top, "file", "keep.txt", 3, 1)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("keep.txt", "local file that must stay");
    write("Docs/note.txt", "another local file");
    const auto before = contents_now();
    answer_with(c.nodes());
    const RunResult r = sync();
    expect_clean_end(r);
    // When the hostile node is taken for a web edit of keep.txt, the local text
    // moves to a conflicted copy first; either way it never gives way to other bytes.
    if (fs::exists(at("keep.txt"))) {
      EXPECT_EQ(read_text(at("keep.txt")), "local file that must stay") << r.out << r.err;
    }
    EXPECT_TRUE(local_contents().contains(sha_of("local file that must stay")));
    EXPECT_TRUE(local_contents().contains(sha_of("another local file")));
    expect_outside_untouched();
    clear_faults();
    expect_settles(before);
  }
}

TEST_F(HostileAnswers, AFeedGoingBackwardsOrOverflowingFailsThePass) {
  write("a.txt", "a");
  device_->put("w.txt", "web w");
  const RunResult first = sync();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto before = contents_now();
  struct Case {
    std::string name;
    json answer;
  };
  const std::vector<Case> cases = {
      {"cursor back to zero with more to come",
       {{"nodes", json::array()}, {"cursor", 0}, {"more", true}, {"purged", json::array()}}},
      {"cursor back to zero, said to be the end",
       {{"nodes", json::array()}, {"cursor", 0}, {"more", false}, {"purged", json::array()}}},
      {"cursor negative", {{"nodes", json::array()}, {"cursor", -7}, {"more", false}, {"purged", json::array()}}},
      {"purged ids that are not text",
       {{"nodes", json::array()}, {"cursor", 99999}, {"more", false}, {"purged", json::array({1, nullptr})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_fault({{"method", "GET"}, {"path", "/api/v1/changes"}, {"kind", "raw"}, {"status", 200},
               {"body", c.answer.dump()}, {"times", 0}});
    const RunResult r = sync();
    expect_clean_end(r);
    EXPECT_EQ(read_text(at("a.txt")), "a");
    EXPECT_EQ(read_text(at("w.txt")), "web w");
    clear_faults();
    expect_settles(before);
  }
}

}  // namespace
}  // namespace sarvo::e2e
