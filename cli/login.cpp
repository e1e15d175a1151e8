// The sign-in dialogue on the console.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/src/crypto.h"
#include "core/src/text.h"
#include "platform/console.h"

namespace sarvo::cli {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  // A value that is not valid UTF-8 counts as unset, so a badly encoded variable leads to the
  // prompts and not to an error.
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Wipes the password however the sign-in ends.
struct Credentials {
  std::string email;
  std::string password;
  Credentials() = default;
  // Copying is off because a copy would hold a second plain password; the destructor wipes the one
  // held here on every return from cli_login.
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() { core::wipe(password); }
};

// Fills `out` from the environment when both variables are usable, otherwise from the console. On
// failure `out` may already hold the email.
std::expected<void, CliError> read_credentials(Credentials& out) {
  auto email = unicode_env("SARVO_EMAIL");
  auto password = unicode_env("SARVO_PASSWORD");
  if (email && password) {
    out.email = std::move(*email);
    out.password = std::move(*password);
    core::wipe(*password);
    return {};
  }
  if (password) core::wipe(*password);
  // Either one missing: ask for both, so the two always belong together.
  auto typed_email = prompt_line("Email");
  if (!typed_email) return std::unexpected(std::move(typed_email.error()));
  out.email = std::move(*typed_email);
  auto typed_password = platform::read_password("Password: ");
  if (!typed_password) {
    // With no terminal a retry cannot help, so the message names the variables that make the
    // prompt unnecessary.
    if (typed_password.error().no_terminal)
      return std::unexpected(CliError{
          "there is no terminal to ask for the password on; set SARVO_PASSWORD (with SARVO_EMAIL) to "
          "sign in without one",
          {}});
    return std::unexpected(CliError{std::move(typed_password.error().text), {}});
  }
  out.password = std::move(*typed_password);
  return {};
}

}  // namespace

std::expected<std::string, CliError> prompt_line(std::string_view label) {
  std::fputs(fmt::format("{}: ", label).c_str(), stdout);
  errno = 0;
  // The label has no newline, so a buffered standard output could hold it back while the program
  // already waits for input.
  if (std::fflush(stdout) != 0) return std::unexpected(CliError{errno_text(errno), {}});
  std::string line;
  // Cleared so that an older error number is not reported for this read; if the stream fails
  // without setting one, EIO stands in.
  errno = 0;
  if (!std::getline(std::cin, line)) {
    if (std::cin.bad()) {
      const int err = errno != 0 ? errno : EIO;
      return std::unexpected(CliError{errno_text(err), {}});
    }
    // End of input: whatever was read before it (usually nothing).
  }
  if (!core::is_valid_utf8(line))
    return std::unexpected(CliError{"stream did not contain valid UTF-8", {}});
  return core::trim_unicode_ws(line);
}

std::expected<std::shared_ptr<core::UserSession>, CliError> cli_login(const std::string& server) {
  Credentials credentials;
  if (auto read = read_credentials(credentials); !read) return std::unexpected(std::move(read.error()));
  const std::string device = device_label();

  // The first attempt carries no code. Only the TotpRequired error leads on to the code prompt;
  // every other error ends the sign-in here.
  auto first = core::sign_in(server, credentials.email, credentials.password, device, std::nullopt);
  if (first) return std::move(*first);
  if (first.error().kind != core::SessionError::Kind::TotpRequired)
    return std::unexpected(CliError{fmt::format("login failed: {}", first.error().message()), {}});

  auto code = prompt_line("Authentication code (6 digits, or a backup code)");
  if (!code) return std::unexpected(std::move(code.error()));
  auto second = core::sign_in(server, credentials.email, credentials.password, device, *code);
  // Wiped before the result is looked at, so success and failure both pass through it. The code is
  // asked for once: a rejected one ends the command.
  core::wipe(*code);
  if (second) return std::move(*second);
  // The second error's own message becomes the first cause and its causes follow, outermost first:
  // message "M" with causes "a", "b" gives "M", "a", "b".
  CliError error{"login with 2FA code failed", {second.error().message()}};
  for (std::string& cause : second.error().causes()) error.causes.push_back(std::move(cause));
  return std::unexpected(std::move(error));
}

}  // namespace sarvo::cli
