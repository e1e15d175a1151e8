/*
 * Loads and saves settings in a temporary folder and compares both the Settings returned and the
 * bytes left on disk. Most load checks put a body in settings.json, call load_settings, then look
 * at that file and at the .bad copy kept when something in it could not be read. Loading can write
 * as well: a body with no usable version is saved again as version 1. Saves go through
 * settings.json.tmp, so blocking that name makes them fail.
 */
#include "syncd/src/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "tests/other_user.h"
#include "tests/support/files.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using core::sync::SyncMode;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_); }
  // None stands for a file that is missing or cannot be read, so its absence can be compared like
  // any content. The limit of 16 << 20 bytes leaves room for the 3 << 20 byte file used below.
  static std::optional<std::string> get(const fs::path& p) {
    auto r = platform::read_file(p, 16 << 20);
    if (!r) return std::nullopt;
    return *r;
  }
  fs::path file() const { return data_ / "settings.json"; }
  fs::path bad() const { return data_ / "settings.json.bad"; }

  // Declared first because members are initialised in this order: root_ reads tmp_.path() and
  // data_ is built from root_.
  test_support::TempDir tmp_{"sarvo-settings", test_support::kOpenFolder};
  fs::path root_ = tmp_.path(), data_ = root_ / "data";
};

Settings with(std::uint32_t version, std::optional<std::string> path = std::nullopt,
              bool enabled = false, bool paused = false) {
  Settings s;
  s.version = version;
  s.local_path = std::move(path);
  s.enabled = enabled;
  s.paused = paused;
  return s;
}

TEST_F(SettingsFile, RecoversWhatCanBeRead) {
  Settings full;
  full.version = 1;
  full.local_path = "/home/u/Sarvo";
  full.mode = SyncMode::backup_only;
  full.account = "a@example.com";
  full.excluded = {"Photos", "Old/2019"};
  full.enabled = true;
  full.upload_new_only = true;
  // One bad entry costs the whole list: ["Photos",1] gives an empty excluded while the other
  // fields stay.
  Settings no_excluded = full;
  no_excluded.excluded.clear();
  Settings no_mode = full;
  no_mode.mode.reset();
  Settings account_only;
  account_only.version = 1;
  account_only.account = "a@example.com";

  struct Case {
    std::string_view name;
    std::optional<std::string> body;  // none: no file
    Settings want;
    bool bad;        // a .bad copy of the body is expected
    // True just where a file is there but no version above 0 could be read from it; damage to
    // other fields alone leaves the file as it was.
    bool rewritten;  // the file then holds exactly settings_json(want)
  };
  const std::string full_compact =
      R"({"version":1,"local_path":"/home/u/Sarvo","mode":"backup_only","account":"a@example.com",)"
      R"("excluded":["Photos","Old/2019"],"enabled":true,"paused":false,"upload_new_only":true})";
  // 4294967296 is 2^32; wrapped to 32 bits it would be 0 and look like the "version 0" row, which
  // has no .bad copy. Bodies with a NUL pass their length, since a plain literal would end there:
  // 31 bytes of JSON and the NUL make 32, and 19 + 1 + 7 make 27.
  const Case cases[] = {
      {"no file", std::nullopt, Settings{}, false, false},
      {"written by this service", full_compact, full, false, false},
      {"keys in another order, nulls", R"({"paused":true,"mode":null,"local_path":null,"version":1})",
       with(1, std::nullopt, false, true), false, false},
      {"no version", R"({"local_path":"/x","enabled":true})", with(1, "/x", true), false, true},
      {"version 0", R"({"version":0,"local_path":"/x"})", with(1, "/x"), false, true},
      {"a later version is kept", R"({"version":7,"paused":true})", with(7, std::nullopt, false, true),
       false, false},
      {"unknown key is skipped and dropped on rewrite",
       R"({"account":"a@example.com","future":{"x":[1,2]}})", account_only, false, true},
      {"paused as a string", R"({"local_path":"/x","enabled":true,"paused":"yes"})", with(1, "/x", true),
       true, true},
      {"paused as a string, version given", R"({"version":1,"local_path":"/x","paused":"yes"})",
       with(1, "/x"), true, false},
      {"excluded holding a number",
       R"({"version":1,"local_path":"/home/u/Sarvo","mode":"backup_only","account":"a@example.com",)"
       R"("excluded":["Photos",1],"enabled":true,"upload_new_only":true})",
       no_excluded, true, false},
      {"excluded null",
       R"({"version":1,"local_path":"/home/u/Sarvo","mode":"backup_only","account":"a@example.com",)"
       R"("excluded":null,"enabled":true,"upload_new_only":true})",
       no_excluded, true, false},
      {"unknown mode",
       R"({"version":1,"local_path":"/home/u/Sarvo","mode":"mirror","account":"a@example.com",)"
       R"("excluded":["Photos","Old/2019"],"enabled":true,"upload_new_only":true})",
       no_mode, true, false},
      {"key given twice", R"({"version":1,"paused":true,"paused":false})", with(1), true, false},
      {"negative version", R"({"version":-1,"local_path":"/x"})", with(1, "/x"), true, true},
      {"fractional version", R"({"version":1.5,"local_path":"/x"})", with(1, "/x"), true, true},
      {"version beyond 32 bits", R"({"version":4294967296,"local_path":"/x"})", with(1, "/x"), true, true},
      {"not JSON", "local_path = /x", with(1), true, true},
      {"bytes after the value", R"({"version":1,"local_path":"/x"} x)", with(1), true, true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"local_path\":\"/x\"}", with(1, "/x"), true, false},
      {"a NUL byte after the value", std::string("{\"version\":1,\"local_path\":\"/x\"}\0", 32), with(1, "/x"),
       true, false},
      {"a NUL byte and more after it", std::string("{\"local_path\":\"/x\"}\0garbage", 27), with(1, "/x"), true,
       true},
      {"not an object", R"(["/x"])", with(1), true, true},
      {"invalid UTF-8", "{\"version\":1,\"local_path\":\"/\xff\"}", with(1), true, true},
      {"nesting past any sense", std::string(100000, '[') + std::string(100000, ']'), with(1), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both files go before each row, since a .bad left by the last one would count against this
    // one.
    fs::remove(file(), ec);
    fs::remove(bad(), ec);
    if (c.body) test_support::write_text(file(), *c.body);

    EXPECT_EQ(load_settings(data_), c.want);
    // The copy holds the body as it was, even where settings.json itself has been rewritten.
    EXPECT_EQ(get(bad()), c.bad ? c.body : std::nullopt);
    if (c.rewritten)
      EXPECT_EQ(get(file()), settings_json(c.want));
    else
      EXPECT_EQ(get(file()), c.body);
    EXPECT_FALSE(fs::exists(data_ / "settings.json.tmp"));
  }
}

TEST_F(SettingsFile, NothingThereThatIsAFileGivesDefaultsAndWritesNothing) {
  // Makes settings.json a directory with something in it, which is neither read nor moved aside.
  fs::create_directories(file() / "x");
  EXPECT_EQ(load_settings(data_), Settings{});
  EXPECT_FALSE(fs::exists(bad()));
  EXPECT_TRUE(fs::is_directory(file()));

  // The data folder itself is created when missing.
  const fs::path fresh = root_ / "a" / "b";
  // Both levels are created, and a load that finds no file gives the defaults without writing
  // them.
  EXPECT_EQ(load_settings(fresh), Settings{});
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));
}

// Pins the format: fixed key order, two-space indent, unset fields as null, non-ASCII text
// unescaped and no newline at the end.
TEST_F(SettingsFile, SavedBytesAreExact) {
  Settings s;
  s.version = 1;
  s.local_path = "/home/u/Sarvo \"Ärger\"";
  s.mode = SyncMode::download_only;
  s.account = "a@example.com";
  s.excluded = {"Photos", "日本"};
  s.enabled = true;
  ASSERT_TRUE(save_settings(data_, s));
  EXPECT_EQ(get(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"local_path\": \"/home/u/Sarvo \\\"Ärger\\\"\",\n"
            "  \"mode\": \"download_only\",\n"
            "  \"account\": \"a@example.com\",\n"
            "  \"excluded\": [\n"
            "    \"Photos\",\n"
            "    \"日本\"\n"
            "  ],\n"
            "  \"enabled\": true,\n"
            "  \"paused\": false,\n"
            "  \"upload_new_only\": false\n"
            "}");
  EXPECT_EQ(load_settings(data_), s);

  // A first save without a loaded file writes version 0, which the next start turns into 1.
  ASSERT_TRUE(save_settings(data_, Settings{}));
  EXPECT_EQ(get(file()),
            "{\n  \"version\": 0,\n  \"local_path\": null,\n  \"mode\": null,\n  \"account\": null,\n"
            "  \"excluded\": [],\n  \"enabled\": false,\n  \"paused\": false,\n"
            "  \"upload_new_only\": false\n}");
  EXPECT_EQ(load_settings(data_), with(1));
  EXPECT_EQ(get(file()), settings_json(with(1)));
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileByteForByte) {
  const std::string old = R"({"version":1,"local_path":"/kept"})";
  test_support::write_text(file(), old);
  // A directory in the place of the temporary file makes the save fail before settings.json is
  // touched. The error still names settings.json.
  fs::create_directories(data_ / "settings.json.tmp" / "in-the-way");
  auto saved = save_settings(data_, with(1, "/new"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), (data_ / "settings.json").string() + ": Is a directory");
  EXPECT_EQ(get(file()), old);

  // The version rule's save fails the same way and is ignored.
  test_support::write_text(file(), R"({"local_path":"/kept"})");
  // The result has version 1 in memory while the file still has none.
  EXPECT_EQ(load_settings(data_), with(1, "/kept"));
  EXPECT_EQ(get(file()), R"({"local_path":"/kept"})");
}

TEST_F(SettingsFile, UnreadableFileIsKeptAsideBeforeAnySave) {
  // A file far beyond any settings size is refused unread; it must survive the
  // next save under the .bad name.
  {
    // The temporary stream closes at the semicolon, so the text is written out before the file is
    // resized.
    std::ofstream(file()) << R"({"version":1,"local_path":"/mine"})";
  }
  // Grows the file to 3145728 bytes, the added part being zeros. The load then gives version 0,
  // unlike a damaged body that was read, which gives 1.
  fs::resize_file(file(), 3 << 20);
  const auto original = get(file());
  EXPECT_EQ(load_settings(data_), Settings{});
  EXPECT_EQ(get(file()), original);
  ASSERT_TRUE(save_settings(data_, with(0)));
  EXPECT_EQ(get(bad()), original);
}

// A file without read permission, read by its owner (uid 65534 when run as
// root, who reads anything).
TEST_F(SettingsFile, FileWithoutReadPermissionIsKeptAside) {
  const std::string body = R"({"version":1,"local_path":"/mine","enabled":true})";
  test_support::write_text(file(), body);
  fs::permissions(file(), fs::perms::none);
  if (::geteuid() == 0) {
    // The folders change hands too, because the .bad name has to be created inside data_.
    for (const auto& p : {root_, data_, file()})
      ASSERT_EQ(::chown(p.c_str(), test_support::kOtherUser, test_support::kOtherUser), 0);
  }
  // The callback reports by string: empty for success, otherwise the reason, which the outer
  // comparison prints.
  EXPECT_EQ(test_support::run_as_other_user([&]() -> std::string {
              return load_settings(data_) == Settings{} ? "" : "the settings were read";
            }),
            "");
  // get() gives none for a file it cannot open, so read permission comes back before the bytes are
  // compared.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(get(file()), body);
  EXPECT_EQ(get(bad()), body);
  // The next save replaces settings.json; the user's choice stays in .bad.
  ASSERT_TRUE(save_settings(data_, Settings{}));
  EXPECT_EQ(get(bad()), body);
}

}  // namespace
}  // namespace sarvo::syncd
