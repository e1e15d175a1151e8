// Web names from the fuzzer, as a small tree of folders and files whose sealed
// names are the fuzzer's bytes. Making a non-empty name Windows-safe never gives "",
// "." or "..", a character Windows refuses, or a trailing dot or space, and
// doing it twice changes nothing. The web tree built from them never fails on
// a name, and every path in it is made of local names ("", ".", "..", "/",
// control characters and bytes that are not UTF-8 never appear, and making
// one local again changes nothing), none of which the local scan would
// ignore, unique among their siblings regardless of case, below a folder that
// is itself in the tree.
//
// Input: records split by the byte 0xFF; a record's first byte picks the
// node's kind (low two bits: folder, file, note) and its parent (the rest: an
// earlier folder, or the top), the remaining bytes are its name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/web_tree.h"
#include "core/src/text.h"

using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

[[noreturn]] void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

void check_safe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") fail("unsafe name", name);
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      fail("refused character", name);
  if (name.back() == '.' || name.back() == ' ') fail("trailing dot or space", name);
  if (windows_safe_name(name) != name) fail("not stable", name);
}

void check_local(std::string_view name) {
  if (name.empty() || name == "." || name == "..") fail("unsafe local name", name);
  if (name.find('/') != std::string_view::npos || has_control_character(name) || !is_valid_utf8(name))
    fail("name the scan refuses", name);
  if (local_name(name) != name) fail("local name not stable", name);
}

const UserSession& session() {
  static const auto s =
      std::make_shared<UserSession>(new_api_client("http://127.0.0.1:9"), std::string("f@example.com"),
                                    SecretKey());
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> records;
  for (std::size_t start = 0; start <= bytes.size() && records.size() < 64;) {
    const std::size_t end = std::min(bytes.find('\xff', start), bytes.size());
    records.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  ChildrenByParent children;
  std::vector<std::string> folders;  // ids, in order of creation
  int kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.empty()) continue;
    const auto pick = static_cast<unsigned char>(record[0]);
    const std::string name(record.substr(1));
    // Names must be text to be sealed as JSON; others only go through the safe naming.
    const auto meta = nlohmann::json{{"name", name}, {"size", 0}, {"mtime", 1}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::ignore);
    if (!name.empty()) check_safe(windows_safe_name(name));  // empty names are left out before
    Node node;
    node.id = "n" + std::to_string(i);
    node.type = (pick & 3) == 0 ? "folder" : (pick & 3) == 3 ? "note" : "file";
    node.meta = seal_b64(session().master_key, meta);
    const std::size_t parent = pick >> 2;
    std::optional<std::string> parent_id;
    if (parent > 0 && parent <= folders.size()) parent_id = folders[parent - 1];
    if (node.type == "folder") folders.push_back(node.id);
    children[parent_id].push_back(std::move(node));
    ++kept;
  }
  if (kept == 0) return 0;

  WebTree tree;
  auto built = build_remote_tree(session(), list_children_from_cache(std::move(children)), std::nullopt, "",
                                 {}, {}, tree);
  if (!built) fail("tree refused", built.error().message());

  std::map<std::string, std::set<std::string>> siblings;  // parent path → folded names
  for (const auto& [key, item] : tree) {
    const std::string path = key.str();
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    check_local(name);
    if (is_builtin_ignored(name)) fail("name the scan ignores", path);
    if (!parent.empty()) {
      const auto up = tree.find(parent);
      if (up == tree.end() || !up->second.is_dir()) fail("no parent folder", path);
    }
    if (!siblings[parent].insert(to_lower_full(name)).second) fail("names clash", path);
  }
  return 0;
}
