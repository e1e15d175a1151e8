/*
 * Turns the command line into a Cli record and runs the command it names. cli_command ties each
 * option to a field of that record, and the subcommands' callbacks only note which command was
 * chosen, so nothing runs while parsing. cli_main then answers help by itself, or logs in and
 * passes the record and the session to run_command. Failures travel back as a CliError, which
 * format_error turns into the text for stderr. The parser keeps references to the record, so the
 * record must stay alive for as long as the parser is used.
 */
#include "cli/cli.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/api.h"
#include "platform/env.h"
#include "platform/host.h"

namespace sarvo::cli {
namespace {

constexpr std::string_view kDescription = "Sarvo desktop sync client (prototype CLI)";

constexpr std::string_view kExitStatusEpilogue =
    "Exit status: 0 when the command did its work; 1 when it failed; 2 for a rejected command "
    "line. A sync exits with 1 also when an item failed to sync or the mass-deletion warning "
    "held (answer it with --confirm-deletions or --restore-missing); items left for you to fix "
    "(a name this system cannot hold, a folder it cannot read) are printed and keep 0.";

// The full name of a (sub)command as the help shows it, e.g. "sarvo sync".
std::string command_path(const CLI::App* app) {
  // Builds the name from the inside out, putting each parent's name in front: "sync" becomes
  // "sarvo sync".
  std::string path = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent())
    path = up->get_name() + " " + path;
  return path;
}

// The subcommand the parser was in when it gave up (or the program itself).
const CLI::App* deepest_selected(const CLI::App* app) {
  // Without arguments, get_subcommands gives the subcommands found by the parse, not all that are
  // defined. Each turn goes one level down, so the loop ends at the innermost one.
  for (;;) {
    const auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

// The parser's own text, except where it would only say that a subcommand is
// missing although the user typed something in its place.
std::string rejection_text(const CLI::App* where, const CLI::Error& error) {
  // Only the top level is handled here; a required argument missing from a subcommand keeps the
  // parser's text. "sarvo snyc" gives "the subcommand 'snyc' wasn't recognized", while a leftover
  // starting with a dash is reported as an unexpected argument. The empty check has to come before
  // the look at the first character, as an argument may be "".
  if (where->get_parent() == nullptr && error.get_name() == "RequiredError") {
    const auto left = where->remaining();
    if (!left.empty() && !left.front().empty() && left.front().front() == '-')
      return fmt::format("The following argument was not expected: {}", left.front());
    if (!left.empty()) return fmt::format("the subcommand '{}' wasn't recognized", left.front());
  }
  return error.what();
}

// Joins the reason, the usage line and a hint, all for the subcommand where parsing stopped. The
// parser calls it for its own failures, and cli_main calls it directly for an unknown help topic.
std::string rejected_message(const CLI::App* app, const CLI::Error& error) {
  const CLI::App* where = deepest_selected(app);
  const std::string path = command_path(where);
  return fmt::format("error: {}\n{}\nRun '{} --help' for more information.\n",
                     rejection_text(where, error), CLI::Formatter().make_usage(where, path), path);
}

// The callback holds cli by reference but copies command, which is a parameter and gone by the
// time the parse runs it.
CLI::App* add_command(CLI::App& app, Cli& cli, std::string name, std::string description,
                      Command command) {
  CLI::App* sub = app.add_subcommand(std::move(name), std::move(description));
  sub->fallthrough();  // --server may also follow the subcommand
  sub->callback([&cli, command] { cli.command = command; });
  return sub;
}

// Uses a function instead of a bound field, so cli.parent is touched only when --parent is given;
// left alone, it means the root.
CLI::Option* add_parent(CLI::App* sub, Cli& cli) {
  return sub
      ->add_option_function<std::string>(
          "--parent", [&cli](const std::string& id) { cli.parent = id; })
      ->type_name("PARENT");
}

}  // namespace

CliError cli_error(const core::SessionError& error) { return {error.message(), error.causes()}; }
CliError cli_error(const core::ApiError& error) { return {error.message(), error.causes()}; }

// Must run before the parse, on a Cli that still holds its defaults: capture_default_str copies
// the current values of server and mode into the help text.
void cli_command(CLI::App& app, Cli& cli) {
  app.name("sarvo");
  app.description(std::string(kDescription));
  app.require_subcommand(1);
  app.fallthrough();
  // app.exit uses this for its error output, so a rejected line reads the same wherever it was
  // rejected.
  app.failure_message(rejected_message);
  app.footer(std::string(kExitStatusEpilogue));
  app.add_option("--server", cli.server,
                 "Base URL of the Sarvo server. Defaults to the real Sarvo; only override this "
                 "for local testing")
      ->type_name("SERVER")
      ->capture_default_str();

  add_command(app, cli, "login",
              "Log in and list the files in My Files (proves login + decryption work end to end)",
              Command::Login);

  CLI::App* sync = add_command(
      app, cli, "sync",
      "Log in, then run one full-copy sync pass against a local folder and exit (no daemon)",
      Command::Sync);
  sync->add_option("local_path", cli.local_path)->required()->type_name("LOCAL_PATH");
  // A value outside kSyncModeArgs is refused during the parse, so it ends with status 2 before any
  // login.
  sync->add_option("--mode", cli.mode)
      ->type_name("MODE")
      ->capture_default_str()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kSyncModeArgs),
                                                     std::end(kSyncModeArgs))));
  sync->add_option("--exclude", cli.exclude,
                   "Web folder to leave out (selective sync), e.g. --exclude Photos --exclude "
                   "\"Work/Old\"")
      ->type_name("EXCLUDE")
      ->allow_extra_args(false);  // each occurrence adds exactly one value
  sync->add_flag("--confirm-deletions", cli.confirm_deletions,
                 "Answer the mass-deletion warning: the items you removed here are removed from "
                 "the web too");
  sync->add_flag("--restore-missing", cli.restore_missing,
                 "Answer the mass-deletion warning: the items missing here are brought back from "
                 "the web");
  sync->footer(std::string(kExitStatusEpilogue));

  CLI::App* mkdir = add_command(app, cli, "mkdir", "Create a folder (parent omitted = root)",
                                Command::Mkdir);
  mkdir->add_option("name", cli.name)->required()->type_name("NAME");
  add_parent(mkdir, cli);

  CLI::App* upload = add_command(app, cli, "upload",
                                 "Upload a local file as a new node (parent omitted = root)",
                                 Command::Upload);
  upload->add_option("local_file", cli.local_file)->required()->type_name("LOCAL_FILE");
  add_parent(upload, cli);

  CLI::App* download = add_command(app, cli, "download",
                                   "Download a file node by id to a local path", Command::Download);
  download->add_option("node_id", cli.node_id)->required()->type_name("NODE_ID");
  download->add_option("local_file", cli.local_file)->required()->type_name("LOCAL_FILE");

  CLI::App* rename = add_command(app, cli, "rename", "Rename a node by id", Command::Rename);
  rename->add_option("node_id", cli.node_id)->required()->type_name("NODE_ID");
  rename->add_option("new_name", cli.new_name)->required()->type_name("NEW_NAME");

  CLI::App* rm = add_command(app, cli, "rm", "Move a node to trash (recoverable) by id", Command::Rm);
  rm->add_option("node_id", cli.node_id)->required()->type_name("NODE_ID");

  CLI::App* help = add_command(app, cli, "help",
                               "Print this message or the help of the given subcommand",
                               Command::Help);
  // Takes a path of words, which cli_main follows one level at a time.
  help->add_option("command", cli.help_topic)->type_name("COMMAND");
}

// One remaining cause is printed without a number; several are numbered from 0, right-aligned in
// five columns. If the message is "open x: denied" and the only cause is "denied", just the first
// line is printed.
std::string format_error(const CliError& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  // A cause the line above already ends with says nothing new (an I/O error's
  // message quotes the system's text that is also its cause).
  std::vector<std::string_view> causes;
  std::string_view above = error.message;
  for (const std::string& cause : error.causes) {
    // Every string ends with the empty string, so without the first test an empty cause would be
    // dropped as a repeat.
    if (!cause.empty() && above.ends_with(cause)) continue;
    causes.push_back(cause);
    // Moves on only when a cause is kept, so the next one is compared with the last line that will
    // be printed.
    above = cause;
  }
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += fmt::format("    {}\n", causes.front());
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

// SARVO_TEST_RETRY_MS: for the fault tests only, which run this program many
// times against a test server that fails on purpose. When set to a whole
// number of milliseconds (at most 60000), every wait of the retry schedule is
// that long instead of 1 to 16 s. Unset (as for every user), nothing changes;
// any other value is ignored.
void apply_test_retry_waits() {
  const auto value = platform::get_env("SARVO_TEST_RETRY_MS");
  // Five digits at most keep the sum below at 99,999 or less, so it cannot overflow before the
  // limit is checked.
  if (!value || value->empty() || value->size() > 5) return;
  unsigned ms = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return;
    // "250" builds up as 2, 25, 250.
    ms = ms * 10 + static_cast<unsigned>(c - '0');
  }
  if (ms > 60000) return;
  core::set_retry_delays_for_tests(std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(ms)));
}

// The host name tells one computer's login from another's; a fixed text stands in when the system
// gives none.
std::string device_label() {
  return fmt::format("Sarvo Desktop 0.1.1 ({})",
                     platform::host_name().value_or(std::string("unknown-host")));
}

int cli_main(int argc, char** argv) {
  CLI::App app;
  Cli cli;
  cli_command(app, cli);
  // Without any argument the help goes to stderr and the status is 2, so a script does not take
  // the empty call for a success.
  if (argc <= 1) {
    std::cerr << app.help() << std::flush;
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser also throws when --help is asked for, and exit returns 0 for that. Every other
    // code it has becomes 2, which leaves 1 for commands that ran and failed.
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }

  // Help is answered before the login, so it needs neither an account nor a server.
  if (cli.command == Command::Help) {
    const CLI::App* topic = &app;
    for (const std::string& name : cli.help_topic) {
      try {
        topic = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        // The parse itself succeeded with `help` selected, so the usage line and the hint shown
        // are those of "sarvo help".
        std::cerr << rejected_message(&app, CLI::ExtrasError({name}));
        return 2;
      }
    }
    // Straight from the formatter: App::help() would describe the `help` subcommand itself.
    std::cout << topic->get_formatter()->make_help(topic, command_path(topic),
                                                   CLI::AppFormatMode::Normal)
              << std::flush;
    return 0;
  }

  apply_test_retry_waits();
  auto result = [&]() -> std::expected<void, CliError> {
    auto session = cli_login(cli.server);
    if (!session) return std::unexpected(std::move(session.error()));
    return run_command(cli, *session);
    // The session (and with it the master key) is gone once the command returns.
  }();
  // Pushes out what the command printed before the error goes to stderr, which keeps the two in
  // order when both reach the same terminal.
  std::fflush(stdout);
  if (!result) {
    std::cerr << format_error(result.error()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace sarvo::cli
