// The download core against the in-process test server: round trips in each
// address mode with the bytes reported, retried and final failures (each
// leaving no part file), nodes refused before any request, content that does
// not match its metadata, bounded chunk answers, and cancelling.
#include "core/src/download.h"

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/progress.h"
#include "core/src/text.h"
#include "core/src/upload.h"
#include "tests/transfer_world.h"

namespace sarvo::core::testing {
namespace {

using nlohmann::json;
using testserver::FaultKind;

// One full chunk of plain content, 8 * 1024 * 1024 bytes. Sizes below are built from it to fix the
// number of chunks: kMiB8 + 9 gives two, 2 * kMiB8 + 1 gives three.
constexpr std::uint64_t kMiB8 = 8'388'608;

// Adds to the transfer world what the download tests share. Its helpers clear the server's request
// log after their own traffic, so the counts in a test cover the download alone.
class Download : public TransferWorld {
 protected:
  // Returns a node, so it can't use ASSERT: a failed upload is recorded and an empty node handed
  // back. The local source stays under root_ for comparing hashes later.
  Node upload(const std::string& name, std::uint64_t size, std::uint32_t seed = 3) {
    const fs::path path = write_file(name, size, seed);
    auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
    EXPECT_TRUE(uploaded) << uploaded.error().message();
    server_->clear_requests();
    return uploaded ? uploaded->node : Node{};
  }

  // Polls the request log every 2 ms, for about 6 seconds at most, and gives false if the request
  // never shows up. Meant for a helper thread while the test's own thread is inside the download.
  bool wait_for_request(std::string_view method, std::string_view path) {
    for (int i = 0; i < 3000; ++i) {
      if (!requests(method, path).empty()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Leaves the node's content alone and seals new metadata for it.
  void set_meta(const Node& node, const std::string& meta_text) {
    // Sealed with the session's master key, so the client can open it and believes the size it
    // names. The caller's node still holds the old metadata and has to be read again.
    auto patched = update_node(session_->client, node.id, seal_b64(session_->master_key, meta_text), std::nullopt);
    ASSERT_TRUE(patched) << patched.error().message();
    server_->clear_requests();
  }
};

// Relative addresses lead to the server's own blob paths, presigned ones to separate paths used
// without credentials. NoBatches keeps relative addresses but turns the batch request for them
// off.
enum class Mode { Relative, Presigned, NoBatches };

class DownloadModes : public Download, public ::testing::WithParamInterface<Mode> {};

TEST_P(DownloadModes, RoundTripReportsBytesAndUsesTheModesAddresses) {
  const Mode mode = GetParam();
  server_->set_transfer(transfer_settings(
      mode == Mode::Presigned ? testserver::TransferMode::Presigned : testserver::TransferMode::Relative,
      mode != Mode::NoBatches));
  // The sizes cover an empty file, a single short chunk, and 16777217 bytes, which is two full
  // chunks and a third of one byte.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, 2 * kMiB8 + 1}) {
    SCOPED_TRACE(size);
    const fs::path source = write_file(fmt::format("in{}", size), size, 11);
    auto progress = std::make_shared<SyncProgress>();
    progress->begin_progress("Uploading", 1);
    set_progress(*session_, progress);
    auto uploaded = upload_file(*session_, std::nullopt, source, nullptr);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    // The byte counters are checked only for files that have content; an empty one moves no bytes
    // to report.
    if (size > 0) {
      EXPECT_EQ(progress->info()->current_bytes_done, size);
      EXPECT_EQ(progress->info()->current_bytes_total, size);
    }

    server_->clear_requests();
    progress->begin_progress("Downloading", 1);
    const fs::path dest = root_ / fmt::format("out{}.bin", size);
    auto part = fetch_file_content(*session_, uploaded->node, dest, nullptr);
    // Detached before the assertion below can leave the test; the next round attaches its own
    // progress object.
    set_progress(*session_, nullptr);
    ASSERT_TRUE(part) << part.error().message();
    // The download hands back the part file and leaves the target name untouched, so the caller
    // decides when the finished content takes its place.
    EXPECT_EQ(*part, root_ / fmt::format("out{}.bin.sarvo-part", size));
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(file_sha256(*part), file_sha256(source));
    if (size > 0) {
      EXPECT_EQ(progress->info()->current_bytes_done, size);
      EXPECT_EQ(progress->info()->current_bytes_total, size);
    }

    const auto batches = requests("POST", "/api/v1/nodes/*/download-urls");
    const auto chunks = uploaded->node.chunk_count;
    // Without chunks there is nothing to ask for: the empty part file is made without a single
    // request.
    if (chunks == 0) {
      EXPECT_TRUE(server_->requests().empty());
      continue;
    }
    // One batch request covers the whole file, here {"from":0,"to":2} for three chunks. With
    // batches refused it is still one: after the refusal the client goes on to the blob paths
    // without asking again for each chunk.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].body, fmt::format(R"({{"from":0,"to":{}}})", chunks - 1));
    const auto gets = requests("GET", mode == Mode::Presigned ? "/presigned/*" : "/api/v1/blobs/*");
    ASSERT_EQ(gets.size(), chunks);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      if (mode != Mode::Presigned) {
        EXPECT_EQ(gets[i].path, fmt::format("/api/v1/blobs/{}/{}", uploaded->node.id, i));
      }
      // The Authorization header goes with requests to the server's own blob paths only. A
      // presigned address has to work without it, so the session's credentials are not sent there.
      EXPECT_EQ(gets[i].authorization.has_value(), mode != Mode::Presigned);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AddressModes, DownloadModes,
                         ::testing::Values(Mode::Relative, Mode::Presigned, Mode::NoBatches),
                         [](const auto& info) {
                           // The suffix becomes part of the test's name, where GoogleTest takes
                           // only letters, digits and underscores. The return after the switch
                           // covers a value outside the three enumerators.
                           switch (info.param) {
                             case Mode::Relative: return std::string("Relative");
                             case Mode::Presigned: return std::string("Presigned");
                             case Mode::NoBatches: return std::string("BatchesRefused");
                           }
                           return std::string();
                         });

TEST_F(Download, PassingFailuresAreRetried) {
  struct Case {
    std::string name;
    testserver::Fault fault;
    std::size_t chunk1_gets;
  };
  const std::string chunk1 = "/api/v1/blobs/*/1";
  // The file has two chunks and the faults hit the second. A count of 2 is the failed request and
  // its retry; the dropped connection adds libcurl's own repeat. In the last row the batch request
  // fails instead, so chunk 1 is fetched just once.
  const Case cases[] = {
      // libcurl itself sends a request again once when a reused connection closes
      // without a byte of answer; the server drops that one too.
      {"dropped connection", kind_fault("GET", chunk1, FaultKind::Drop), 3},
      {"body cut short", kind_fault("GET", chunk1, FaultKind::Cut), 2},
      {"unavailable", status_fault("GET", chunk1, 503), 2},
      {"too many requests", status_fault("GET", chunk1, 429, "rate_limited"), 2},
      {"batch unavailable", status_fault("POST", "/api/v1/nodes/*/download-urls", 502), 1},
  };
  const Node node = upload("a.bin", kMiB8 + 9);
  const std::string want = file_sha256(root_ / "a.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    server_->add_fault(c.fault);
    auto part = fetch_file_content(*session_, node, root_ / "a.out", nullptr);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(file_sha256(*part), want);
    EXPECT_EQ(requests("GET", "/api/v1/blobs/*/1").size(), c.chunk1_gets);
    // A failed chunk drops its address, so the retry asks for a batch from it again.
    EXPECT_EQ(requests("POST", "/api/v1/nodes/*/download-urls").size(), 2u);
  }
}

TEST_F(Download, ExpiredPresignedAddressIsFetchedAgain) {
  server_->set_transfer(transfer_settings(testserver::TransferMode::Presigned));
  const Node node = upload("b.bin", kMiB8 + 1);
  // Holding the first GET back for 300 ms gives the helper thread, which looks every 2 ms, time to
  // expire the addresses after they were handed out and before they are used.
  server_->add_fault(delay_fault("GET", "/presigned/*", 300ms));
  std::jthread expire([&] {
    if (wait_for_request("POST", "/api/v1/nodes/*/download-urls")) server_->expire_transfer_addresses();
  });
  auto part = fetch_file_content(*session_, node, root_ / "b.out", nullptr);
  expire.join();
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(file_sha256(*part), file_sha256(root_ / "b.bin"));
  const auto gets = requests("GET", "/presigned/*");
  // Three for two chunks: chunk 0 is refused with 403, then fetched through a new address, then
  // chunk 1. The second batch request below is where the new addresses come from.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].status, 403);
  EXPECT_EQ(requests("POST", "/api/v1/nodes/*/download-urls").size(), 2u);
}

TEST_F(Download, FinalFailuresEndItAndLeaveNoPartFile) {
  struct Case {
    std::string name;
    testserver::Fault fault;
    std::string message;
    std::size_t gets;
    std::size_t next_gets;  // at most: a chunk is opened while later ones may already be fetched
  };
  const std::string chunk0 = "/api/v1/blobs/*/0";
  // A 404 and a chunk that does not open end the download at the first answer. A 503 and an
  // overlong answer count as passing failures and are tried six times, which is why those faults
  // are set to 6; the last error is the one reported. The length limit is one sealed chunk:
  // 8388608 bytes plus 28 for nonce and tag, 8388636.
  const Case cases[] = {
      {"missing chunk", status_fault("GET", chunk0, 404, "not_found", "gone"), "server error 404 not_found: gone", 1, 0},
      {"unavailable throughout", status_fault("GET", chunk0, 503, "unavailable", "later", 6),
       "server error 503 unavailable: later", 6, 0},
      {"chunk that does not open", raw_fault("GET", chunk0, 200, std::string(100, 'x')),
       CryptoError::open_failed().message(), 1, 1},
      {"answer far above a chunk", raw_fault("GET", chunk0, 200, std::string(100u << 20, 'x'), 6),
       "network error: the answer is longer than 8388636 bytes", 6, 0},
  };
  const Node node = upload("c.bin", kMiB8 + 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    server_->add_fault(c.fault);
    auto part = fetch_file_content(*session_, node, root_ / "c.out", nullptr);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message(), c.message);
    EXPECT_EQ(requests("GET", chunk0).size(), c.gets);
    // An upper bound, since fetching ahead depends on timing: chunk 1 may or may not have been
    // requested when chunk 0 turns out not to open.
    EXPECT_LE(requests("GET", "/api/v1/blobs/*/1").size(), c.next_gets);
    EXPECT_FALSE(fs::exists(root_ / "c.out.sarvo-part"));
    // A fault that was not used up would otherwise hit the next case and change its counts.
    server_->clear_faults();
  }
}

TEST_F(Download, NodesThatCannotBeRightAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::uint64_t meta_size;
    std::uint64_t chunk_count;
    std::uint64_t chunk_size;
    std::string message;
  };
  // Each row breaks one rule by the smallest step or nearly so: 4294967296 is one more than 32
  // bits hold, 67108865 one above 64 MiB, and 16777217 one byte more than two chunks of 8388608.
  // The two middle rows give size 0, which counts as unknown, so the size check does not answer
  // before the limit under test.
  const Case cases[] = {
      {"size without chunks", 5, 0, kMiB8,
       "unexpected response shape: the file's metadata says 5 bytes but its 0 chunks hold at most 0"},
      {"count beyond 32 bits", 0, 4'294'967'296, kMiB8,
       "unexpected response shape: the file has 4294967296 chunks, more than 4294967295"},
      {"chunk above 64 MiB", 0, 1, (64u << 20) + 1,
       "unexpected response shape: the file's chunk size 67108865 is above 67108864"},
      {"size beyond the chunks", 2 * kMiB8 + 1, 2, kMiB8,
       "unexpected response shape: the file's metadata says 16777217 bytes but its 2 chunks hold at most "
       "16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        insert_file_node({{"name", "x"}, {"size", c.meta_size}}, c.chunk_count, c.chunk_size);
    // Read through the server's inspection call before the log is cleared, so that an empty log
    // afterwards speaks for the download alone.
    auto node = read_node(json::parse(*server_->inspect_node(kEmail, id))["node"]);
    ASSERT_TRUE(node);
    server_->clear_requests();
    const fs::path dest = root_ / "d.out";
    auto part = fetch_file_content(*session_, *node, dest, nullptr);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message(), c.message);
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(root_ / "d.out.sarvo-part"));
  }
}

TEST_F(Download, ContentMustMatchTheSizeItsMetadataGives) {
  struct Case {
    std::string name;
    std::string meta;
    std::string message;  // empty: succeeds
  };
  // The content is 10 bytes throughout and only the metadata changes. A stated size is binding in
  // both directions, whereas 0 or metadata without a usable size leaves the length unchecked.
  const Case cases[] = {
      {"one byte short", R"({"name":"e","size":11})", "unexpected response shape: the server sent 10 bytes of the file's 11"},
      {"one byte over", R"({"name":"e","size":9})", "unexpected response shape: the server sent more than the file's 9 bytes"},
      {"size unknown", R"({"name":"e","size":0})", ""},
      {"metadata not an object", R"([1])", ""},
  };
  const Node node = upload("e.bin", 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_meta(node, c.meta);
    // The size comes from the metadata inside the node passed in, so the node is read again after
    // the change; the earlier copy would still say 10.
    auto fresh = read_node(json::parse(*server_->inspect_node(kEmail, node.id))["node"]);
    ASSERT_TRUE(fresh);
    auto part = fetch_file_content(*session_, *fresh, root_ / "e.out", nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(part) << part.error().message();
      EXPECT_EQ(fs::file_size(*part), 10u);
    } else {
      ASSERT_FALSE(part);
      EXPECT_EQ(part.error().message(), c.message);
      EXPECT_FALSE(fs::exists(root_ / "e.out.sarvo-part"));
    }
  }
  // Metadata sealed with another key does not open: the stored size is only the progress total.
  auto other = update_node(session_->client, node.id, seal_b64(SecretKey::random(), std::string_view("{}")),
                           std::nullopt);
  ASSERT_TRUE(other);
  auto part = fetch_file_content(*session_, *other, root_ / "e.out", nullptr);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(file_sha256(*part), file_sha256(root_ / "e.bin"));
}

TEST_F(Download, CancelStopsAndLeavesNoPartFile) {
  const Node node = upload("f.bin", 2 * kMiB8 + 1);
  // With chunk 1 held back for 20 seconds, the cancel flag, set once chunk 0 has been requested,
  // arrives while the download is still under way. Chunk 2 must then not be requested.
  server_->add_fault(delay_fault("GET", "/api/v1/blobs/*/1", 20s));
  std::atomic<bool> cancel{false};
  std::jthread stopper([&] {
    if (wait_for_request("GET", "/api/v1/blobs/*/0")) cancel.store(true);
  });
  auto part = fetch_file_content(*session_, node, root_ / "f.out", &cancel);
  // Joined before the log is read, so the helper thread is done with the server and the flag by
  // then.
  stopper.join();
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "stopped before it finished");
  EXPECT_FALSE(fs::exists(root_ / "f.out.sarvo-part"));
  EXPECT_TRUE(requests("GET", "/api/v1/blobs/*/2").empty());
  server_->clear_faults();
}

TEST(PartFile, SitsBesideTheTarget) {
  EXPECT_EQ(part_file_path("/a/b/c.txt"), fs::path("/a/b/c.txt.sarvo-part"));
  EXPECT_EQ(part_file_path("c.txt"), fs::path("c.txt.sarvo-part"));
  // A path that ends in a slash has an empty file name, so the suffix alone becomes the name
  // inside that folder.
  EXPECT_EQ(part_file_path("/a/b/"), fs::path("/a/b/.sarvo-part"));
}

// A name too long for its suffix gets a part name that still fits, begins as
// the name does, is cut between characters and differs for every name.
TEST(PartFile, LongNamesGetAShortenedUniqueName) {
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += e_acute;  // 240 bytes of two-byte characters
  struct Case {
    std::string_view label;
    std::string name;
    bool shortened;
  };
  // The suffix takes 11 bytes, so 244 is the longest name that still fits into 255 and 245 is the
  // first to be shortened. The rows with 255 and 254 + 1 bytes share their first 254 bytes, so a
  // name made only by cutting would come out the same for both.
  const Case cases[] = {
      {"fits exactly", std::string(244, 'a'), false},
      {"one byte over", std::string(245, 'a'), true},
      {"longest name", std::string(255, 'a'), true},
      {"same start, other end", std::string(254, 'a') + "b", true},
      {"two-byte characters", accents + std::string(15, 'z'), true},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string part = part_file_name(c.name);
    EXPECT_LE(part.size(), kMaxNameBytes);
    EXPECT_TRUE(part.ends_with(".sarvo-part"));
    // Fails if the cut falls inside one of the two-byte characters.
    EXPECT_TRUE(is_valid_utf8(part));
    EXPECT_TRUE(seen.insert(part).second);
    if (c.shortened) {
      // The '~' ends the part kept from the original name, and more than 200 bytes of it have to
      // survive. Without a '~' the whole part name is compared, suffix included, and the check
      // fails.
      EXPECT_TRUE(c.name.starts_with(part.substr(0, part.find('~'))));
      EXPECT_GT(part.find('~'), 200u);
    } else {
      EXPECT_EQ(part, c.name + ".sarvo-part");
    }
    EXPECT_EQ(part_file_path("/a/" + c.name), fs::path("/a") / part);
  }
}

}  // namespace
}  // namespace sarvo::core::testing
