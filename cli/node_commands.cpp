/*
 * Carries out the commands that act on one node: each makes its calls to the core library, prints
 * one line on success and turns a failure into a CliError. Download and rename first walk the
 * folder tree from "root" to get the full node, because they need its type or its sealed metadata;
 * the others pass the ids and names from the command line straight on. Download writes to a part
 * file beside the destination and renames it at the end. Rename opens the node's metadata with the
 * master key, changes the name and seals it again.
 */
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
#include "platform/dir.h"
#include "platform/safe_fs.h"

namespace sarvo::cli {
namespace {

namespace fs = std::filesystem;

// Goes through SessionError so that a crypto error gets its message and causes from the same
// conversion as the other session errors.
CliError crypto_failure(core::CryptoError error) {
  return cli_error(core::SessionError::from_crypto(std::move(error)));
}

// The node named on the command line, which must exist under the top folder.
std::expected<core::Node, CliError> lookup(const core::UserSession& session, std::string_view id) {
  // Two layers come back: an error when a listing failed, and an empty optional when the search
  // finished without a match. Only the second is "node not found".
  auto found = find_node(session, "root", id);
  if (!found) return std::unexpected(cli_error(found.error()));
  if (!*found) return std::unexpected(CliError{"node not found", {}});
  return std::move(**found);
}

CliError io_failure(std::error_code code, const std::string& context) {
  return cli_error(core::SessionError::io(fmt::format("{}: {}", context, code.message())));
}

// A destination that is there must be a plain file: a download never writes
// through a link, nor replaces a folder, a device, a pipe or a socket.
std::expected<void, CliError> check_destination(const fs::path& destination) {
  // The last component must be a name the part file can later be renamed to: "docs/" has an empty
  // one, and "." and ".." stand for folders.
  if (destination.filename().empty() || destination.filename() == "." || destination.filename() == "..")
    return std::unexpected(
        CliError{fmt::format("refusing to download to {}: it does not name a file", destination.string()), {}});
  auto info = platform::entry_info(destination, false);
  if (!info) {
    // Nothing there yet is the plain case and passes. Another failure, such as a denied
    // permission, stops the command, since what is there stays unknown.
    if (info.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_failure(info.error(), "reading " + destination.string()));
  }
  std::string_view what;
  switch (info->kind) {
    case platform::EntryKind::file: return {};
    case platform::EntryKind::symlink: what = "it is a link, which a download never writes through or replaces"; break;
    case platform::EntryKind::directory: what = "it is a folder"; break;
    default: what = "it is not a regular file (a device, a pipe or a socket)"; break;
  }
  return std::unexpected(
      CliError{fmt::format("refusing to download to {}: {}", destination.string(), what), {}});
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
    // Moved on before the child is looked at, so that after a subfolder is finished its parent
    // goes on with the next sibling.
    std::size_t next = 0;
  };
  std::vector<Frame> branch;
  // Holds the ids of the folders on the current path, not of every folder visited. A folder met
  // again under another branch is therefore searched again; only one met inside itself is a cycle.
  std::set<std::string, std::less<>> on_branch;
  // Lists a folder and puts it on the path. The listing comes first, so a failure leaves `branch`
  // and `on_branch` as they were, and the id is copied into the set before it is moved into the
  // frame.
  const auto enter = [&](std::string id) -> std::expected<void, core::ApiError> {
    auto children = core::list_children(session.client, id);
    if (!children) return std::unexpected(std::move(children.error()));
    on_branch.insert(id);
    branch.push_back(Frame{std::move(id), std::move(*children), 0});
    return {};
  };

  // The starting folder is entered without comparing its own id, so it is never the result unless
  // a listing also returns it as a child.
  if (auto entered = enter(std::string(folder_id)); !entered)
    return std::unexpected(std::move(entered.error()));
  // With a folder A holding x, followed by B, the ids are compared in the order A, x, B.
  while (!branch.empty()) {
    Frame& top = branch.back();
    if (top.next == top.children.size()) {
      // The id is erased before the pop because `top` refers to the frame that pop_back destroys.
      on_branch.erase(top.id);
      branch.pop_back();
      continue;
    }
    core::Node& child = top.children[top.next++];
    // Compared before the type is tested, so a folder can be found too. Moving the node out is
    // fine, as the listings are dropped on return.
    if (child.id == wanted_id) return std::move(child);
    if (child.type != "folder") continue;
    // If A holds B and B lists A again, the path is root, A, B when A turns up; going on would
    // descend without end.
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
  // The name is printed as typed, the id as it came back in the new node.
  fmt::print("Created folder {} (id={})\n", cli.name, folder->id);
  return {};
}

std::expected<void, CliError> run_upload(const Cli& cli, const core::UserSession& session) {
  auto uploaded = core::upload_file(session, cli.parent, fs::path(cli.local_file), nullptr);
  if (!uploaded) return std::unexpected(cli_error(uploaded.error()));
  // The size comes from the upload's own result; the local file is not measured again here.
  fmt::print("Uploaded {} (id={}, {} bytes)\n", cli.local_file, uploaded->node.id, uploaded->size);
  return {};
}

// The order matters: the destination is checked before the first request, and the node is found
// and known to be a file before anything is created on disk.
std::expected<void, CliError> run_download(const Cli& cli, const core::UserSession& session) {
  const fs::path destination(cli.local_file);
  if (auto ok = check_destination(destination); !ok) return ok;
  auto node = lookup(session, cli.node_id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->type != "file")
    return std::unexpected(CliError{fmt::format("{} is a {}, not a file", cli.node_id, node->type), {}});

  // A bare "report.pdf" has an empty parent path, which cannot be opened, so "." takes its place;
  // "docs/report.pdf" gives "docs".
  const fs::path folder_path = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  // Removing, creating and renaming below go through this one handle with bare names, so they act
  // on the same opened folder.
  auto folder = platform::FolderHandle::open(folder_path, {}, false);
  if (!folder) return std::unexpected(io_failure(folder.error().code, "opening " + folder_path.string()));
  const fs::path part_path = core::part_file_path(destination);
  const std::string name = destination.filename().string();
  const std::string part_name = part_path.filename().string();
  // A stale part file (or a link planted under its name) goes first, so the
  // part file is made afresh and never written through a link.
  if (auto removed = folder->remove_file(part_name);
      !removed && removed.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(io_failure(removed.error(), "removing " + part_path.string()));
  auto part = folder->create_new(part_name);
  if (!part) return std::unexpected(io_failure(part.error(), "creating " + part_path.string()));
  // The part file is deleted only while its name still stands for the file created here, so
  // another file put under that name is left alone. The removal's result is ignored because the
  // caller is already returning the error that matters.
  const auto remove_part = [&] {
    if (folder->holds(part_name, *part)) (void)folder->remove_file(part_name);
  };

  // The stable path is tied to the open file and is preferred to the name; where there is none,
  // the part file's ordinary path is used.
  const fs::path written = part->stable_path().empty() ? part_path : part->stable_path();
  if (auto done = core::download_content(session, *node, written, nullptr); !done) {
    remove_part();
    core::SessionError error = std::move(done.error());
    // Name the part file rather than the descriptor link it was written through.
    if (core::IoError* io = error.io_error()) io->replace_in_text(written.string(), part_path.string());
    return std::unexpected(cli_error(error));
  }
  // Reached only after the whole content was downloaded. Until this rename an existing destination
  // keeps its old content, so a failed download does not damage it.
  if (auto moved = folder->rename(part_name, *folder, name, true); !moved) {
    remove_part();
    return std::unexpected(cli_error(core::SessionError::io(
        moved.error(), fmt::format("renaming {} onto {}", part_path.string(), destination.string()))));
  }
  // Only for the result line: if the size cannot be read, 0 is printed and the command still
  // succeeds, as the file is already in place.
  const auto placed = folder->info(name, false);
  fmt::print("Downloaded {} to {} ({} bytes)\n", cli.node_id, cli.local_file, placed ? placed->size : 0);
  return {};
}

// The name is one member of the node's sealed metadata, so a rename has to read, change and send
// back the whole of it. The name is checked first, before the tree is searched.
std::expected<void, CliError> run_rename(const Cli& cli, const core::UserSession& session) {
  if (cli.new_name.empty()) return std::unexpected(CliError{"a name can't be empty", {}});
  if (cli.new_name == "." || cli.new_name == "..")
    return std::unexpected(CliError{fmt::format("a name can't be \"{}\"", cli.new_name), {}});
  if (cli.new_name.find('/') != std::string::npos)
    return std::unexpected(CliError{"a name can't contain \"/\"", {}});
  auto node = lookup(session, cli.node_id);
  if (!node) return std::unexpected(std::move(node.error()));

  auto plain = core::open_b64(session.master_key, node->meta);
  if (!plain) return std::unexpected(crypto_failure(std::move(plain.error())));
  auto read = core::read_opened_meta(*plain);
  // The opened text is wiped before the parse result is checked, so a failed parse does not leave
  // it behind.
  core::wipe(*plain);
  if (!read) return std::unexpected(crypto_failure(std::move(read.error())));
  nlohmann::json meta = std::move(*read);
  // Metadata that is JSON null is treated as empty and ends up holding just the name. Other
  // non-objects are refused: an array gives "expected an object, found array".
  if (meta.is_null()) meta = nlohmann::json::object();
  if (!meta.is_object())
    return std::unexpected(crypto_failure(core::CryptoError::bad_meta(
        fmt::format("expected an object, found {}", meta.type_name()))));
  // Every other member stays as it was; the text is written with its keys in byte order.
  meta["name"] = cli.new_name;
  // The update below is given this sealed text and the node's id, not the plain name.
  const std::string sealed = core::seal_b64(session.master_key, core::json_compact(meta));

  auto updated = core::update_node(session.client, node->id, sealed, std::nullopt);
  if (!updated) return std::unexpected(cli_error(updated.error()));
  fmt::print("Renamed to {} (id={})\n", cli.new_name, updated->id);
  return {};
}

// The id goes out as typed and is not looked up, so the result line can name the node only by that
// id.
std::expected<void, CliError> run_rm(const Cli& cli, const core::UserSession& session) {
  auto trashed = core::trash_nodes(session.client, cli.node_id);
  if (!trashed) return std::unexpected(cli_error(trashed.error()));
  fmt::print("Moved {} to trash.\n", cli.node_id);
  return {};
}

}  // namespace sarvo::cli
