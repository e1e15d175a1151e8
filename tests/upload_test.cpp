// The upload pipeline against the in-process test server: what the server
// receives, what a failure does to the pending node (purged, or remembered and
// resumed at the failed chunk), cancelling, expired pre-signed addresses,
// thumbnails, and the pending-upload registry's reuse rule.
#include "core/src/upload.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/download.h"
#include "tests/transfer_world.h"

namespace sarvo::core::testing {
namespace {

using nlohmann::json;

// 8 * 1024 * 1024, the plaintext size of a full chunk and the chunk_size sent to the server.
// Sealing adds 28 bytes to a chunk, so a full one travels as 8,388,636 bytes.
constexpr std::uint64_t kMiB8 = 8'388'608;

// Lists the member names in the order they were written. This needs ordered_json: the plain json
// type sorts its keys and would hide a change of order.
std::vector<std::string> member_names(const std::string& body) {
  const auto parsed = nlohmann::ordered_json::parse(body);
  std::vector<std::string> names;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) names.push_back(it.key());
  return names;
}

// The helpers read the server's request log, so what they return covers the time since the last
// clear_requests(). A test that uploads more than once clears the log before the part it wants to
// look at.
class Upload : public TransferWorld {
 protected:
  // Waits (bounded) until the server has logged a request of `method` on `path`.
  bool wait_for_request(std::string_view method, std::string_view path) {
    // 3000 sleeps of 2 ms bound the wait to a little over six seconds. The helper threads rely on
    // that bound: if the request never comes they get false, leave the file or flag alone and can
    // still be joined.
    for (int i = 0; i < 3000; ++i) {
      if (!requests(method, path).empty()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The node ids named by chunk PUTs on relative addresses, in order.
  std::vector<std::string> put_nodes() {
    std::vector<std::string> ids;
    for (const auto& r : requests("PUT", "/api/v1/blobs/*")) {
      // For "/api/v1/blobs/n1/3" the rest is "n1/3" and the id "n1". A chunk sent several times
      // adds its node id several times.
      const std::string rest = r.path.substr(std::string("/api/v1/blobs/").size());
      ids.push_back(rest.substr(0, rest.find('/')));
    }
    return ids;
  }

  // Reads the number after the last slash, so repeated attempts show up as repeated indexes. It
  // fits uploads without a thumbnail only: a path ending in "thumb" would make std::stoull throw.
  std::vector<std::uint64_t> put_indexes() {
    std::vector<std::uint64_t> out;
    for (const auto& r : requests("PUT", "/api/v1/blobs/*"))
      out.push_back(std::stoull(r.path.substr(r.path.rfind('/') + 1)));
    return out;
  }

  // Gives the first id of the purge request, or an empty string when there was no purge or more
  // than one. Callers assert that the result is not empty, which is how they check for exactly one
  // purge request.
  std::string purged_id() {
    const auto purges = requests("POST", "/api/v1/nodes/purge");
    if (purges.size() != 1) return {};
    return json::parse(purges[0].body)["ids"][0].get<std::string>();
  }

  // Expects that exactly one node was purged and that the server forgot it.
  void expect_purged_and_gone() {
    const std::string node = purged_id();
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node_state(node), "gone");
  }

  // Fetches the node back through the download code, so an equal hash shows that the stored chunks
  // open with the node's key and join up in the right order. The output path is the same for each
  // call, so calls must not overlap.
  std::string content_sha(const Node& node) {
    const fs::path out = root_ / "check.out";
    auto done = download_content(*session_, node, out, nullptr);
    EXPECT_TRUE(done) << done.error().message();
    return file_sha256(out);
  }
};

TEST_F(Upload, ServerReceivesTheFormatsByteOrderedBodyAndSealedChunks) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunks;
    std::vector<std::uint64_t> put_sizes;
  };
  // The sizes sit around the chunk boundary. One byte more than a full chunk makes two chunks, the
  // second holding 1 + 28 = 29 bytes; an empty file has none, so its stored size is 0.
  const Case cases[] = {
      {0, 0, {}},
      {1, 1, {29}},
      {kMiB8, 1, {kMiB8 + 28}},
      {kMiB8 + 1, 2, {kMiB8 + 28, 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The log builds up over the cases; without clearing it, the counts and the order checks below
    // would include the previous file's requests.
    server_->clear_requests();
    const fs::path path = write_file(fmt::format("f{}.bin", c.size), c.size);
    auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->size, c.size);
    // The two sizes differ on purpose: uploaded->size is the plaintext length, while the node
    // carries the sealed length. For 8,388,609 bytes in two chunks that is 8,388,665.
    EXPECT_EQ(uploaded->node.size, c.size + 28 * c.chunks);
    EXPECT_EQ(node_state(uploaded->node.id), "live");

    const auto created = requests("POST", "/api/v1/nodes/file");
    ASSERT_EQ(created.size(), 1u);
    // The comparison is on order as well as on names, so adding, dropping or moving a member of
    // the request body fails here.
    EXPECT_EQ(member_names(created[0].body),
              (std::vector<std::string>{"chunk_count", "chunk_size", "has_thumb", "meta", "parent_id", "size",
                                        "wrapped_key"}));
    const json body = json::parse(created[0].body);
    EXPECT_EQ(body["chunk_count"], c.chunks);
    EXPECT_EQ(body["chunk_size"], kMiB8);
    EXPECT_EQ(body["has_thumb"], false);
    EXPECT_TRUE(body["parent_id"].is_null());
    EXPECT_EQ(body["size"], c.size + 28 * c.chunks);

    std::vector<std::uint64_t> sizes;
    for (const auto& put : requests("PUT", "*")) sizes.push_back(put.body_size);
    EXPECT_EQ(sizes, c.put_sizes);
    std::vector<std::uint64_t> want_indexes;
    for (std::uint64_t i = 0; i < c.chunks; ++i) want_indexes.push_back(i);
    EXPECT_EQ(put_indexes(), want_indexes);
    // An empty file asks for no address at all; the last request completes the node.
    if (c.chunks == 0) {
      EXPECT_TRUE(requests("POST", "/api/v1/nodes/*/upload-url").empty());
    }
    const auto all = server_->requests();
    ASSERT_FALSE(all.empty());
    // Completion has to be the last request, after the chunks have arrived; for an empty file it
    // directly follows the creation of the node.
    EXPECT_EQ(all.back().path, fmt::format("/api/v1/nodes/{}/complete", uploaded->node.id));
    EXPECT_EQ(all.back().body, "{}");
    EXPECT_EQ(content_sha(uploaded->node), file_sha256(path));
  }
}

TEST_F(Upload, MetadataDescribesTheFile) {
  struct Case {
    std::string name;
    std::string mime;
    bool has_taken;
  };
  // The upper-case JPG shows that the type does not depend on the letter case, and a.tar.gz that
  // the last extension decides. An unknown or absent extension falls back to
  // application/octet-stream.
  const Case cases[] = {
      {"notes.txt", "text/plain", false},
      {"IMG.JPG", "image/jpeg", true},  // searched for a date, none found
      {"plain", "application/octet-stream", false},
      {"a.tar.gz", "application/gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    const fs::path path = write_file(c.name, 100);
    // An hour in the past, so that metadata carrying the time of the upload instead of the file's
    // own time would fail.
    const auto when = fs::file_time_type::clock::now() - 3600s;
    fs::last_write_time(path, when);
    auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    // Opened by hand with the master key instead of through node_metadata, because the raw text is
    // needed to check the order of the members.
    auto plain = open_b64(session_->master_key, uploaded->node.meta);
    ASSERT_TRUE(plain);
    const std::string text(plain->begin(), plain->end());
    std::vector<std::string> want = {"mime", "mtime", "name", "size"};
    if (c.has_taken) want.push_back("taken");
    EXPECT_EQ(member_names(text), want);
    const json meta = json::parse(text);
    EXPECT_EQ(meta["mime"], c.mime);
    EXPECT_EQ(meta["name"], c.name);
    EXPECT_EQ(meta["size"], 100);
    if (c.has_taken) {
      // A zero records that a date was looked for and not found; for files that are not searched
      // the member is missing altogether.
      EXPECT_EQ(meta["taken"], 0);
    }
    // The file clock may have another epoch than the system clock, so the time is converted before
    // it is cut to milliseconds since the Unix epoch.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::file_clock::to_sys(when).time_since_epoch())
                        .count();
    EXPECT_EQ(meta["mtime"], ms);
    EXPECT_EQ(uploaded->mtime, static_cast<std::uint64_t>(ms));
  }
}

TEST_F(Upload, ReplacementReusesTheKeyAndNamesTheOldNode) {
  const fs::path path = write_file("report.txt", 10);
  auto first = upload_file(*session_, std::nullopt, path, nullptr);
  ASSERT_TRUE(first);
  auto key = file_key(*session_, first->node);
  ASSERT_TRUE(key);
  server_->clear_requests();
  // send_file_chunks stops before completion, so the new node can be examined while still pending.
  // The file key is moved into the call and must not be used afterwards; the wrapped form is
  // copied from the first node.
  auto prepared = send_file_chunks(*session_, std::nullopt, path, std::string("Web name.txt"),
                                   ExistingKey{std::move(*key), *first->node.wrapped_key},
                                   first->node.id, nullptr);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto created = requests("POST", "/api/v1/nodes/file");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(member_names(created[0].body),
            (std::vector<std::string>{"chunk_count", "chunk_size", "has_thumb", "meta", "parent_id", "replaces",
                                      "size", "wrapped_key"}));
  const json body = json::parse(created[0].body);
  EXPECT_EQ(body["replaces"], first->node.id);
  // The wrapped key goes out unchanged, so the replacement is sealed under the same file key as
  // the node it replaces.
  EXPECT_EQ(body["wrapped_key"], *first->node.wrapped_key);
  auto meta = node_metadata(*session_, body["meta"].get<std::string>());
  ASSERT_TRUE(meta);
  // The name passed in wins over the file's own name, report.txt.
  EXPECT_EQ(meta->name, "Web name.txt");
  // The key is made of path, parent and replaced node, joined by bars. No parent was given, so the
  // middle part is empty and two bars stand side by side.
  EXPECT_EQ(prepared->upload_key, fmt::format("{}||{}", path.string(), first->node.id));
  EXPECT_EQ(prepared->pending.chunks_done, 1u);
  EXPECT_EQ(node_state(prepared->pending.node_id), "pending");
}

TEST_F(Upload, ChunkThatKeepsFailingResumesOnTheSameNode) {
  // Four chunks; the fourth (index 3) fails all six attempts.
  const std::uint64_t size = 3 * kMiB8 + 1;
  // The two runs use different file names, so the second cannot find a record left by the first.
  for (const bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "file changed since" : "file unchanged");
    server_->clear_requests();
    const fs::path path = write_file(touched ? "b.bin" : "a.bin", size, 7);
    // The fault is set for six requests, as many as one upload makes for a chunk. It is used up
    // when the first upload gives up, so the second one meets a working server.
    server_->add_fault(status_fault("PUT", "/api/v1/blobs/*/3", 503, "unavailable", "try later", 6));
    auto failed = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "server error 503 unavailable: try later");
    EXPECT_EQ(put_indexes(), (std::vector<std::uint64_t>{0, 1, 2, 3, 3, 3, 3, 3, 3}));
    const std::string node = put_nodes().front();
    EXPECT_EQ(node_state(node), "pending");
    // A failure that may pass must leave the node alone: purging it would throw away the three
    // chunks already stored.
    EXPECT_TRUE(requests("POST", "/api/v1/nodes/purge").empty());

    // Only the modification time changes, not the content. That is enough to make the remembered
    // record unusable.
    if (touched) fs::last_write_time(path, fs::last_write_time(path) - 10s);
    server_->clear_requests();
    auto resumed = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_TRUE(resumed) << resumed.error().message();
    // A changed time means a new node and all four chunks again, since the stored chunks might not
    // belong to the file as it is now. With the same time, just the missing chunk follows: one
    // byte, sealed to 29.
    if (touched) {
      EXPECT_EQ(requests("POST", "/api/v1/nodes/file").size(), 1u);
      EXPECT_EQ(put_indexes(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
      EXPECT_NE(resumed->node.id, node);
    } else {
      EXPECT_TRUE(requests("POST", "/api/v1/nodes/file").empty());
      EXPECT_EQ(put_indexes(), (std::vector<std::uint64_t>{3}));
      EXPECT_EQ(requests("PUT", "*").at(0).body_size, 29u);
      EXPECT_EQ(resumed->node.id, node);
    }
    // Chunk 3 was read from byte 25,165,824 on.
    EXPECT_EQ(content_sha(resumed->node), file_sha256(path));
  }
}

TEST_F(Upload, AFileReadAheadGoesUpAsItWouldAndResumesItsPendingNode) {
  // Covers an empty file, the smallest one with content and the largest that is read ahead. The
  // last still fits in one chunk, so the one PUT expected below carries size + 28 bytes.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, kReadAheadMax}) {
    SCOPED_TRACE(size);
    server_->clear_requests();
    const fs::path path = write_file(fmt::format("ahead{}.bin", size), size, 3);
    auto ahead = read_ahead(*session_, std::nullopt, path);
    ASSERT_TRUE(ahead);
    auto uploaded = upload_file(*session_, std::nullopt, path, nullptr, std::move(ahead));
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->size, size);
    const auto created = requests("POST", "/api/v1/nodes/file");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(member_names(created[0].body),
              (std::vector<std::string>{"chunk_count", "chunk_size", "has_thumb", "meta", "parent_id", "size",
                                        "wrapped_key"}));
    std::vector<std::uint64_t> sizes;
    for (const auto& put : requests("PUT", "*")) sizes.push_back(put.body_size);
    EXPECT_EQ(sizes, size == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{size + 28});
    EXPECT_EQ(content_sha(uploaded->node), file_sha256(path));
  }
  // One byte over the limit, or a file that cannot be found, yields nothing to pass on.
  EXPECT_FALSE(read_ahead(*session_, std::nullopt, write_file("big.bin", kReadAheadMax + 1)));
  EXPECT_FALSE(read_ahead(*session_, std::nullopt, root_ / "missing.bin"));

  // A failed chunk leaves the node pending; the next attempt, read ahead
  // afresh with a new key, goes on with the node's own key.
  server_->clear_requests();
  const fs::path path = write_file("resumed.bin", 100, 9);
  // Six failures use up the attempts for the single chunk, which ends the first upload with its
  // node still pending.
  server_->add_fault(status_fault("PUT", "/api/v1/blobs/*/0", 503, "unavailable", "try later", 6));
  ASSERT_FALSE(upload_file(*session_, std::nullopt, path, nullptr, read_ahead(*session_, std::nullopt, path)));
  const std::string node = put_nodes().front();
  EXPECT_EQ(node_state(node), "pending");
  server_->clear_requests();
  auto resumed = upload_file(*session_, std::nullopt, path, nullptr, read_ahead(*session_, std::nullopt, path));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(requests("POST", "/api/v1/nodes/file").empty());
  EXPECT_EQ(resumed->node.id, node);
  // The download opens the content with the pending node's key. Had the chunk been sealed with the
  // key made by the second read ahead, this would fail.
  EXPECT_EQ(content_sha(resumed->node), file_sha256(path));
}

TEST_F(Upload, CompletionThatKeepsFailingOnlyCompletesNextTime) {
  const fs::path path = write_file("c.bin", kMiB8 + 5);
  server_->add_fault(status_fault("POST", "/api/v1/nodes/*/complete", 500, "internal", "", 6));
  auto failed = upload_file(*session_, std::nullopt, path, nullptr);
  ASSERT_FALSE(failed);
  // Completion gets six attempts like a chunk. By then both chunks are stored, so the remembered
  // record lacks nothing but this step.
  EXPECT_EQ(requests("POST", "/api/v1/nodes/*/complete").size(), 6u);
  server_->clear_requests();
  auto done = upload_file(*session_, std::nullopt, path, nullptr);
  ASSERT_TRUE(done) << done.error().message();
  const auto all = server_->requests();
  // A single request proves that no node was created, no address asked for and no chunk sent
  // again.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, fmt::format("/api/v1/nodes/{}/complete", done->node.id));
  EXPECT_EQ(content_sha(done->node), file_sha256(path));
}

TEST_F(Upload, FailuresNoAttemptMendsPurgeThePendingNode) {
  struct Case {
    std::string name;
    testserver::Fault fault;
    std::string message;
    std::size_t chunk_puts;
  };
  // These refusals are final, so nothing is tried twice and chunk_puts counts the PUTs up to the
  // failure. The file has two chunks: a refusal of chunk 1 comes after chunk 0 and makes two, a
  // refused address makes none, and a refused completion follows both. A 403 on a bearer address
  // is final as well, unlike one on a pre-signed address.
  const Case cases[] = {
      {"chunk refused", status_fault("PUT", "/api/v1/blobs/*/1", 400, "bad_request", "no"),
       "server error 400 bad_request: no", 2},
      {"bearer address forbidden", status_fault("PUT", "/api/v1/blobs/*/0", 403, "forbidden", "no"),
       "server error 403 forbidden: no", 1},
      {"address refused", status_fault("POST", "/api/v1/nodes/*/upload-url", 409, "conflict", "no"),
       "server error 409 conflict: no", 0},
      {"completion refused", status_fault("POST", "/api/v1/nodes/*/complete", 400, "bad_request", "no"),
       "server error 400 bad_request: no", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    const fs::path path = write_file("d.bin", kMiB8 + 1);
    server_->add_fault(c.fault);
    auto failed = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(requests("PUT", "*").size(), c.chunk_puts);
    // Read before the log is cleared for the second attempt, which would lose the purge request.
    const std::string node = purged_id();
    ASSERT_FALSE(node.empty());
    EXPECT_EQ(node_state(node), "gone");
    // Nothing was remembered: the next attempt starts a new node.
    server_->clear_requests();
    auto again = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(requests("POST", "/api/v1/nodes/file").size(), 1u);
    EXPECT_NE(again->node.id, node);
  }
}

TEST_F(Upload, FileThatShrinksMeanwhileIsPurged) {
  const fs::path path = write_file("e.bin", 4 * kMiB8);
  // Chunk 1 is held up by the server; the file shrinks once chunk 0 has arrived,
  // so the read of chunk 2 or 3 comes up short.
  server_->add_fault(delay_fault("PUT", "/api/v1/blobs/*/1", 1000ms));
  std::jthread shrink([&] {
    if (wait_for_request("PUT", "/api/v1/blobs/*/0")) fs::resize_file(path, 100);
  });
  auto failed = upload_file(*session_, std::nullopt, path, nullptr);
  // Joined before the checks, so that the file is no longer being changed when they run.
  shrink.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SessionError::Kind::Io);
  EXPECT_EQ(failed.error().message(),
            fmt::format("io error: {} changed while it was being uploaded: the file ended early", path.string()));
  // Whichever of the last two reads comes up short, chunk 3 cannot have been sent: a short read
  // ends the upload before its PUT.
  EXPECT_TRUE(requests("PUT", "/api/v1/blobs/*/3").empty());
  EXPECT_TRUE(requests("POST", "/api/v1/nodes/*/complete").empty());
  const std::string node = purged_id();
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node_state(node), "gone");
}

TEST_F(Upload, AFileWrittenInPlaceMeanwhileIsPurgedNotCompletedAndGoesUpWholeNextTime) {
  const fs::path path = write_file("w.bin", 4 * kMiB8);
  // Chunk 1 is held up by the server; the file is edited in place at two
  // offsets once chunk 0 has arrived, so chunk 0 holds the old bytes and the
  // read of chunk 3 the new ones.
  server_->add_fault(delay_fault("PUT", "/api/v1/blobs/*/1", 1000ms));
  // The overwrite keeps the length, so no read comes up short and the change cannot be noticed
  // that way. The upload has to find out in another way before it completes the node, or the
  // server would keep a mix of old and new bytes.
  std::jthread edit([&] {
    if (wait_for_request("PUT", "/api/v1/blobs/*/0"))
      test_support::overwrite_in_place(path, {10, 3 * kMiB8 + 10}, "edited");
  });
  auto failed = upload_file(*session_, std::nullopt, path, nullptr);
  edit.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SessionError::Kind::Io);
  EXPECT_EQ(failed.error().message(),
            fmt::format("io error: {} changed while it was being uploaded: it was written to or replaced meanwhile",
                        path.string()));
  // Checks the order of the steps: the change is found before completion is requested, so the
  // mixed node never goes live.
  EXPECT_TRUE(requests("POST", "/api/v1/nodes/*/complete").empty());
  expect_purged_and_gone();

  // The next attempt sends the file as it now is, whole, to a new node.
  server_->clear_requests();
  auto whole = upload_file(*session_, std::nullopt, path, nullptr);
  ASSERT_TRUE(whole) << whole.error().message();
  // Four PUTs mean that the chunks of the failed attempt were not reused, although the file's size
  // is the same.
  EXPECT_EQ(requests("PUT", "/api/v1/blobs/*").size(), 4u);
  EXPECT_EQ(content_sha(whole->node), file_sha256(path));
}

TEST_F(Upload, CancelPurgesAndStops) {
  const fs::path path = write_file("f.bin", 3 * kMiB8);
  // The 20 second hold keeps chunk 1 from finishing by itself, which leaves time for the flag to
  // be set while the upload is still under way.
  server_->add_fault(delay_fault("PUT", "/api/v1/blobs/*/1", 20s));
  std::atomic<bool> cancel{false};
  std::jthread stopper([&] {
    if (wait_for_request("PUT", "/api/v1/blobs/*/0")) cancel.store(true);
  });
  auto failed = upload_file(*session_, std::nullopt, path, &cancel);
  stopper.join();
  ASSERT_FALSE(failed);
  // Cancelling has a kind of its own, so callers can tell it from a failure. Unlike a server that
  // is unavailable for a while, it purges the pending node instead of keeping it for later.
  EXPECT_EQ(failed.error().kind, SessionError::Kind::Cancelled);
  EXPECT_EQ(failed.error().message(), "stopped before it finished");
  const std::string node = purged_id();
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(node_state(node), "gone");
  EXPECT_TRUE(requests("POST", "/api/v1/nodes/*/complete").empty());
  server_->clear_faults();
}

TEST_F(Upload, ExpiredPresignedAddressIsFetchedAgain) {
  server_->set_transfer(transfer_settings(testserver::TransferMode::Presigned));
  const fs::path path = write_file("g.bin", kMiB8 + 3);
  // The first chunk's PUT waits while every address handed out so far expires.
  server_->add_fault(delay_fault("PUT", "/presigned/*", 300ms));
  // Acts once the request for addresses is in the log. The 300 ms hold on the first PUT gives this
  // thread time to expire the addresses before that PUT is answered.
  std::jthread expire([&] {
    if (wait_for_request("POST", "/api/v1/nodes/*/upload-url")) server_->expire_transfer_addresses();
  });
  auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
  expire.join();
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  const auto puts = requests("PUT", "/presigned/*");
  // Two chunks make three PUTs: the refused one for chunk 0, its repetition at a new address, and
  // chunk 1.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].status, 403);
  // A pre-signed address carries its own permission, so the session's authorization header must
  // not be sent along.
  for (const auto& put : puts) EXPECT_FALSE(put.authorization.has_value());
  const auto batches = requests("POST", "/api/v1/nodes/*/upload-url");
  ASSERT_EQ(batches.size(), 2u);
  // Both requests cover the same range, because chunk 0 was refused and therefore both chunks
  // still needed an address.
  EXPECT_EQ(batches[0].body, R"({"from":0,"to":1})");
  EXPECT_EQ(batches[1].body, R"({"from":0,"to":1})");
  EXPECT_EQ(content_sha(uploaded->node), file_sha256(path));
}

TEST_F(Upload, RefusedBatchesMeanOneAddressRequestPerChunk) {
  server_->set_transfer(transfer_settings(testserver::TransferMode::Relative, false));
  const fs::path path = write_file("h.bin", 2 * kMiB8 + 1);
  auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  std::vector<std::string> bodies;
  for (const auto& r : requests("POST", "/api/v1/nodes/*/upload-url")) bodies.push_back(r.body);
  // The range for the three chunks is tried once. After its refusal the upload asks chunk by chunk
  // and does not try another range.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"from":0,"to":2})", R"({"index":0})", R"({"index":1})",
                                              R"({"index":2})"}));
  EXPECT_EQ(content_sha(uploaded->node), file_sha256(path));
}

TEST_F(Upload, ThumbnailOnlyWithAThumbnailerAndWithinItsLimit) {
  struct Case {
    std::string name;
    bool thumbnailer;
    std::size_t bytes;
    bool sent;
  };
  // The limit is 614,400 bytes before sealing and is itself allowed; one byte more, or an empty
  // result, sends nothing. The upload goes through in all cases, so a missing thumbnail is no
  // error. The text file and ".mp4" get none although the thumbnailer would return 100 bytes.
  const Case cases[] = {
      {"a.jpg", false, 0, false},     {"b.jpg", true, 614'400, true}, {"c.JPEG", true, 1, true},
      {"d.jpg", true, 614'401, false}, {"e.jpg", true, 0, false},      {"f.txt", true, 100, false},
      {".mp4", true, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    if (c.thumbnailer) {
      // The size is captured by value, so the function kept in the session does not depend on the
      // loop's variable.
      set_thumbnailer(*session_, [n = c.bytes](const fs::path&) -> std::optional<Bytes> {
        return Bytes(n, 0xAB);
      });
    } else {
      // The session is shared by the cases, so an empty function is set to remove any thumbnailer
      // from before.
      set_thumbnailer(*session_, {});
    }
    const fs::path path = write_file(c.name, 10);
    auto uploaded = upload_file(*session_, std::nullopt, path, nullptr);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    const auto thumbs = requests("POST", "/api/v1/nodes/*/thumb");
    // Thumbnail and chunk addresses are requested on the same path; just the body tells them
    // apart, hence the count by body.
    std::size_t thumb_addresses = 0;
    for (const auto& r : requests("POST", "/api/v1/nodes/*/upload-url"))
      thumb_addresses += r.body == R"({"thumb":true})";
    const auto inspected = json::parse(*server_->inspect_node(kEmail, uploaded->node.id));
    if (c.sent) {
      EXPECT_EQ(thumb_addresses, 1u);
      ASSERT_EQ(thumbs.size(), 1u);
      // The size reported is the sealed one. For b.jpg that is 614,400 + 28, so the body reads
      // {"size":614428}.
      EXPECT_EQ(thumbs[0].body, fmt::format(R"({{"size":{}}})", c.bytes + 28));
      const auto put = requests("PUT", "/api/v1/blobs/*/thumb");
      ASSERT_EQ(put.size(), 1u);
      EXPECT_EQ(put[0].body_size, c.bytes + 28);
      EXPECT_TRUE(inspected["node"]["has_thumb"].get<bool>());
    } else {
      EXPECT_EQ(thumb_addresses, 0u);
      EXPECT_TRUE(thumbs.empty());
      EXPECT_FALSE(inspected["node"]["has_thumb"].get<bool>());
    }
  }
}

TEST(PendingRegistry, ReusesARecordOnlyForTheSameFileWithinSixHours) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t mtime;
    std::chrono::seconds later;
    bool reused;
  };
  // Six hours are 21,600 seconds, and a record of exactly that age is already too old. Size and
  // time must both match; a difference of one in either is enough to refuse it.
  const Case cases[] = {
      {"just now", 10, 20, 0s, true},
      {"one second short of six hours", 10, 20, 21'599s, true},
      {"six hours", 10, 20, 21'600s, false},
      {"other size", 11, 20, 0s, false},
      {"other time", 10, 21, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is part of the key, so the cases do not touch each other's records. With no
    // replaced node the key ends in a bar.
    const std::string key = upload_key("/x/" + c.name, std::string("p"), std::nullopt);
    EXPECT_EQ(key, "/x/" + c.name + "|p|");
    PendingUpload record;
    record.node_id = "n1";
    record.size = 10;
    record.mtime = 20;
    record.chunks_done = 3;
    remember_pending(key, std::move(record));
    const auto now = std::chrono::steady_clock::now();
    // The time is passed in, so six hours can be tested without waiting. It is read after the
    // record was stored, which makes the real age slightly longer than `later`; the case one
    // second short leaves room for that.
    auto taken = take_pending(key, c.size, c.mtime, now + c.later);
    // A refused take uses up the record too: the second take below asks with the right size and
    // time and still must find nothing.
    EXPECT_EQ(taken.has_value(), c.reused);
    if (taken) {
      EXPECT_EQ(taken->chunks_done, 3u);
    }
    // A record is used at most once.
    EXPECT_FALSE(take_pending(key, 10, 20, now));
  }
  remember_pending("k", PendingUpload{});
  forget_pending("k");
  EXPECT_FALSE(take_pending("k", 0, 0));
}

}  // namespace
}  // namespace sarvo::core::testing
