/*
 * Checks how a remembered device is saved, loaded and forgotten across two places that have to
 * agree: a sealed device.dat in the data folder and its key in the keyring. The key is filed under
 * an instance id taken from the data folder, so the fixture derives both from one root. Test
 * bodies run only where inside_child says so, and a save needs start_keyring first. Loading ends
 * in a device, an empty optional when nothing is stored, or an error whose kind tells a bad
 * layout, a failed opening and bad content apart.
 */
#include "syncd/src/device_store.h"

#include <gtest/gtest.h>

#include <string>

#include "core/src/crypto.h"
#include "core/src/paths.h"
#include "platform/keyring.h"
#include "tests/keyring_rig.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using sarvo::testing::read_text;
using sarvo::testing::write_text;

// The master key is drawn anew on each call, so two samples differ in master_b64. A test that
// compares fields after loading has to keep the sample it saved.
RememberedDevice sample() {
  RememberedDevice d;
  d.server = "http://127.0.0.1:8080";
  d.email = "alice@example.com";
  d.token = "tok-0123456789abcdef0123456789abcdef";
  d.master_b64 = core::b64_encode(core::SecretKey::random().bytes());
  return d;
}

class DeviceStore : public sarvo::testing::DesktopTree {
 protected:
  fs::path data() const { return root_ / "data" / "Sarvo"; }
  fs::path file() const { return data() / "device.dat"; }
  std::string instance() const { return core::instance_id_for(data()); }

  // Writes device.dat in the documented layout under a key the test stores
  // in the keyring itself, so the layout is checked against its description.
  void write_sealed(std::string_view json) {
    // Each call stores a new key under the same instance id, so a file written by an earlier call
    // can no longer be opened.
    const core::SecretKey key = core::SecretKey::random();
    ASSERT_TRUE(platform::keyring_store(instance(), "test", core::b64_encode(key.bytes())));
    // The additional data is not written to the file. The loader has to rebuild the same bytes
    // from the version, the fixed label and the folder's instance id, or the opening fails.
    const std::string aad = std::string(1, '\x01') + "sarvo device.dat " + instance();
    const auto sealed = core::seal(key, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                                   {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()});
    fs::create_directories(data());
    // The version byte stands unencrypted in front, so it can be read before opening, and the
    // additional data repeats it so that the tag covers it too.
    write_text(file(), std::string(1, '\x01') + std::string(sealed.begin(), sealed.end()));
  }
};

TEST_F(DeviceStore, RoundTripKeepsNothingSecretInTheFileAndForgetRemovesBoth) {
  if (!inside_child(/*with_bus=*/true)) return;
  ASSERT_TRUE(sarvo::testing::start_keyring());
  const RememberedDevice device = sample();
  ASSERT_TRUE(save_remembered_device(data(), device));

  const std::string bytes = read_text(file());
  EXPECT_EQ(bytes[0], '\x01');
  // The address and server are looked for as well as the token and key: the whole record is
  // sealed, not just its credentials.
  for (const std::string& secret : {device.token, device.master_b64, device.email, device.server})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  // Only the owner may read and write, mode 0600; the mask leaves special bits out of the
  // comparison.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto loaded = load_remembered_device(data());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->server, device.server);
  EXPECT_EQ((*loaded)->email, device.email);
  EXPECT_EQ((*loaded)->token, device.token);
  EXPECT_EQ((*loaded)->master_b64, device.master_b64);

  // A second save draws a new key: the first file no longer opens.
  const std::string first = bytes;
  ASSERT_TRUE(save_remembered_device(data(), device));
  write_text(file(), first);
  auto stale = load_remembered_device(data());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, DeviceError::Kind::Sealed);

  forget_remembered_device(data());
  EXPECT_FALSE(fs::exists(file()));
  // The outer result says whether the keyring could be asked, the inner optional whether it has an
  // item. Both are checked, so a failing keyring does not pass for a removed key.
  auto item = platform::keyring_load(instance());
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->has_value());
  auto none = load_remembered_device(data());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  forget_remembered_device(data());  // nothing there: no failure
}

TEST_F(DeviceStore, DamagedFilesAreRefusedAndKept) {
  if (!inside_child(/*with_bus=*/true)) return;
  ASSERT_TRUE(sarvo::testing::start_keyring());
  ASSERT_TRUE(save_remembered_device(data(), sample()));
  const std::string good = read_text(file());
  struct Case {
    std::string_view name;
    std::string bytes;
    DeviceError::Kind kind;
  };
  // Flips the lowest bit of one byte in a copy, so `good` stays usable for the next case. At index
  // 0 this turns version 1 into 0.
  auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // Byte 0 is the version, bytes 1 to 12 the nonce, then come the ciphertext and a 16-byte tag.
  // Indexes 5 and 20 therefore hit nonce and ciphertext, which only the opening can notice. A file
  // cut to 20 bytes is below the 29 that version, nonce and tag need, so it counts as a layout
  // error.
  const Case cases[] = {
      {"version", flipped(0), DeviceError::Kind::Format},
      {"nonce", flipped(5), DeviceError::Kind::Sealed},
      {"ciphertext", flipped(20), DeviceError::Kind::Sealed},
      {"tag", flipped(good.size() - 1), DeviceError::Kind::Sealed},
      {"cut short", good.substr(0, 20), DeviceError::Kind::Format},
      {"empty", "", DeviceError::Kind::Format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file(), c.bytes);
    auto loaded = load_remembered_device(data());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind) << loaded.error().message();
    EXPECT_EQ(read_text(file()), c.bytes);
  }

  // Copied into another data folder: the additional data names this one.
  const fs::path other = root_ / "data" / "Other";
  fs::create_directories(other);
  write_text(other / "device.dat", good);
  auto key = platform::keyring_load(instance());
  ASSERT_TRUE(key && key->has_value());
  // The right key is filed for the other folder too. Without it the load would stop at a missing
  // key and show nothing about the additional data.
  ASSERT_TRUE(platform::keyring_store(core::instance_id_for(other), "test", **key));
  auto copied = load_remembered_device(other);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, DeviceError::Kind::Sealed);

  // The keyring lost its item (another keyring, a new login): kept, and said why.
  write_text(file(), good);
  ASSERT_TRUE(platform::keyring_delete(instance()));
  auto lost = load_remembered_device(data());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "the keyring holds no key for it");
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(DeviceStore, ContentMustBeTheFourTextFields) {
  if (!inside_child(/*with_bus=*/true)) return;
  ASSERT_TRUE(sarvo::testing::start_keyring());
  struct Case {
    std::string_view name;
    std::string_view json;
    bool reads;
  };
  // A repeated key is refused even when both values agree, while an unknown key is skipped
  // whatever its type.
  const Case cases[] = {
      {"all four", R"({"server":"s","email":"e","token":"t","master_b64":"m"})", true},
      {"other keys skipped", R"({"x":1,"server":"s","email":"e","token":"t","master_b64":"m"})", true},
      {"white space after", "{\"server\":\"s\",\"email\":\"e\",\"token\":\"t\",\"master_b64\":\"m\"} \n", true},
      {"missing token", R"({"server":"s","email":"e","master_b64":"m"})", false},
      {"token a number", R"({"server":"s","email":"e","token":5,"master_b64":"m"})", false},
      {"key twice", R"({"server":"s","server":"s","email":"e","token":"t","master_b64":"m"})", false},
      {"text after", R"({"server":"s","email":"e","token":"t","master_b64":"m"}x)", false},
      {"an array", R"(["s","e","t","m"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_sealed(c.json);
    auto loaded = load_remembered_device(data());
    EXPECT_EQ(loaded.has_value(), c.reads) << (loaded ? "" : loaded.error().message());
    if (!loaded) {
      // Content, not Sealed, shows that the file did open and that its JSON was what got refused.
      EXPECT_EQ(loaded.error().kind, DeviceError::Kind::Content);
    }
  }
}

TEST_F(DeviceStore, WithoutAnUnlockedKeyringNothingIsSavedOrRead) {
  if (!inside_child(/*with_bus=*/true)) return;
  // No Secret Service on the bus at all.
  auto refused = save_remembered_device(data(), sample());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().keyring_not_ready()) << refused.error().message();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(data() / "device.dat.tmp"));

  // A locked keyring is never unlocked (that would prompt): refused the same way.
  ASSERT_TRUE(sarvo::testing::start_keyring());
  // This save has to come before the lock: it leaves a file and a key, so the refusals below can
  // only come from the locked keyring.
  ASSERT_TRUE(save_remembered_device(data(), sample()));
  const std::string saved = read_text(file());
  ASSERT_TRUE(sarvo::testing::lock_keyring());
  auto locked = load_remembered_device(data());
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().keyring_not_ready());
  EXPECT_EQ(locked.error().message(), "the keyring is locked");
  auto not_saved = save_remembered_device(data(), sample());
  ASSERT_FALSE(not_saved);
  EXPECT_TRUE(not_saved.error().keyring_not_ready());
  EXPECT_EQ(read_text(file()), saved);  // the earlier device is left as it was
}

}  // namespace
}  // namespace sarvo::syncd
