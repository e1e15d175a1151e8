#include "cli/node_commands.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"
#include "core/src/download.h"
#include "core/src/upload.h"

namespace sarvo::cli {
namespace {

namespace fs = std::filesystem;

CliError crypto_failure(core::CryptoError error) {
  return cli_error(core::SessionError::from_crypto(std::move(error)));
}

// The node named on the command line, which must exist under the top folder.
std::expected<core::Node, CliError> lookup(const core::UserSession& session, std::string_view id) {
  auto found = find_node(session, "root", id);
  if (!found) return std::unexpected(cli_error(found.error()));
  if (!*found) return std::unexpected(CliError{"node not found", {}});
  return std::move(**found);
}

}  // namespace

std::expected<std::optional<core::Node>, core::ApiError> find_node(const core::UserSession& session,
                                                                   std::string_view folder_id,
                                                                   std::string_view wanted_id) {
  // The folders from the start down to the one being searched, each with its
  // listing and the next child to look at.
  struct Frame {
    std::string id;
    std::vector<core::Node> children;
    std::size_t next = 0;
  };
  std::vector<Frame> branch;
  std::set<std::string, std::less<>> on_branch;
  const auto enter = [&](std::string id) -> std::expected<void, core::ApiError> {
    auto children = core::list_children(session.client, id);
    if (!children) return std::unexpected(std::move(children.error()));
    on_branch.insert(id);
    branch.push_back(Frame{std::move(id), std::move(*children), 0});
    return {};
  };

  if (auto entered = enter(std::string(folder_id)); !entered)
    return std::unexpected(std::move(entered.error()));
  while (!branch.empty()) {
    Frame& top = branch.back();
    if (top.next == top.children.size()) {
      on_branch.erase(top.id);
      branch.pop_back();
      continue;
    }
    core::Node& child = top.children[top.next++];
    if (child.id == wanted_id) return std::move(child);
    if (child.type != "folder") continue;
    if (on_branch.contains(child.id))
      return std::unexpected(core::ApiError::bad_shape("the folder tree has a cycle"));
    std::string id = child.id;  // `top` and `child` do not outlive the next push
    if (auto entered = enter(std::move(id)); !entered) return std::unexpected(std::move(entered.error()));
  }
  return std::nullopt;
}

std::expected<void, CliError> run_mkdir(const Cli& cli, const core::UserSession& session) {
  auto folder = core::create_folder(session, cli.parent, cli.name);
  if (!folder) return std::unexpected(cli_error(folder.error()));
  fmt::print("Created folder {} (id={})\n", cli.name, folder->id);
  return {};
}

std::expected<void, CliError> run_upload(const Cli& cli, const core::UserSession& session) {
  auto uploaded = core::upload_file(session, cli.parent, fs::path(cli.local_file), nullptr);
  if (!uploaded) return std::unexpected(cli_error(uploaded.error()));
  fmt::print("Uploaded {} (id={}, {} bytes)\n", cli.local_file, uploaded->node.id, uploaded->node.size);
  return {};
}

std::expected<void, CliError> run_download(const Cli& cli, const core::UserSession& session) {
  auto node = lookup(session, cli.node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->type != "file")
    return std::unexpected(CliError{fmt::format("{} is a {}, not a file", cli.node_id, node->type), {}});

  const fs::path destination(cli.local_file);
  auto part = core::fetch_file_content(session, *node, destination, nullptr);
  if (!part) return std::unexpected(cli_error(part.error()));
  std::error_code renamed;
  fs::rename(*part, destination, renamed);
  if (renamed) {
    std::error_code ignored;
    fs::remove(*part, ignored);
    return std::unexpected(cli_error(
        core::SessionError::io(renamed, fmt::format("renaming {} onto {}", part->string(), destination.string()))));
  }
  fmt::print("Downloaded {} to {} ({} bytes)\n", cli.node_id, cli.local_file, node->size);
  return {};
}

std::expected<void, CliError> run_rename(const Cli& cli, const core::UserSession& session) {
  if (cli.new_name.empty()) return std::unexpected(CliError{"a name can't be empty", {}});
  auto node = lookup(session, cli.node_id);
  if (!node) return std::unexpected(std::move(node.error()));

  auto plain = core::open_b64(session.master_key, node->meta);
  if (!plain) return std::unexpected(crypto_failure(std::move(plain.error())));
  auto read = core::read_opened_meta(*plain);
  core::wipe(*plain);
  if (!read) return std::unexpected(crypto_failure(std::move(read.error())));
  nlohmann::json meta = std::move(*read);
  if (meta.is_null()) meta = nlohmann::json::object();
  if (!meta.is_object())
    return std::unexpected(crypto_failure(core::CryptoError::bad_meta(
        fmt::format("expected an object, found {}", meta.type_name()))));
  // Every other member stays as it was; the text is written with its keys in byte order.
  meta["name"] = cli.new_name;
  const std::string sealed = core::seal_b64(session.master_key, core::json_compact(meta));

  auto updated = core::update_node(session.client, node->id, sealed, std::nullopt);
  if (!updated) return std::unexpected(cli_error(updated.error()));
  fmt::print("Renamed to {} (id={})\n", cli.new_name, updated->id);
  return {};
}

std::expected<void, CliError> run_rm(const Cli& cli, const core::UserSession& session) {
  auto trashed = core::trash_nodes(session.client, cli.node_id);
  if (!trashed) return std::unexpected(cli_error(trashed.error()));
  fmt::print("Moved {} to trash.\n", cli.node_id);
  return {};
}

}  // namespace sarvo::cli
