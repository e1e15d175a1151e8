// sarvo-testserver: the local stand-in for the server API, for tests and trials.
// Prints "listening on URL" as its first line, then serves until SIGINT/SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "core/src/crypto.h"
#include "testserver/server.h"

namespace {

// The handlers do nothing but set these flags, because a signal handler may safely do very little
// beyond storing to a volatile sig_atomic_t. The loop at the end of main polls both and does the
// stopping and printing on the main thread.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }
volatile std::sig_atomic_t g_report = 0;
extern "C" void on_report_signal(int) { g_report = 1; }

// EMAIL:PASSWORD[:pbkdf2|argon2id]; the password may itself hold ":".
std::optional<sarvo::testserver::CommandLineAccount> parse_account(const std::string& text) {
  // The first colon ends the e-mail, so later ones stay in the password. Text with no colon, or
  // with nothing before it, gives nullopt.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  sarvo::testserver::CommandLineAccount given;
  given.email = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  for (const char* kdf : {"pbkdf2", "argon2id"}) {
    const std::string suffix = std::string(":") + kdf;
    // A name counts only as a suffix with something before it: "a@b:x:y:pbkdf2" gives password
    // "x:y" with pbkdf2, while "a@b:pbkdf2" has the password "pbkdf2" and leaves kdf at its
    // default. The break takes off one suffix at most, so "x:argon2id:pbkdf2" keeps "x:argon2id"
    // as password.
    if (rest.size() > suffix.size() && rest.ends_with(suffix)) {
      given.kdf = kdf;
      rest.resize(rest.size() - suffix.size());
      break;
    }
  }
  given.password = rest;
  return given;
}

// Splits at the last colon, since an IPv6 host holds colons itself: "[::1]:8080" gives host "::1"
// and port 8080. On false, host and port may already be overwritten, so the caller must not use
// them.
bool parse_listen(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto digits = text.substr(colon + 1);
  // Checked before std::stoi, which would throw on empty text or a number too large for int, and
  // would accept a sign or leading spaces. Five digits always fit; 70000 gets through here and is
  // refused by the 65535 limit below.
  if (host.empty() || digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(digits);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local stand-in for the Sarvo server API, for tests and trials."};
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> accounts;
  std::string totp_secret;
  std::string data_dir, tls_cert, tls_key;
  std::vector<std::string> seed_folders;
  std::uint64_t quota = sarvo::testserver::kDefaultQuota;
  bool test_control = false;
  app.add_option("--listen", listen, "Address to listen on; port 0 picks a free one")
      ->option_text("HOST:PORT")
      ->capture_default_str();
  app.add_option("--account", accounts,
                 "Provision an account (Argon2id by default; pbkdf2 uses 1000 rounds, for fast tests)")
      ->option_text("EMAIL:PASSWORD[:pbkdf2|argon2id]");
  app.add_option("--totp-secret", totp_secret,
                 "Turn on two-step sign-in with this secret for the accounts given; prints backup codes")
      ->option_text("BASE32");
  app.add_option("--seed-folder", seed_folders, "Create a top-level folder of this name in each account given")
      ->option_text("NAME");
  app.add_option("--quota", quota, "Storage quota of the accounts given, in bytes (default 50 GiB)")
      ->option_text("BYTES");
  app.add_flag("--test-control", test_control, "Serve the /__test/ control interface (request log, faults, switches)");
  app.add_option("--data", data_dir, "Keep accounts, nodes and blobs in this folder across restarts")
      ->option_text("DIR");
  auto* cert = app.add_option("--tls-cert", tls_cert, "Serve HTTPS with this PEM certificate")->option_text("FILE");
  auto* key = app.add_option("--tls-key", tls_key, "The PEM private key of --tls-cert")->option_text("FILE");
  // Each option requires the other, so giving just one is a parse error with exit code 2. That is
  // why testing tls_cert alone is enough further down.
  cert->needs(key);
  key->needs(cert);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help prints and exits 0; a command line that does not parse exits 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  sarvo::testserver::ServerOptions options;
  if (!parse_listen(listen, options.host, options.port)) {
    std::cerr << "Error: --listen wants HOST:PORT, e.g. 127.0.0.1:0\n";
    return 2;
  }
  for (const auto& a : accounts) {
    auto given = parse_account(a);
    if (!given) {
      std::cerr << "Error: --account wants EMAIL:PASSWORD[:pbkdf2|argon2id], not \"" << a << "\"\n";
      return 2;
    }
    // The secret, the seed folders and the quota apply alike to all accounts on the command line;
    // they can't be set per account here.
    if (!totp_secret.empty()) given->totp_secret = totp_secret;
    given->seed_folders = seed_folders;
    given->quota = quota;
    options.accounts.push_back(std::move(*given));
  }
  options.test_control = test_control;
  if (!data_dir.empty()) options.data_dir = data_dir;
  if (!tls_cert.empty()) {
    options.tls_cert = tls_cert;
    options.tls_key = tls_key;
  }
  for (auto& a : accounts) sarvo::core::wipe(a);  // the passwords in them are not needed again
  // Collected now because options is moved into start() below, and the backup codes are looked up
  // by e-mail after that.
  const auto emails = [&] {
    std::vector<std::string> out;
    for (const auto& a : options.accounts) out.push_back(a.email);
    return out;
  }();

  auto server = sarvo::testserver::TestServer::start(std::move(options));
  if (!server) {
    std::cerr << "Error: " << server.error() << "\n";
    return 1;
  }
  // From here on both signals only set g_stop, so the process leaves through the loop and stop()
  // instead of ending at once.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // SIGUSR1 prints what the server has done so far (for the benchmarks). Set
  // before the first line: a script may send it as soon as it reads that line.
  std::signal(SIGUSR1, on_report_signal);
  // std::endl matters here: output to a pipe is usually buffered in blocks, and a script waiting
  // for this line would otherwise not see it.
  std::cout << "listening on " << (*server)->base_url() << std::endl;
  for (const auto& email : emails) {
    const auto codes = (*server)->backup_codes(email);
    if (codes.empty()) continue;
    std::cout << "backup codes for " << email << ":";
    for (const auto& c : codes) std::cout << " " << c;
    std::cout << std::endl;
  }
  // A signal is noticed at the next wake-up, so stopping or reporting can lag by about 100 ms.
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_report) {
      // Cleared before the figures are read, so a signal that arrives during the printing leads to
      // another line. Several signals within one sleep give a single line.
      g_report = 0;
      const auto w = (*server)->workload();
      std::cout << "served " << w.requests << " requests, handlers busy " << w.handler_seconds << " s" << std::endl;
    }
  }
  (*server)->stop();
  return 0;
}
