// The fault matrix of `sarvo sync`: for every request a pass makes and every
// fault the test server can inject, a pass over a mixed workload (new,
// changed, moved and deleted items on both sides, and one file changed on
// both) runs while every such request fails that way; then passes run
// without faults. However the faulted pass ended, the faultless passes
// settle, the sides agree, one more pass changes nothing, no item became two
// web nodes, nothing outside the folder changed, and every content either
// side held is still somewhere (in its place, as a conflicted copy, or in the
// web trash). Each cell is its own test, so ctest runs them side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fault_world.h"

namespace sarvo::e2e {
namespace {

struct Request {
  const char* name;
  const char* method;
  const char* path;
};
const Request kRequests[] = {
    {"feed", "GET", "/api/v1/changes"},
    {"listing", "GET", "/api/v1/nodes"},
    {"folder", "POST", "/api/v1/nodes/folder"},
    {"new_file", "POST", "/api/v1/nodes/file"},
    {"upload_address", "POST", "/api/v1/nodes/*/upload-url"},
    {"download_addresses", "POST", "/api/v1/nodes/*/download-urls"},
    {"chunk_put", "PUT", "/api/v1/blobs/*"},
    {"chunk_get", "GET", "/api/v1/blobs/*"},
    {"completion", "POST", "/api/v1/nodes/*/complete"},
    {"replace", "POST", "/api/v1/nodes/*/replace"},
    {"patch", "PATCH", "/api/v1/nodes/*"},
    {"trash", "POST", "/api/v1/nodes/trash"},
};

struct Injected {
  const char* name;
  json fault;  // the fault table's members besides method, path and times
};
std::vector<Injected> injected() {
  auto status = [](int code, const char* error) {
    return json{{"kind", "status"}, {"status", code}, {"error", error}, {"message", "injected"}};
  };
  return {
      {"500", status(500, "internal")},
      {"503", status(503, "unavailable")},
      {"429", status(429, "rate_limited")},
      {"408", status(408, "timeout")},
      {"404", status(404, "not_found")},
      {"409", status(409, "conflict")},
      {"400", status(400, "bad_request")},
      {"drop", {{"kind", "drop"}}},
      {"cut", {{"kind", "cut"}}},
      {"not_json", {{"kind", "raw"}, {"status", 200}, {"body", "<html>Service upgrade</html>"}}},
  };
}

struct Cell {
  Request request;
  Injected fault;
};
std::vector<Cell> cells() {
  std::vector<Cell> out;
  for (const auto& r : kRequests)
    for (const auto& f : injected()) out.push_back({r, f});
  return out;
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.request.name << " × " << cell.fault.name; }

class FaultMatrix : public FaultWorld, public ::testing::WithParamInterface<Cell> {};

TEST_P(FaultMatrix, PassesAfterTheFaultSettleAndLoseNothing) {
  const Cell& cell = GetParam();
  // The items both sides start from.
  write("a.txt", "a: first");
  write("b.txt", "b: to be moved here");
  write("c.txt", "c: to be deleted here");
  write("g.txt", "g: to be changed on both sides");
  write("Sub/d.txt", "d: stays");
  device_->put("w1.txt", "w1: to be changed on the web");
  device_->put("WebDir/w2.txt", "w2: to be moved on the web");
  device_->put("e.txt", "e: to be renamed on the web");
  device_->put("f.txt", "f: to be trashed on the web");
  RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // The mixed workload.
  write("new-local.txt", "new here");
  write("NewDir/x.txt", "x: new here, in a new folder");
  write("a.txt", "a: changed here");
  fs::rename(at("b.txt"), at("Sub/b.txt"));
  fs::remove(at("c.txt"));
  write("g.txt", "g: changed here");
  device_->put("web-new.txt", "new on the web");
  device_->put("WebNew/y.txt", "y: new on the web, in a new folder");
  device_->edit("w1.txt", "w1: changed on the web");
  device_->move("WebDir/w2.txt", "");
  device_->rename("e.txt", "e2.txt");
  device_->trash("f.txt");
  device_->edit("g.txt", "g: changed on the web");
  // Every content that is the latest of its item on either side, the deleted ones included.
  std::set<std::string> must_survive;
  for (const char* text : {"b: to be moved here", "c: to be deleted here", "d: stays", "w2: to be moved on the web",
                           "e: to be renamed on the web", "f: to be trashed on the web", "new here",
                           "x: new here, in a new folder", "a: changed here", "g: changed here", "new on the web",
                           "y: new on the web, in a new folder", "w1: changed on the web", "g: changed on the web"})
    must_survive.insert(sha_of(text));

  const bool listing = std::string_view(cell.request.name) == "listing";
  if (listing) control("feed", {{"omit_purged", true}});  // the pass lists folders only without the feed
  json fault = cell.fault.fault;
  fault["method"] = cell.request.method;
  fault["path"] = cell.request.path;
  fault["times"] = 0;  // every matching request until cleared
  clear_log();
  add_fault(fault);
  r = sync();
  SCOPED_TRACE("the faulted pass said:\n" + r.out + r.err);
  expect_clean_end(r);
  EXPECT_GT(faulted_requests(), 0u) << "the pass never made the request: " << r.out;
  clear_faults();
  if (listing) control("feed", {{"omit_purged", false}});

  expect_settles(must_survive);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                           return std::string(info.param.request.name) + "_" + info.param.fault.name;
                         });

}  // namespace
}  // namespace sarvo::e2e
