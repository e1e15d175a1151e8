// `sarvo` as a user runs it: the real program against a real sarvo-testserver
// process on loopback, for sign-in, the two-step dialogue, the listing, the
// command line's exit codes and the printed errors.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "tests/e2e/harness.h"
#include "testserver/server.h"

namespace sarvo::e2e {
namespace {

constexpr char kEmail[] = "demo@example.com";
constexpr char kPassword[] = "demo password";
// Given to the server at its start and to current_totp_code in the test, so both sides work out
// the same code.
constexpr char kTotpSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
// Compared with the program's whole output in places, so it has to match to the last character,
// the trailing space included.
constexpr char kCodePrompt[] = "Authentication code (6 digits, or a backup code): ";

// In the order the help prints them: the help test searches for each text from where the one
// before it was found.
const std::vector<std::string> kDescriptions = {
    "Log in and list the files in My Files (proves login + decryption work end to end)",
    "Log in, then run one full-copy sync pass against a local folder and exit (no daemon)",
    "Create a folder (parent omitted = root)",
    "Upload a local file as a new node (parent omitted = root)",
    "Download a file node by id to a local path",
    "Rename a node by id",
    "Move a node to trash (recoverable) by id",
};

// Runs the real program against a server process that each test starts for itself, or leaves out
// where none is needed. Runs share an environment kept inside the test's temporary folder, and the
// credentials are put in per run.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = isolated_env(dir_.path() / "client"); }

  // A fresh server with one account (more options may follow).
  void start_server(std::string account, std::vector<std::string> more = {}) {
    // The log and account calls under /__test/ that the tests make belong to this option.
    std::vector<std::string> args = {"--test-control", "--account", std::move(account)};
    args.insert(args.end(), more.begin(), more.end());
    // The new process is started before the assignment ends the old one. Tests that loop over
    // servers therefore reset server_ at the end of a round, so that two don't run side by side on
    // the same folder.
    server_ = std::make_unique<ServerProcess>(SARVO_TESTSERVER_PATH, args, dir_.path());
  }

  RunResult sarvo(const std::vector<std::string>& args, std::optional<std::string> email,
                  std::optional<std::string> password, std::string input = {}) {
    // Works on a copy, so credentials given to one run don't reach the next. A nullopt stands for
    // a variable the program should find missing, which is what leads it to prompt.
    Env env = env_;
    set_env(env, "SARVO_EMAIL", std::move(email));
    set_env(env, "SARVO_PASSWORD", std::move(password));
    return run_program(SARVO_PATH, args, env, std::move(input));
  }

  // `login` against the fresh server with the account's credentials in the environment.
  RunResult login(std::string input = {}) {
    return sarvo({"--server", server_->url(), "login"}, kEmail, kPassword, std::move(input));
  }

  // A second client of the same account, for arranging the web drive.
  std::shared_ptr<core::UserSession> other_device() {
    // Signs in through the core library rather than the program. On failure it gives nullptr,
    // which callers assert on before use.
    auto session = core::sign_in(server_->url(), kEmail, kPassword, "test", std::nullopt);
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : nullptr;
  }

  nlohmann::json request_log() {
    auto log = core::get_json(core::new_api_client(server_->url()), "/__test/log");
    EXPECT_TRUE(log) << log.error().message();
    return log ? (*log)["requests"] : nlohmann::json::array();
  }

  // Declared first and so destroyed last: the server process, declared below, is gone before its
  // folder is removed.
  TempDir dir_;
  Env env_;
  std::unique_ptr<ServerProcess> server_;
};

// Uploads a one-chunk file the way the upload pipeline does; gives its node id.
std::string upload_small_file(const core::UserSession& session, const std::string& name,
                              std::size_t size) {
  // The content gets its own random key. That key is sealed under the account's master key and
  // travels as wrapped_key, so the server holds nothing it could open the file with.
  const core::SecretKey file_key = core::SecretKey::random();
  const core::Bytes plain(size, 'x');
  const nlohmann::json meta = {{"mime", "text/plain"}, {"mtime", 1700000000000}, {"name", name},
                               {"size", size}};
  // Two sizes are sent: the one in the sealed metadata is the plain length, the one here includes
  // the sealing overhead. For 512 bytes with 28 of overhead that is 512 and 540; the listing shows
  // the first.
  nlohmann::json body = {{"chunk_count", 1},
                         {"chunk_size", 8388608},
                         {"has_thumb", false},
                         {"meta", core::seal_b64(session.master_key, core::json_compact(meta))},
                         {"parent_id", nullptr},
                         {"size", size + core::kSealOverhead},
                         {"wrapped_key", core::seal_b64(session.master_key, file_key.bytes())}};
  auto created = core::post_json(session.client, "/api/v1/nodes/file", body);
  EXPECT_TRUE(created) << created.error().message();
  // Without a node or an address there is nothing to go on with, so an empty id is returned and
  // the caller asserts on it. Failures of the two later steps are recorded, but the id is still
  // returned.
  if (!created) return {};
  const std::string id = (*created)["id"].get<std::string>();
  auto target = core::upload_target(session.client, id, "0");
  EXPECT_TRUE(target) << target.error().message();
  if (!target) return {};
  // Binds the sealed bytes to chunk 0 of 1, so they would not open in another position or in a
  // file with another chunk count.
  const auto aad = core::chunk_aad(0, 1);
  const core::Bytes sealed = core::seal(file_key, plain, aad);
  auto put = core::put_blob(session.client, target->url, target->auth, sealed);
  EXPECT_TRUE(put) << put.error().message();
  // Comes last, once the only chunk is stored, and tells the server that the upload is finished.
  auto done = core::post_json(session.client, fmt::format("/api/v1/nodes/{}/complete", id),
                              nlohmann::json::object());
  EXPECT_TRUE(done) << done.error().message();
  return id;
}

std::string this_host() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // The array starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if gethostname cuts it short. The fallback has to equal the program's own, because the
  // result is compared with the device name it sends.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "unknown-host";
  return name.data();
}

TEST_F(CliTest, SignsInWithEitherKdfAndListsAnEmptyTopFolder) {
  struct Case {
    std::string name;
    std::string account;  // EMAIL:PASSWORD:KDF for the server
    std::string env_email;
    std::string env_password;
  };
  // The third row sends the address with capitals and outer spaces yet expects the plain address
  // in the login request. Its password has spaces at both ends, and trimming them would make the
  // sign-in fail.
  const std::vector<Case> cases = {
      {"pbkdf2", "demo@example.com:demo password:pbkdf2", kEmail, kPassword},
      {"argon2id", "demo@example.com:demo password:argon2id", kEmail, kPassword},
      // Both variables are used exactly as they are: only sign-in normalises the address.
      {"values as given", "demo@example.com: spaced pw :pbkdf2", "  Demo@EXAMPLE.com ", " spaced pw "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.account);
    const RunResult r = sarvo({"--server", server_->url(), "login"}, c.env_email, c.env_password);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Logged in as demo@example.com\n0 item(s) in My files:\n");
    EXPECT_EQ(r.err, "");

    // Takes the login request from the server's log to see what was really sent, device name
    // included. The optional stays empty if there was none, and the assertion after the loop
    // catches that.
    std::optional<nlohmann::json> login_body;
    for (const auto& record : request_log())
      if (record["path"] == "/api/v1/auth/login")
        login_body = nlohmann::json::parse(record["body"].get<std::string>());
    ASSERT_TRUE(login_body);
    EXPECT_EQ((*login_body)["device"], "Sarvo Desktop 0.1.1 (" + this_host() + ")");
    EXPECT_EQ((*login_body)["email"], kEmail);
    server_.reset();
  }
}

TEST_F(CliTest, WrongPasswordIsALoginFailureWithoutCauses) {
  start_server("demo@example.com:demo password:pbkdf2");
  const RunResult r = sarvo({"--server", server_->url(), "login"}, kEmail, "not the password");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: login failed: server error 401 bad_credentials: ")) << r.err;
  // A single line end means a single line: the server's refusal is on the error line itself, with
  // no list of causes after it.
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("Caused by:"), std::string::npos);
}

TEST_F(CliTest, TwoStepCodeIsAskedForOnce) {
  start_server("demo@example.com:demo password:pbkdf2", {"--totp-secret", kTotpSecret});
  const std::string refused =
      "Error: login with 2FA code failed\n\nCaused by:\n    that code was not accepted\n";
  struct Case {
    std::string name;
    bool valid_code;
    std::string before, after;  // typed around the valid code, or alone
    bool signs_in;
  };
  // The wrong code is typed twice, so a second prompt would find an answer; counting one prompt
  // shows that the program gives up after the first. Ended input is treated as an empty code and
  // refused with the same message.
  const std::vector<Case> cases = {
      {"current code", true, "", "\n", true},
      {"current code with spaces around it", true, "  ", " \n", true},
      {"wrong code", false, "12345\n12345\n", "", false},
      {"end of input gives an empty code", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.before + c.after;
    if (c.valid_code) {
      // Worked out right before the run, because a code is valid only for a short time and one
      // made ahead of the loop could run out.
      auto code = testserver::current_totp_code(kTotpSecret);
      ASSERT_TRUE(code) << code.error();
      input = c.before + *code + c.after;
    }
    const RunResult r = login(input);
    EXPECT_EQ(count_of(r.out, kCodePrompt), 1u) << r.out;
    if (c.signs_in) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, std::string(kCodePrompt) + "Logged in as demo@example.com\n0 item(s) in My files:\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, kCodePrompt);
      EXPECT_EQ(r.err, refused);
    }
  }
}

TEST_F(CliTest, BackupCodeWorksOnce) {
  start_server("demo@example.com:demo password:pbkdf2", {"--totp-secret", kTotpSecret});
  const std::string printed = server_->output();
  const std::string prefix = std::string("backup codes for ") + kEmail + ": ";
  const auto at = printed.find(prefix);
  ASSERT_NE(at, std::string::npos) << printed;
  // Takes the first code, from the end of the prefix up to the next space or line end. The prefix
  // is 35 bytes long, so if it starts at 0 and the code ends before byte 45, the length is 45 - 0
  // - 35 = 10. If neither character follows, substr simply runs to the end of the text.
  const std::string code = printed.substr(at + prefix.size(), printed.find_first_of(" \n", at + prefix.size()) - at - prefix.size());
  ASSERT_FALSE(code.empty());

  const RunResult first = login(code + "\n");
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // Only the end is compared, since the prompt for the code comes before it on the same output.
  EXPECT_TRUE(first.out.ends_with("Logged in as demo@example.com\n0 item(s) in My files:\n")) << first.out;

  // The same code against the same server: the first sign-in used it up, so it now fails just as a
  // wrong one does.
  const RunResult again = login(code + "\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "Error: login with 2FA code failed\n\nCaused by:\n    that code was not accepted\n");
}

TEST_F(CliTest, CausesFollowOnlyTheTwoStepFailureAndNoneRepeatsTheLineAbove) {
  // A wrapped master key that is not base64: the crypto error carries the decoder's text.
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    // One entry per expected line. The count has to match exactly, while each line only has to
    // start as given, because the decoder's wording follows.
    std::vector<std::string> err_lines_start;
  };
  const std::vector<Case> cases = {
      {"first attempt: message only", {}, {"Error: login failed: invalid base64: "}},
      // The decoder's text ends the cause above it already, so it is not repeated below it.
      {"after the code: the causes that say something new",
       {"--totp-secret", kTotpSecret},
       {"Error: login with 2FA code failed", "", "Caused by:", "    invalid base64: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_server("demo@example.com:demo password:pbkdf2", c.server_args);
    // Replaces the account's wrapped key once the server runs and before the program signs in. The
    // password is still right, so sign-in gets as far as decoding the key; with a second step set
    // up, that happens only after the code.
    auto set = core::post_json_unread(core::new_api_client(server_->url()), "/__test/account/auth-params",
                               {{"email", kEmail}, {"wrapped_master", "not base64!"}});
    ASSERT_TRUE(set) << set.error().message();
    std::string input;
    if (!c.server_args.empty()) {
      auto code = testserver::current_totp_code(kTotpSecret);
      ASSERT_TRUE(code) << code.error();
      input = *code + "\n";
    }
    const RunResult r = login(input);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> lines;
    std::istringstream err(r.err);
    // getline adds no empty entry for the final line end but keeps the blank line between message
    // and causes, so the longer case comes to four lines.
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.err_lines_start.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.err_lines_start[i])) << r.err;
    server_.reset();
  }
}

TEST_F(CliTest, ListingShowsEachChildInServerOrder) {
  start_server("demo@example.com:demo password:pbkdf2");
  auto device = other_device();
  ASSERT_TRUE(device);
  auto photos = core::create_folder(*device, std::nullopt, "Photos");
  ASSERT_TRUE(photos);
  const std::string notes = upload_small_file(*device, "notes.txt", 512);
  ASSERT_FALSE(notes.empty());

  const RunResult r = login();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The ids come from the calls that created the nodes, and the folder made first is listed first.
  // The file's size is its plain 512 bytes, not the sealed length the server stores.
  EXPECT_EQ(r.out, fmt::format("Logged in as demo@example.com\n"
                               "2 item(s) in My files:\n"
                               "  [dir ] Photos  (0 bytes, id={})\n"
                               "  [file] notes.txt  (512 bytes, id={})\n",
                               photos->id, notes));
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ListingStopsAtTheFirstChildThatDoesNotOpen) {
  start_server("demo@example.com:demo password:pbkdf2");
  auto device = other_device();
  ASSERT_TRUE(device);
  auto photos = core::create_folder(*device, std::nullopt, "Photos");
  ASSERT_TRUE(photos);
  // Sealed with a random key instead of the account's, so the server accepts the folder but the
  // client can't open its name. It is created between two good ones to show where the listing
  // stops.
  const nlohmann::json foreign = {
      {"meta", core::seal_b64(core::SecretKey::random(), std::string_view(R"({"name":"x"})"))},
      {"parent_id", nullptr}};
  ASSERT_TRUE(core::post_json(device->client, "/api/v1/nodes/folder", foreign));
  ASSERT_TRUE(core::create_folder(*device, std::nullopt, "Later"));

  const RunResult r = login();
  EXPECT_EQ(r.exit_code, 1);
  // The heading counts all three children because it is printed before their names are opened.
  // Photos is already out when the second fails, and Later is not reached.
  EXPECT_EQ(r.out, fmt::format("Logged in as demo@example.com\n3 item(s) in My files:\n"
                               "  [dir ] Photos  (0 bytes, id={})\n",
                               photos->id));
  EXPECT_EQ(r.err, "Error: AES-GCM open failed (wrong key or tampered data)\n");
}

TEST_F(CliTest, HelpAndRejectedCommandLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    bool help_on_stdout;  // else: nothing on stdout
    std::vector<std::string> err_has;
  };
  // A rejected command line exits with 2 and leaves standard output empty, so scripts can tell it
  // from a run that failed, which exits with 1. Help that was asked for exits with 0 and goes to
  // standard output; running without arguments prints the same descriptions as an error.
  const std::vector<Case> cases = {
      {"no arguments: full help on stderr", {}, 2, false, kDescriptions},
      {"--help", {"--help"}, 0, true, {}},
      {"-h", {"-h"}, 0, true, {}},
      {"help subcommand", {"help"}, 0, true, {}},
      {"no version option", {"--version"}, 2, false, {"--version", "Usage: sarvo"}},
      {"no short version option", {"-V"}, 2, false, {"-V", "Usage: sarvo"}},
      {"mode is case-sensitive", {"sync", "dir", "--mode", "Backup"}, 2, false, {"Backup", "Usage: sarvo sync"}},
      {"unknown mode", {"sync", "dir", "--mode", "mirror"}, 2, false, {"mirror"}},
      {"missing positional", {"sync"}, 2, false, {"local_path", "Usage: sarvo sync"}},
      {"missing second positional", {"download", "abc"}, 2, false, {"local_file"}},
      {"unknown subcommand", {"frobnicate"}, 2, false, {"frobnicate"}},
      {"no subcommand", {"--server", "http://127.0.0.1:9"}, 2, false, {"subcommand"}},
      {"extra argument", {"login", "extra"}, 2, false, {"extra"}},
      {"exclude takes one value each", {"sync", "dir", "--exclude", "a", "b"}, 2, false, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No credentials are given and no server is started, so these answers have to come from
    // reading the command line alone.
    const RunResult r = sarvo(c.args, std::nullopt, std::nullopt);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& text : c.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    if (c.help_on_stdout) {
      EXPECT_EQ(r.err, "");
      std::size_t at = 0;
      for (const auto& d : kDescriptions) {  // every subcommand, in order
        const auto found = r.out.find(d, at);
        ASSERT_NE(found, std::string::npos) << d << "\n" << r.out;
        // Moving the start forward makes the search fail when the descriptions appear in another
        // order.
        at = found;
      }
      EXPECT_NE(r.out.find("--server"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(CliTest, SubcommandHelpShowsItsArguments) {
  const RunResult r = sarvo({"sync", "--help"}, std::nullopt, std::nullopt);
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text : {"LOCAL_PATH", "--mode", "MODE", "sync", "download", "backup", "--exclude",
                           "EXCLUDE", "Web folder to leave out (selective sync)", "--confirm-deletions",
                           "--restore-missing", "A sync exits with 1 also when an item failed to sync"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST_F(CliTest, AcceptedCommandsSignInFirst) {
  start_server("demo@example.com:demo password:pbkdf2");
  const std::string dir = (dir_.path() / "dir").string();
  // Both spellings of sync use the same folder: the first run finds it missing and makes it, the
  // second finds it there. The ids and the file named in the other commands don't exist, so each
  // of those fails after sign-in.
  const std::vector<std::vector<std::string>> commands = {
      {"sync", dir, "--mode", "backup", "--exclude", "Photos", "--exclude", "Work/Old"},
      {"sync", dir},
      {"mkdir", "New", "--parent", "abc"},
      {"upload", "file.txt"},
      {"download", "abc", "out.txt"},
      {"rename", "abc", "New name"},
      {"rm", "abc"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args = {"--server", server_->url()};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = sarvo(args, kEmail, kPassword);
    // Signed in, each fails on its own ground (nothing named here exists),
    // except sync, which makes the missing folder and syncs it.
    if (command.front() == "sync") {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("Logged in as demo@example.com. Running one sync pass...\n")) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      // The second condition keeps a sign-in failure from passing for the command's own error.
      EXPECT_TRUE(r.err.starts_with("Error: ") && !r.err.starts_with("Error: login failed")) << r.err;
    }
    // A wrong password fails the same command at sign-in.
    const RunResult refused = sarvo(args, kEmail, "wrong");
    // The arguments are as hopeless as before, yet the password is what gets reported, so sign-in
    // comes ahead of looking at the ids or the local file.
    EXPECT_TRUE(refused.err.starts_with("Error: login failed: ")) << refused.err;
  }
}

TEST_F(CliTest, ServerOptionOnEitherSideOfTheSubcommand) {
  start_server("demo@example.com:demo password:pbkdf2");
  // The option is accepted before the subcommand, after it, and joined to its value with an equals
  // sign.
  for (const auto& args : {std::vector<std::string>{"--server", server_->url(), "login"},
                           std::vector<std::string>{"login", "--server", server_->url()},
                           std::vector<std::string>{"login", "--server=" + server_->url()}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = sarvo(args, kEmail, kPassword);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Logged in as demo@example.com\n")) << r.out;
  }
}

TEST_F(CliTest, PlainHttpToAnotherHostIsRefused) {
  // One host name and one private network address: being on a local network is no exception, while
  // the loopback servers in the other tests are reached over plain http. No server is started,
  // since the refusal comes before any request.
  for (const std::string host : {"example.invalid", "10.1.2.3"}) {
    SCOPED_TRACE(host);
    const RunResult r = sarvo({"--server", "http://" + host + ":8080", "login"}, kEmail, kPassword);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: login failed: network error: refusing to send credentials over plain "
                     "http to " + host + "; use an https:// address\n");
  }
}

TEST_F(CliTest, PromptsForBothWhenEitherVariableIsMissing) {
  // The typed address is trimmed; the typed password is not (only its line ending goes).
  start_server("demo@example.com: pass word :pbkdf2");
  Env env = env_;
  set_env(env, "SARVO_EMAIL", "someone.else@example.com");  // not used without the password
  // A pseudo-terminal is needed because the password prompt wants a real terminal. Each pair is
  // the prompt to wait for and the keys to type then.
  const PtyResult r = run_in_pty(SARVO_PATH, {"--server", server_->url(), "login"}, env,
                                 {{"Email: ", "  Demo@Example.com \n"}, {"Password: ", " pass word \n"}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // Searched for rather than compared whole, because the terminal's output also holds the prompts
  // and the echoed address.
  EXPECT_NE(r.out.find("Logged in as demo@example.com\n0 item(s) in My files:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pass word"), std::string::npos) << "the password was echoed:\n" << r.out;
  // Echo is switched off for the password and has to be on again once the program has ended.
  EXPECT_TRUE(r.echo_after);
}

TEST_F(CliTest, PasswordPromptLeftEarlyRestoresTheTerminal) {
  start_server("demo@example.com:demo password:pbkdf2");
  struct Case {
    std::string name;
    std::string typed;
    int exit_code;
    int signal;
    std::string shown;
  };
  // Byte 3 is what the interrupt key sends, byte 4 the end-of-input key. The first ends the
  // program by SIGINT, reported as exit code -1 with the signal's number, so echo has to be
  // restored before the signal takes effect. The second is an ordinary exit with 1 and signal 0.
  const std::vector<Case> cases = {
      {"interrupt key", "\x03", -1, SIGINT, ""},
      {"end of input", "\x04", 1, 0, "Error: the input ended before a password was given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PtyResult r = run_in_pty(SARVO_PATH, {"--server", server_->url(), "login"}, env_,
                                   {{"Email: ", "demo@example.com\n"}, {"Password: ", c.typed}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(r.echo_after) << "echo is still off";
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Logged in"), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, PasswordPromptWithoutATerminalFails) {
  start_server("demo@example.com:demo password:pbkdf2");
  // The password variable is set but not used: without the address, both are asked for. The
  // address may come from piped input, the password may not.
  const RunResult r = sarvo({"--server", server_->url(), "login"}, std::nullopt, kPassword,
                            "demo@example.com\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Email: ");
  EXPECT_EQ(r.err,
            "Error: there is no terminal to ask for the password on; set SARVO_PASSWORD (with SARVO_EMAIL) to "
            "sign in without one\n");
  // The program gives up before contacting the server for a login, so no attempt with a missing
  // password is logged.
  for (const auto& record : request_log()) EXPECT_NE(record["path"], "/api/v1/auth/login");
}

}  // namespace
}  // namespace sarvo::e2e
