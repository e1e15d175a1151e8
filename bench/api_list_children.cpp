// Sequential list_children requests per second against the in-process test
// server on loopback, through one client (its pooled connection is reused).
//
//   cmake --build build --target bench_api_list_children
//   build/bench_api_list_children [requests] [children]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "testserver/server.h"

using namespace sarvo::core;

namespace {

// Exits on the spot, so no destructor of main's locals runs after a failure. Being noreturn, it
// lets callers use a result right after the check without an else branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Logs in with two requests: the first fetches the account's salt, iteration count and KDF name,
// the second sends a key derived from the password with them. The password itself is not in either
// request.
std::string sign_in(const ApiClient& anon, const char* email, const char* password) {
  auto answer = get_json(anon, "/api/v1/auth/params", {{"email", email}});
  if (!answer) fail(answer.error().message());
  auto params = read_auth_params(*answer);
  if (!params) fail(params.error().message());
  auto salt = b64_decode(params->salt);
  if (!salt) fail(salt.error().message());
  auto key = derive_password_key(params->kdf, *salt, params->iters, password);
  if (!key) fail(key.error().message());
  // The server gets this second key, derived under the kInfoAuth label, and not the password key
  // it comes from.
  const SecretKey auth = hkdf32(*key, kInfoAuth);
  auto login = post_json(anon, "/api/v1/auth/login",
                         {{"auth_key", b64_encode(auth.bytes())}, {"device", "bench"}, {"email", email}});
  if (!login) fail(login.error().message());
  auto result = read_login_result(*login);
  if (!result) fail(result.error().message());
  return result->token;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int children = argc > 2 ? std::atoi(argv[2]) : 10;

  sarvo::testserver::ServerOptions opt;
  sarvo::testserver::CommandLineAccount account;
  account.email = "bench@example.test";
  account.password = "bench";
  account.kdf = "pbkdf2";
  opt.accounts.push_back(account);
  opt.test_control = false;  // no request log in the way
  auto server = sarvo::testserver::TestServer::start(std::move(opt));
  if (!server) fail(server.error());

  const auto anon = new_api_client((*server)->base_url());
  const auto client = with_token(anon, sign_in(anon, "bench@example.test", "bench"));
  // A throwaway key is enough to seal the names, because list_children is given no key to open
  // them with.
  const SecretKey key = SecretKey::random();
  for (int i = 0; i < children; ++i) {
    auto made = post_json(client, "/api/v1/nodes/folder",
                          {{"meta", seal_b64(key, "{\"name\":\"folder " + std::to_string(i) + "\"}")},
                           {"parent_id", nullptr}});
    if (!made) fail(made.error().message());
  }
  // These untimed listings come before the connection counter and the clock are read, so whatever
  // the first requests set up stays out of the result.
  for (int i = 0; i < 200; ++i)
    if (!list_children(client, "root")) fail("warm-up listing failed");

  const auto before = agent_connections(client);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    auto listed = list_children(client, "root");
    if (!listed) fail(listed.error().message());
    // A listing that succeeds but is short or too long would make the timing meaningless, so it
    // ends the run.
    if (listed->size() != static_cast<std::size_t>(children)) fail("wrong child count");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 20,000 requests in 2 s print as 10,000 requests/s and 100.0 us each.
  std::printf("%d sequential list_children (%d children each) in %.3f s: %.0f requests/s, "
              "%.1f us each; new connections during the run: %llu\n",
              requests, children, secs, requests / secs, secs * 1e6 / requests,
              static_cast<unsigned long long>(agent_connections(client) - before));
  return 0;
}
