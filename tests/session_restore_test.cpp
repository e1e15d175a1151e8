/*
 * Tests how a remembered sign-in is brought back after a service restart, against a real test
 * server and keyring. Most tests sign in with remember set, drop the state, and run
 * restore_session on a new state over the same data folder; they then check the status, device.dat
 * and the service log. Where the restore has to keep waiting, it runs in a thread while the test
 * signs in or asks to quit. A later test calls the session-lost handler directly, and the last one
 * only parses account answers.
 */
#include "syncd/src/session_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/src/crypto.h"
#include "syncd/src/device_store.h"
#include "tests/keyring_rig.h"
#include "tests/service_world.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sarvo::testing::eventually;
using sarvo::testing::ok_reply;
using sarvo::testing::write_text;

// Each test in a process of its own on a private session bus with a real
// keyring: the service log and the keyring are the test's own.
class Restore : public sarvo::testing::ServiceWorld {
 protected:
  // A false result means the test body runs in the child process instead, so the caller must
  // return at once. The server has to be started before the first state(), which takes its address
  // from server_ when it is built.
  bool enter() {
    if (!inside_child(/*with_bus=*/true)) return false;
    EXPECT_TRUE(sarvo::testing::start_keyring());
    start_server();
    return true;
  }
  // A remembered sign-in with the folder mounted, then the service "restarts":
  // a fresh state on the same data folder.
  void remembered_sign_in(bool mount = false) {
    ASSERT_EQ(login(" Alice@Example.COM ", /*remember=*/true), ok_reply());
    ASSERT_TRUE(status().remembered);
    if (mount) {
      ASSERT_EQ(ask(Request::Mount{sync_folder().string(), SyncMode::sync, {}, false, true}), ok_reply());
    }
    ASSERT_TRUE(fs::exists(data() / "device.dat"));
    // Also stops the runner and waits for it. The next call of state() builds a new one from what
    // is on disk, which is the restart.
    drop_state();
  }
};

TEST_F(Restore, RememberedSignInComesBackWithItsSavedFolder) {
  if (!enter()) return;
  remembered_sign_in(/*mount=*/true);
  restore_session(state(), 50ms);
  const DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, "alice@example.com");
  EXPECT_TRUE(s.remembered);
  EXPECT_TRUE(s.plan_name.has_value());
  // The device keeps the session's own e-mail, so the saved folder resumes.
  EXPECT_EQ(s.syncing_path, sync_folder().string());
  // The restored mount must leave the saved setting on, so that the folder would also resume the
  // next time.
  EXPECT_TRUE(load_settings(data()).enabled);
  EXPECT_NE(service_log().find("restored remembered session for alice@example.com"), std::string::npos);
}

TEST_F(Restore, RejectedSessionIsForgottenWithItsReason) {
  if (!enter()) return;
  struct Case {
    std::string_view name;
    std::string route;
    nlohmann::json body;
    std::string reason;
  };
  // The reason shown is the server's own message if it gave one, otherwise the fixed text. The
  // suspension comes last because nothing here lifts it, and a further case would have to sign in
  // first.
  const Case cases[] = {
      {"tokens revoked", "/__test/account/revoke", {{"email", sarvo::testing::kEmail}}, std::string(kSessionEndedReason)},
      {"suspended with a message", "/__test/account/suspend",
       {{"email", sarvo::testing::kEmail}, {"message", "Your account is on hold."}}, "Your account is on hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remembered_sign_in();
    // Has to come after the sign-in, which needs a working account, and before the restore, which
    // is to find the token refused.
    ASSERT_TRUE(control(c.route, c.body));
    restore_session(state(), 50ms);
    const DaemonStatus s = status();
    EXPECT_EQ(s.logged_in_as, std::nullopt);
    EXPECT_FALSE(s.remembered);
    EXPECT_EQ(s.signed_out_reason, c.reason);
    EXPECT_FALSE(fs::exists(data() / "device.dat"));
    auto key = platform::keyring_load(core::instance_id_for(data()));
    // Two levels: the outer one says the keyring could be read, the inner one whether it holds a
    // key. Checking both keeps an unreadable keyring from passing as a forgotten key.
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->has_value());
  }
  EXPECT_NE(service_log().find("remembered session is no longer valid; forgetting it"), std::string::npos);
}

TEST_F(Restore, ServerTroubleIsRetriedUntilTheSessionIsAccepted) {
  if (!enter()) return;
  remembered_sign_in();
  // Only the first two account checks get a 503 and the third goes through, which is why exactly
  // two "could not check" lines are expected below.
  ASSERT_TRUE(control("/__test/faults", {{"method", "GET"}, {"path", "/api/v1/me"}, {"times", 2}, {"kind", "status"},
                                         {"status", 503}, {"error", "unavailable"}, {"message", "down"}}));
  restore_session(state(), 50ms);
  EXPECT_EQ(status().logged_in_as, "alice@example.com");
  EXPECT_EQ(sarvo::e2e::count_of(service_log(), "could not check the remembered session yet ("), 2u);
  EXPECT_TRUE(fs::exists(data() / "device.dat"));
}

TEST_F(Restore, ALoginDuringTheRetriesEndsTheRestore) {
  if (!enter()) return;
  remembered_sign_in();
  // Far more failures than the test can use up, so the restore keeps retrying until the faults are
  // cleared.
  ASSERT_TRUE(control("/__test/faults", {{"method", "GET"}, {"path", "/api/v1/me"}, {"times", 1000}, {"kind", "status"},
                                         {"status", 503}, {"error", "unavailable"}, {"message", "down"}}));
  // state() is called here, in the test's thread, and the new thread gets its own shared pointer.
  // state() builds its object on first use without a lock, so it should not be left to the thread.
  std::thread restore([s = state()] { restore_session(s, 100ms); });
  // Makes sure the restore has failed at least once and is in its retries before the login
  // arrives.
  EXPECT_TRUE(eventually([&] { return service_log().find("could not check the remembered session yet (") != std::string::npos; }));
  ASSERT_TRUE(control("/__test/faults/clear", nlohmann::json::object()));
  ASSERT_TRUE(control("/__test/account/revoke", {{"email", sarvo::testing::kEmail}}));  // the old device's token
  ASSERT_EQ(login("alice@example.com", /*remember=*/true), ok_reply());
  // Taken while the restore may still be running and compared after the join. A restore that
  // missed the login would find its old token revoked, and could then sign out the new session and
  // delete its file.
  const auto session = current_session(*state());
  const std::string file = sarvo::testing::read_text(data() / "device.dat");
  restore.join();
  EXPECT_EQ(current_session(*state()), session);
  EXPECT_EQ(sarvo::testing::read_text(data() / "device.dat"), file);
  EXPECT_EQ(status().signed_out_reason, std::nullopt);
}

TEST_F(Restore, LockedKeyringIsWaitedForAndTheFileKept) {
  if (!enter()) return;
  remembered_sign_in();
  // Locked only after the sign-in, which had to store its key first.
  ASSERT_TRUE(sarvo::testing::lock_keyring());
  std::thread restore([s = state()] { restore_session(s, 50ms); });
  EXPECT_TRUE(eventually([&] {
    // The wait for a locked keyring is 30 s even though 50 ms was passed in, so that argument does
    // not govern it.
    return service_log().find("could not check the remembered session yet (the keyring is locked); trying again in "
                              "30 s") != std::string::npos;
  }));
  // The join below returns only when restore_session does, so the quit has to end the wait.
  request_quit(*state());
  restore.join();
  EXPECT_EQ(status().logged_in_as, std::nullopt);
  EXPECT_TRUE(fs::exists(data() / "device.dat"));
}

TEST_F(Restore, DamagedDevicesAndALoginThatCameFirst) {
  if (!enter()) return;
  // A key that is not 32 bytes: the file is of no use and goes.
  RememberedDevice bad;
  bad.server = server_->url();
  bad.email = "alice@example.com";
  bad.token = "t";
  bad.master_b64 = core::b64_encode(std::string(31, 'k'));
  // Stored in the normal way, so the file can be opened and only the length of the key inside, 31
  // bytes, is wrong.
  ASSERT_TRUE(save_remembered_device(data(), bad));
  restore_session(state(), 50ms);
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_NE(service_log().find("remembered device file is corrupt; forgetting it"), std::string::npos);

  // A file that cannot be opened (another keyring's) is kept.
  remembered_sign_in();
  // Removes the key and leaves the file. Unlike the corrupt file above, one that merely cannot be
  // opened must survive the restore.
  ASSERT_TRUE(platform::keyring_delete(core::instance_id_for(data())));
  restore_session(state(), 50ms);
  EXPECT_EQ(status().logged_in_as, std::nullopt);
  EXPECT_TRUE(fs::exists(data() / "device.dat"));
  EXPECT_NE(service_log().find("could not read remembered device: the keyring holds no key for it"),
            std::string::npos);

  // A login that came first wins: the restore touches neither its session nor its file.
  remembered_sign_in();
  // Signs in on the new state before any restore has run, which replaces the file the earlier
  // sign-in left.
  ASSERT_EQ(login("alice@example.com", /*remember=*/true), ok_reply());
  const auto session = current_session(*state());
  const std::string file = sarvo::testing::read_text(data() / "device.dat");
  // Gives the restore something to get wrong: if it went on to check a token it would be refused,
  // and would then forget the session and the file.
  ASSERT_TRUE(control("/__test/account/revoke", {{"email", sarvo::testing::kEmail}}));
  restore_session(state(), 50ms);
  EXPECT_EQ(current_session(*state()), session);
  EXPECT_EQ(sarvo::testing::read_text(data() / "device.dat"), file);
}

TEST_F(Restore, LocalSignOutActsOnlyForTheCurrentSession) {
  if (!enter()) return;
  ASSERT_EQ(login("alice@example.com", /*remember=*/true), ok_reply());
  ASSERT_EQ(ask(Request::Mount{sync_folder().string(), SyncMode::sync, {}, false, true}), ok_reply());
  // Kept so that the handler can later be called for a session that is no longer the current one.
  const auto first = current_session(*state());
  ASSERT_EQ(login("alice@example.com", /*remember=*/true), ok_reply());
  const auto second = current_session(*state());

  // The runner of the first sign-in reports its session lost: the newer one
  // stays, and the folder is synced again under it.
  const std::string starts = fmt::format("] syncing {} (mode Sync)", sync_folder().string());
  // Counted just before the handler runs, since the mount and the second login may already have
  // logged starts. Exactly one more must follow.
  const std::size_t started = sarvo::e2e::count_of(service_log(), starts);
  session_lost_callback(state())(first, std::string("gone"));
  EXPECT_EQ(current_session(*state()), second);
  EXPECT_TRUE(fs::exists(data() / "device.dat"));
  EXPECT_EQ(sarvo::e2e::count_of(service_log(), starts), started + 1);
  EXPECT_EQ(status().syncing_path, sync_folder().string());

  // Now the session is the current one, so the sign-out takes effect. With no reason given, the
  // fixed text is used.
  session_lost_callback(state())(second, std::nullopt);
  const DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, std::nullopt);
  EXPECT_FALSE(s.remembered);
  EXPECT_EQ(s.plan_name, std::nullopt);
  EXPECT_EQ(s.syncing_path, std::nullopt);
  EXPECT_EQ(s.signed_out_reason, std::string(kSessionEndedReason));
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_TRUE(load_settings(data()).enabled);  // the folder resumes after the next sign-in

  // A saved folder that the check now refuses gives the note and no runner.
  fs::remove_all(sync_folder());
  write_text(sync_folder(), "now a file");
  // The runner of the ended session must have wound down before the next sign-in tries the folder
  // again.
  ASSERT_TRUE(wait_for_idle(*state()));
  // The sign-in itself still succeeds; the refused folder shows up only in the note.
  ASSERT_EQ(login("alice@example.com", false), ok_reply());
  EXPECT_EQ(status().syncing_path, std::nullopt);
  ASSERT_TRUE(status().note);
  EXPECT_TRUE(status().note->starts_with("Syncing did not start: ")) << *status().note;
}

TEST(AccountInfo, ReadFromTheAccountAnswer) {
  struct Case {
    std::string_view name;
    std::string_view json;
    AccountInfo info;
  };
  // Nothing here may throw. A missing plan or plan name becomes "Free", and a number that is
  // missing, negative or fractional becomes 0: a quota of -5 gives 0, and 2.5 used gives 0, not 2.
  const Case cases[] = {
      {"full", R"({"plan":{"name":"Pro"},"quota":100,"used":7})", {"Pro", 100, 7}},
      {"no plan", R"({"quota":100,"used":7})", {"Free", 100, 7}},
      {"plan without a name", R"({"plan":{"id":3}})", {"Free", 0, 0}},
      {"negative and fractional", R"({"plan":{"name":"X"},"quota":-5,"used":2.5})", {"X", 0, 0}},
      {"not an object", R"([1,2])", {"Free", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_info_from(nlohmann::json::parse(c.json)), c.info);
  }
}

}  // namespace
}  // namespace sarvo::syncd
