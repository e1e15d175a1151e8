/*
 * Keeps the server's data folder: the state as JSON, a secret made on first use, and a subfolder
 * for blobs. Both files are written under a temporary name and renamed into place, so a failed
 * write leaves the previous file as it was. StateWriter runs a thread that note_change wakes; it
 * takes a snapshot through one callback, writes it, and reports the retired names through the
 * other once the write has succeeded. mu_ guards the flags between threads and is not held during
 * the snapshot or the write.
 */
#include "testserver/persist.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/core.h>

#include "core/src/crypto.h"
#include "platform/atomic_file.h"
#include "testserver/auth.h"

namespace sarvo::testserver {
namespace {

// The temporary file sits in the target's own folder because a rename can't cross file systems;
// the random part of its name keeps two writers from sharing one.
std::expected<void, std::string> write_atomically(const std::filesystem::path& file, std::string_view bytes) {
  const auto tmp = file.parent_path() / fmt::format(".{}.{}.tmp", file.filename().string(), new_token().substr(0, 8));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, since buffered bytes may reach the disk only now and a full disk
    // would show up here. A failed open is caught by the same test.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", tmp.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), ec.message()));
  }
  return {};
}

// A missing file is a success holding nullopt, which callers take as a first start; a file that
// exists but can't be opened is an error.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::optional<std::string>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::optional<std::string>(buf.str());
}

}  // namespace

std::filesystem::path blob_dir(const std::filesystem::path& dir) { return dir / "blobs"; }

std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Creates dir as well, as the parent of the blob folder; folders already there are no error.
  std::filesystem::create_directories(blob_dir(dir), ec);
  if (ec) return std::unexpected(fmt::format("cannot create the data folder {}: {}", dir.string(), ec.message()));
  return {};
}

std::expected<std::optional<nlohmann::json>, std::string> read_state(const std::filesystem::path& dir) {
  auto text = read_file(dir / "state.json");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<nlohmann::json>{};
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(**text));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("the state file {} is damaged: {}", (dir / "state.json").string(), e.what()));
  }
}

std::expected<void, std::string> write_state(const std::filesystem::path& dir, const nlohmann::json& state) {
  const auto file = dir / "state.json";
  // With the replace handler, invalid UTF-8 in a string is written as U+FFFD, where the default
  // would make dump throw. The temporary name is fixed, so two calls for the same folder must not
  // overlap.
  auto ok = platform::write_file_atomically(
      file, state.dump(1, ' ', false, nlohmann::json::error_handler_t::replace), dir / ".state.json.tmp");
  if (!ok) return std::unexpected(fmt::format("cannot write {}: {}", file.string(), ok.error().message()));
  return {};
}

StateWriter::StateWriter(std::filesystem::path dir, std::function<StateToWrite()> take,
                         std::function<void(const std::vector<std::string>&)> done,
                         std::chrono::milliseconds interval)
    : dir_(std::move(dir)), take_(std::move(take)), done_(std::move(done)), interval_(interval) {
  // Started last, once the callbacks and the interval are in place, because run() may use them
  // immediately.
  thread_ = std::thread([this] { run(); });
}

StateWriter::~StateWriter() { stop(); }

void StateWriter::note_change() {
  {
    std::lock_guard lock(mu_);
    // A write is already due and will include this change, so many changes cost one write.
    if (dirty_) return;
    dirty_ = true;
  }
  cv_.notify_all();
}

// Waits for the thread, which first writes any pending change. A second call finds nothing to
// join. Must not be called from take_ or done_, as the thread would then join itself.
void StateWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StateWriter::run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    cv_.wait(lock, [this] { return dirty_ || stopping_; });
    if (!dirty_) return;  // stopping, with nothing left to write
    // Spaces the writes out: with an interval of 500 ms and a write begun at 0, a change at 100 is
    // written at 500. The first write goes ahead at once, and stopping cuts the wait short.
    cv_.wait_until(lock, next, [this] { return stopping_; });
    // Cleared before the snapshot is taken, so a change noted during the write sets it again and
    // gets a write of its own.
    dirty_ = false;
    next = std::chrono::steady_clock::now() + interval_;
    lock.unlock();
    write_once();
    lock.lock();
  }
}

void StateWriter::write_once() {
  auto taken = take_();
  // Names from a failed write stay here for the next one: if {a} fails and {b} then succeeds,
  // done_ receives both.
  unreleased_.insert(unreleased_.end(), std::make_move_iterator(taken.retired.begin()),
                     std::make_move_iterator(taken.retired.end()));
  if (auto ok = write_state(dir_, taken.state); !ok) {
    std::fprintf(stderr, "sarvo-testserver: %s\n", ok.error().c_str());
    std::lock_guard lock(mu_);
    if (!stopping_) dirty_ = true;  // tried again after the interval; at stop, given up
    return;
  }
  done_(unreleased_);
  unreleased_.clear();
}

// The secret stays the same across restarts. A file that does not decode to exactly 32 bytes is an
// error and is left alone; a new secret is made only when there is no file.
std::expected<std::array<std::uint8_t, 32>, std::string> load_or_make_secret(const std::filesystem::path& dir) {
  const auto file = dir / "secret";
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  std::array<std::uint8_t, 32> secret{};
  if (*text) {
    auto bytes = core::b64_decode(**text);
    if (!bytes || bytes->size() != secret.size())
      return std::unexpected(fmt::format("the secret file {} is damaged", file.string()));
    std::copy(bytes->begin(), bytes->end(), secret.begin());
    return secret;
  }
  core::random_bytes(secret);
  if (auto ok = write_atomically(file, core::b64_encode(secret) + "\n"); !ok) return std::unexpected(ok.error());
  return secret;
}

}  // namespace sarvo::testserver
