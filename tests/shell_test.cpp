/*
 * Exercises the service's desktop integration through real files and real programs: trash, start
 * at sign-in, bookmarks, thumbnails, opening and showing items, and XML escaping. The fixtures
 * work in a tree under root_, where home, config, data and cache play the part of the user's own
 * folders, so a test calls a function and then reads what it left there or which error text it
 * returned. Tests that start with inside_child() do their work only where it returns true. Results
 * that another process or thread produces are awaited with eventually() before they are compared,
 * and Bookmarks and Thumbnails add their own helpers on top of Desktop.
 */
#include "syncd/src/shell.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sys/resource.h>

#include "core/src/sync_engine/recycle.h"
#include "platform/autostart.h"
#include "platform/bookmarks.h"
#include "platform/launch.h"
#include "tests/desktop_rig.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_text;
using testing::run;
using testing::sh_quote;
using testing::write_text;

class Desktop : public testing::DesktopTree {};

// --- trash -------------------------------------------------------------------

std::string percent_spaces(const fs::path& p) {
  // Only spaces are encoded, which is enough for names such as "Old photos", giving
  // "Old%20photos". A test item with any other character that a URI must escape would need more
  // than this.
  std::string out;
  for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

TEST_F(Desktop, TrashMovesItemsIntoTheUsersTrashWithTheirOrigin) {
  if (!inside_child()) return;
  const fs::path file = root_ / "home" / "report.txt";
  const fs::path folder = root_ / "home" / "Old photos";
  write_text(file, "keep me");
  fs::create_directories(folder / "2019");
  write_text(folder / "2019" / "a.jpg", "jpeg");

  // A file and a folder with contents go through the same checks. The info file is named after the
  // whole file name, so report.txt is described by report.txt.trashinfo. The line feed in the
  // searched text makes sure the recorded path ends there and is not just the start of a longer
  // one.
  for (const fs::path& item : {file, folder}) {
    SCOPED_TRACE(item.string());
    auto moved = core::sync::to_trash(item);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_FALSE(fs::exists(item));
    const fs::path trash = root_ / "data" / "Trash";
    EXPECT_TRUE(fs::exists(trash / "files" / item.filename()));
    const std::string info = read_text(trash / "info" / (item.filename().string() + ".trashinfo"));
    EXPECT_NE(info.find("Path=" + percent_spaces(item) + "\n"), std::string::npos) << info;
  }
  EXPECT_EQ(read_text(root_ / "data" / "Trash" / "files" / "report.txt"), "keep me");
  EXPECT_EQ(read_text(root_ / "data" / "Trash" / "files" / "Old photos" / "2019" / "a.jpg"), "jpeg");
}

TEST_F(Desktop, TrashRefusalsLeaveTheItemInPlace) {
  if (!inside_child()) return;
  const fs::path missing = root_ / "home" / "gone.txt";
  // 300 bytes is over the 255 that Linux file systems commonly allow for one name, so this item is
  // never created. The expected text shows that the length is what gets reported, not that the
  // item is missing.
  const fs::path long_name = root_ / "home" / std::string(300, 'n');
  struct Case {
    fs::path item;
    std::string text;
  };
  const Case cases[] = {
      {missing, fmt::format("the trash refused {} (code 1)", missing.string())},
      {long_name, fmt::format("{} has too long a path for the trash, so it was left in place; delete it "
                              "yourself if you no longer need it",
                              long_name.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = core::sync::to_trash(c.item);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // A refusal must also leave nothing half done: neither case may have created the folder for
  // trashed files.
  EXPECT_FALSE(fs::exists(root_ / "data" / "Trash" / "files"));
}

// A tmpfs has no trash of its own, and the one in the home folder lies on
// another file system: the item must stay, never be deleted instead.
TEST_F(Desktop, TrashOnAFileSystemWithoutTrashLeavesTheItem) {
  if (!inside_child()) return;
  const fs::path mnt = root_ / "mnt";
  fs::create_directories(mnt);
  if (run(fmt::format("mount -t tmpfs -o size=64k tmpfs {} 2>/dev/null", sh_quote(mnt.string()))) != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  // Unmounts on every way out of the test body, including the early return of a failed ASSERT. It
  // is declared only after the mount succeeded, so a skipped test does not try to unmount
  // anything.
  struct Unmount {
    fs::path at;
    ~Unmount() { run(fmt::format("umount {}", sh_quote(at.string()))); }
  } unmount{mnt};
  const fs::path file = mnt / "notes.txt";
  write_text(file, "stay");
  auto r = core::sync::to_trash(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("the trash refused {} (code 15)", file.string()));
  EXPECT_EQ(read_text(file), "stay");
}

// --- start at sign-in --------------------------------------------------------

TEST_F(Desktop, AutostartEntryStartsExactlyThisProgram) {
  const fs::path entry = root_ / "config" / "autostart" / "sarvo-syncd.desktop";
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(remove_autostart());  // nothing there yet: still a success

  ASSERT_TRUE(set_autostart("/opt/Sarvo App/sarvo-syncd"));
  EXPECT_EQ(read_text(entry),
            "[Desktop Entry]\nType=Application\nName=Sarvo\nExec=\"/opt/Sarvo App/sarvo-syncd\"\n"
            "Terminal=false\n");
  EXPECT_TRUE(autostart_enabled());

  // A single "%" starts a field code in an Exec line, so it is doubled. The real line feed in the
  // path becomes the two characters backslash and n, because a value in a desktop entry has to
  // stay on one line.
  EXPECT_EQ(platform::desktop_exec_value("/opt/50% off/s\n"), R"("/opt/50%% off/s\n")");

  // A program whose path holds what the Exec rules treat specially. The
  // desktop's own launcher must start it with exactly that path. ("%" is left
  // out here: GLib's launcher looks for the program before it turns "%%"
  // into "%", so it refuses such an entry although the entry is right.)
  const fs::path dir = root_ / R"(prog dir "q" $HOME `x` \ 'y' ü)";
  fs::create_directories(dir);
  const fs::path program = dir / "sarvo-syncd";
  const fs::path out = root_ / "launched";
  // The script writes the path it was started with and adds no line feed, so the result can be
  // compared byte for byte. The output file's name reaches it through the environment, which keeps
  // the Exec line free of arguments.
  write_text(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$SARVO_LAUNCH_OUT\"\n");
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(set_autostart(program));
  // Two layers of escaping add up here. Quoting for Exec puts one backslash before a double quote,
  // dollar sign, backtick or backslash, and the string rules of the entry file then double every
  // backslash. A double quote therefore ends up behind two backslashes, and one backslash turns
  // into four. Single quotes and the "ü" pass through unchanged.
  EXPECT_EQ(platform::desktop_exec_value(program),
            "\"" + root_.string() + R"(/prog dir \\"q\\" \\$HOME \\`x\\` \\\\ 'y' ü/sarvo-syncd")");
  ASSERT_EQ(run(fmt::format("SARVO_LAUNCH_OUT={} dbus-run-session -- gio launch {} 2>/dev/null",
                            sh_quote(out.string()), sh_quote(entry.string()))),
            0);
  // The shell creates the output file empty before printf fills it, so waiting for the file to
  // exist would not be enough.
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && !read_text(out).empty(); }));
  EXPECT_EQ(read_text(out), program.string());

  ASSERT_TRUE(remove_autostart());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(remove_autostart());
}

// An entry the desktop's startup settings switched off does not start Sarvo.
TEST_F(Desktop, AutostartSwitchedOffInTheEntryReadsAsOff) {
  const fs::path entry = root_ / "config" / "autostart" / "sarvo-syncd.desktop";
  const std::string ours = "[Desktop Entry]\nType=Application\nName=Sarvo\nExec=/usr/bin/sarvo-syncd\n";
  // Each text is a complete entry file. Hidden and the GNOME key count only when their value
  // switches the entry off and only in the [Desktop Entry] group, so the same Hidden=true below
  // another group header changes nothing. A file without the group at all reads as off, although
  // it exists.
  struct Case {
    std::string_view why;
    std::string text;
    bool enabled;
  };
  const Case cases[] = {
      {"as written", ours, true},
      {"hidden", ours + "Hidden=true\n", false},
      {"not hidden", ours + "Hidden=false\n", true},
      {"switched off", ours + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched on", ours + "X-GNOME-Autostart-enabled=true\n", true},
      {"off in another group only", ours + "[Desktop Action x]\nHidden=true\n", true},
      {"not a desktop entry", "just text\n", false},
  };
  fs::create_directories(entry.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_text(entry, c.text);
    EXPECT_EQ(autostart_enabled(), c.enabled);
  }
  ASSERT_TRUE(set_autostart("/usr/bin/sarvo-syncd"));  // switching it on again writes it afresh
  EXPECT_TRUE(autostart_enabled());
}

TEST_F(Desktop, AutostartFallsBackToHomeAndRefusesWhatItCannotWrite) {
  // Without XDG_CONFIG_HOME the base directory rules fall back to .config in the home folder.
  platform::unset_env("XDG_CONFIG_HOME");
  ASSERT_TRUE(set_autostart("/usr/bin/sarvo-syncd"));
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "sarvo-syncd.desktop"));

  EXPECT_FALSE(set_autostart("/opt/\xff/sarvo-syncd"));  // a key file holds UTF-8 only
  platform::set_env("XDG_CONFIG_HOME", (root_ / "config").string());
  // The calls above ran with the variable unset and so wrote below home. Nothing in this test has
  // made config/autostart a folder, which leaves the name free for a plain file that blocks the
  // entry.
  write_text(root_ / "config" / "autostart", "a file where the folder should be");
  auto r = set_autostart("/usr/bin/sarvo-syncd");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find((root_ / "config" / "autostart" / "sarvo-syncd.desktop").string()),
            std::string::npos);
}

// --- bookmarks ---------------------------------------------------------------

class Bookmarks : public Desktop {
 protected:
  fs::path file() const { return root_ / "config" / "gtk-3.0" / "bookmarks"; }
  // Creates the folder as well as naming it, so the result can be resolved and pinned at once.
  fs::path folder(std::string_view name) const {
    fs::path p = root_ / "home" / name;
    fs::create_directories(p);
    return p;
  }
  // Joins without percent-encoding, so it is right only for paths that need none. The test with a
  // space and "ü" in the name spells out its encoded URI instead.
  std::string uri(const fs::path& p) const { return "file://" + p.string(); }
};

TEST_F(Bookmarks, PinAddsOneLineAndKeepsEveryOtherLine) {
  const fs::path sarvo = folder("Sarvo Drive ü");
  // "ü" is two bytes in UTF-8, C3 and BC, and each is encoded on its own.
  const std::string sarvo_uri = "file://" + (root_ / "home").string() + "/Sarvo%20Drive%20%C3%BC";
  std::vector<std::string> logged;
  LogSink log = [&](std::string_view l) { logged.emplace_back(l); };

  pin_quick_access(sarvo, std::nullopt, log);  // gtk-3.0/ does not exist yet
  EXPECT_EQ(read_text(file()), sarvo_uri + "\n");

  const std::string others = "file:///home/u/Music Music\nsftp://host/srv/x\n\nfile:///tmp/last";
  write_text(file(), others);  // the last line has no line feed
  pin_quick_access(sarvo, std::nullopt, log);
  pin_quick_access(sarvo, sarvo, log);  // the same folder again: not unpinned first
  EXPECT_EQ(read_text(file()), others + "\n" + sarvo_uri + "\n");
  EXPECT_TRUE(logged.empty());

  // Mounting another folder moves the bookmark.
  const fs::path other = folder("Other");
  // The second argument names the folder pinned before. Its line goes away and the new one is
  // added at the end, so only one of the two remains.
  pin_quick_access(other, sarvo, log);
  EXPECT_EQ(read_text(file()), others + "\n" + uri(other) + "\n");
}

TEST_F(Bookmarks, UnpinRemovesOnlyLinesNamingTheFolder) {
  const fs::path sarvo = folder("Sarvo");
  const std::string keep_a = "file:///home/u/Music Music";
  const std::string keep_b = "file://otherhost" + sarvo.string();  // the same path on another computer
  const std::string keep_c = uri(sarvo) + "-old Older";
  fs::create_directories(file().parent_path());
  // Of these six lines three must go: the plain URI, the one with a label, and the one with
  // "localhost" and a trailing slash, which all name the same local folder. The other host and the
  // "-old" folder, whose URI merely begins with the same text, must stay, so comparing prefixes
  // would not do.
  write_text(file(), keep_a + "\n" + uri(sarvo) + "\n" + keep_b + "\n" + uri(sarvo) + " My label\n" + keep_c +
                         "\n" + "file://localhost" + sarvo.string() + "/\n");
  ASSERT_TRUE(unpin_quick_access(sarvo));
  EXPECT_EQ(read_text(file()), keep_a + "\n" + keep_b + "\n" + keep_c + "\n");
  ASSERT_TRUE(unpin_quick_access(sarvo));  // nothing left to remove
  fs::remove(file());
  ASSERT_TRUE(unpin_quick_access(sarvo));  // no file at all
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Bookmarks, PinUsesTheResolvedFolderAndLogsFailures) {
  const fs::path real = folder("Real");
  fs::create_directory_symlink(real, root_ / "home" / "Link");
  std::vector<std::string> logged;
  LogSink log = [&](std::string_view l) { logged.emplace_back(l); };
  pin_quick_access(root_ / "home" / "Link", std::nullopt, log);
  EXPECT_EQ(read_text(file()), uri(real) + "\n");
  // Unpinning has to resolve the link in the same way as pinning did. Comparing the path as given
  // would look for "Link" while the file holds "Real", and the line would stay.
  ASSERT_TRUE(unpin_quick_access(root_ / "home" / "Link"));
  EXPECT_EQ(read_text(file()), "");

  fs::remove_all(file().parent_path());
  // With a plain file in place of the folder, the bookmarks file can be neither read nor created.
  // Pinning tells of this through the log, unpinning through its result.
  write_text(file().parent_path(), "a file where gtk-3.0/ should be");
  pin_quick_access(real, std::nullopt, log);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], fmt::format("could not add the folder to the bookmarks: {}: Not a directory",
                                   file().string()));
  EXPECT_FALSE(unpin_quick_access(real));
}

// Dotfile managers keep the file as a link into their own folder: it stays a
// link, and the change goes to the file it leads to.
TEST_F(Bookmarks, ALinkedFileStaysALink) {
  const fs::path sarvo = folder("Sarvo");
  const fs::path dotfiles = root_ / "home" / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(file().parent_path());
  struct Case {
    std::string_view why;
    fs::path link_to;  // what gtk-3.0/bookmarks links to
    fs::path target;   // the file that holds the lines
  };
  // The relative target counts from the folder that holds the link: from config/gtk-3.0 two steps
  // up is root_, then home/dotfiles. The second case goes through "current", itself a link to
  // "bookmarks", so every step of the chain has to be followed. In the third the target does not
  // exist yet and pinning must create it there.
  const Case cases[] = {
      {"relative link", "../../home/dotfiles/bookmarks", dotfiles / "bookmarks"},
      {"absolute link to a link", dotfiles / "current", dotfiles / "bookmarks"},
      {"dangling link", dotfiles / "new-bookmarks", dotfiles / "new-bookmarks"},
  };
  fs::create_symlink("bookmarks", dotfiles / "current");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Puts the tree back for each case. The new-bookmarks file is removed so that its link really
    // dangles, and removing file() takes away the link only, not the file it leads to.
    write_text(dotfiles / "bookmarks", "file:///home/u/Music Music\n");
    fs::remove(dotfiles / "new-bookmarks");
    fs::remove(file());
    fs::create_symlink(c.link_to, file());
    const std::string before = c.target == dotfiles / "bookmarks" ? "file:///home/u/Music Music\n" : "";
    pin_quick_access(sarvo, std::nullopt, {});
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_text(c.target), before + uri(sarvo) + "\n");
    ASSERT_TRUE(unpin_quick_access(sarvo));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(read_text(c.target), before);
  }
  fs::remove(file());
  // Following this link never ends, so it must come back as an error instead of a hang or a fresh
  // file in its place.
  fs::create_symlink("bookmarks", file());  // a link to itself
  const auto looped = unpin_quick_access(sarvo);
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().message().find("Too many levels of symbolic links"), std::string::npos)
      << looped.error().message();
}

// All threads rewrite one shared file, each for its own folder. If two of them read the same old
// contents, the later write would drop the other's change, so reading, changing and writing must
// happen as one step.
TEST_F(Bookmarks, ConcurrentPinsAndUnpinsLoseNothing) {
  fs::create_directories(file().parent_path());
  write_text(file(), "file:///home/u/Music Music\n");
  constexpr int kThreads = 8, kRounds = 40;
  std::vector<fs::path> folders;
  for (int i = 0; i < kThreads; ++i) folders.push_back(folder(fmt::format("f{}", i)));
  {
    // The jthreads are joined when this block ends, so the file is read only after the last
    // change.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) {
          pin_quick_access(folders[i], std::nullopt, {});
          // Odd threads end unpinned.
          if (r + 1 < kRounds || i % 2 == 1) (void)unpin_quick_access(folders[i]);
        }
      });
  }
  // With 8 threads, folders f0, f2, f4 and f6 end pinned, which makes five lines with the one that
  // was there first. The multiset ignores the order, which depends on timing, but still notices a
  // line written twice.
  std::multiset<std::string> got_lines, want_lines{"file:///home/u/Music Music"};
  for (int i = 0; i < kThreads; i += 2) want_lines.insert(uri(folders[i]));
  std::stringstream s(read_text(file()));
  for (std::string line; std::getline(s, line);) got_lines.insert(line);
  EXPECT_EQ(got_lines, want_lines);
}

// --- thumbnails --------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

class Thumbnails : public Desktop {
 protected:
  // Writes the JPEG and reads back its size and pixels through ImageMagick.
  struct Decoded {
    int width = 0, height = 0;
    std::string rgb;
    // Pixels lie row by row, three bytes each: at width 400 the pixel (100, 100) starts at byte
    // (100 * 400 + 100) * 3 = 120300. x and y must lie inside the picture, as nothing is checked
    // here. The casts matter because char may be signed, and a full 255 would then read as -1.
    Rgb at(int x, int y) const {
      const auto i = static_cast<std::size_t>((y * width + x) * 3);
      return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
              static_cast<unsigned char>(rgb[i + 2])};
    }
  };
  // Returns a size of 0 x 0 when identify cannot read the bytes, so callers compare the size
  // before they look at pixels. The raw file has no header, just three bytes per pixel, which is
  // what the size check relies on.
  Decoded decode(const core::Bytes& jpeg) {
    const fs::path j = root_ / "out.jpg", raw = root_ / "out.rgb", dims = root_ / "out.dims";
    write_text(j, std::string(jpeg.begin(), jpeg.end()));
    Decoded d;
    if (run(fmt::format("/usr/bin/identify -format '%m %w %h' {} >{}", sh_quote(j.string()),
                        sh_quote(dims.string()))) != 0)
      return d;
    std::stringstream s(read_text(dims));
    std::string format;
    s >> format >> d.width >> d.height;
    EXPECT_EQ(format, "JPEG");
    run(fmt::format("/usr/bin/convert {} -depth 8 rgb:{}", sh_quote(j.string()), sh_quote(raw.string())));
    d.rgb = read_text(raw);
    EXPECT_EQ(d.rgb.size(), static_cast<std::size_t>(d.width * d.height * 3));
    return d;
  }
  // The arguments go to the shell unquoted, so colours with "#" need their own quotes there. The
  // extension of the name decides which format ImageMagick writes.
  fs::path image(std::string_view name, std::string_view convert_args) {
    const fs::path p = root_ / "home" / name;
    EXPECT_EQ(run(fmt::format("/usr/bin/convert {} {}", convert_args, sh_quote(p.string()))), 0);
    return p;
  }
};

void expect_near(Rgb got, Rgb want) {
  // JPEG is lossy, so flat colours come back slightly off. A wanted 127 accepts anything from 115
  // to 139.
  constexpr int kJpegTolerance = 12;
  EXPECT_NEAR(got.r, want.r, kJpegTolerance);
  EXPECT_NEAR(got.g, want.g, kJpegTolerance);
  EXPECT_NEAR(got.b, want.b, kJpegTolerance);
}

TEST_F(Thumbnails, ImagesBecomeJpegsThatFitWithTransparencyOverWhite) {
  struct Case {
    std::string_view name;
    std::string_view convert_args;
    int width, height;
    // Two probes, at a quarter and three quarters of the width, mid height.
    Rgb left, right;
  };
  // The longer side is brought down to 400 and the other follows: 800 x 400 becomes 400 x 200,
  // 2400 x 300 becomes 400 x 50 and 50 x 500 becomes 40 x 400. The small picture keeps its 120 x
  // 80, since nothing is enlarged. Half-transparent blue over white mixes to (127, 127, 255),
  // because red and green get half of the white's 255 and blue is full in both.
  const Case cases[] = {
      {"half-clear.png", "-size 800x400 xc:none -fill '#ff0000' -draw 'rectangle 400,0 799,399'", 400, 200,
       {255, 255, 255}, {255, 0, 0}},
      {"half-see-through.png", "-size 300x600 xc:'rgba(0,0,255,0.5)' -fill '#00ff00' -draw 'rectangle 150,0 299,599'",
       200, 400, {127, 127, 255}, {0, 255, 0}},
      {"small.jpg", "-size 120x80 xc:'#204080'", 120, 80, {0x20, 0x40, 0x80}, {0x20, 0x40, 0x80}},
      {"wide.jpg", "-size 2400x300 xc:'#ffff00'", 400, 50, {255, 255, 0}, {255, 255, 0}},
      {"anim.gif", "-size 50x500 xc:'#00ffff'", 40, 400, {0, 255, 255}, {0, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = shell_thumbnail(image(c.name, c.convert_args));
    ASSERT_TRUE(jpeg);
    ASSERT_GE(jpeg->size(), 3u);
    // FF D8 is the marker that starts every JPEG.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    const auto d = decode(*jpeg);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    expect_near(d.at(c.width / 4, c.height / 2), c.left);
    expect_near(d.at(c.width * 3 / 4, c.height / 2), c.right);
  }
}

TEST_F(Thumbnails, NoPictureGivesNoThumbnail) {
  write_text(root_ / "home" / "notes.txt", "just some text, no picture here\n");
  write_text(root_ / "home" / "empty.png", "");
  write_text(root_ / "home" / "cut.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR");
  // The list ends with a file that does not exist and a folder; both must give an empty result
  // like the unreadable files.
  for (const fs::path& p : {root_ / "home" / "notes.txt", root_ / "home" / "empty.png", root_ / "home" / "cut.png",
                            root_ / "home" / "missing.png", root_ / "home"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(shell_thumbnail(p));
  }
}

// The JPEG with an EXIF segment holding only this orientation tag (1 upright,
// 6 "rotate 90 degrees clockwise to show", 8 counter-clockwise, 3 upside down).
std::string with_orientation(std::string jpeg, int orientation) {
  // A big-endian TIFF header whose first directory starts at offset 8, then one entry: tag 0x0112,
  // type 3 (16-bit), count 1. The value sits in the first two of its four bytes, so two zero bytes
  // follow it. The lengths are passed explicitly because the literals contain zero bytes, which
  // would otherwise end the strings early.
  const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +  // one entry
                           std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) + static_cast<char>(orientation) +
                           std::string("\0\0", 2) + std::string(4, '\0');  // no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length includes its own two bytes. The body is 6 + 26 = 32 bytes, so 34 is
  // written, high byte first. The segment goes in at offset 2, right behind the start marker, so
  // the input must begin with that marker.
  const auto length = body.size() + 2;
  const std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + body;
  return jpeg.insert(2, app1);
}

// A phone stores its photo as the sensor saw it and says how to turn it: the
// thumbnail shows it turned.
TEST_F(Thumbnails, TheExifOrientationIsApplied) {
  struct Case {
    int orientation, width, height;
    Rgb top_left;
  };
  // Left half red, right half blue, 600 x 300.
  const Case cases[] = {{1, 400, 200, {255, 0, 0}}, {6, 200, 400, {255, 0, 0}}, {8, 200, 400, {0, 0, 255}},
                        {3, 400, 200, {0, 0, 255}}};
  const fs::path plain = image("plain.jpg", "-size 600x300 xc:'#ff0000' -fill '#0000ff' -draw 'rectangle 300,0 599,299'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const fs::path p = root_ / "home" / fmt::format("turned-{}.jpg", c.orientation);
    write_text(p, with_orientation(read_text(plain), c.orientation));
    auto jpeg = shell_thumbnail(p);
    ASSERT_TRUE(jpeg);
    const auto d = decode(*jpeg);
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    expect_near(d.at(10, 10), c.top_left);
  }
}

// A black square PNG, one bit per pixel, stored without compression: 9000 x
// 9000 (81 megapixels) is 10 MB on disk and 243 MB once decoded.
std::string black_png(std::uint32_t side) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Works bit by bit without a table. Subtracting the lowest bit from zero gives a mask of all
  // ones or all zeros, so the polynomial is applied only when that bit was set.
  auto crc32 = [](std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // The checksum covers the type and the data but not the length in front of them.
  auto chunk = [&](std::string_view type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
  };
  // Each row is one filter byte plus its pixels packed eight to a byte. Side 1000 gives 1 + 125 =
  // 126 bytes a row and 126000 in all; zero bits are black.
  const std::string raw(static_cast<std::size_t>(side) * (1 + (side + 7) / 8), '\0');
  std::string z = "\x78\x01";
  // A stored deflate block holds at most 65535 bytes, so 126000 bytes become blocks of 65535 and
  // 60465. Each starts with a byte that is 1 only for the last block, then its length and the
  // complement of that length, low byte first.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(65535, raw.size() - at));
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
          static_cast<char>((~n >> 8) & 0xFF)};
    z.append(raw, at, n);
  }
  // Zero bytes leave the low sum at its starting value 1, and each adds that 1 to the high sum.
  // The high half is therefore the byte count modulo 65521, for 126000 bytes 60479.
  z += be32(static_cast<std::uint32_t>(raw.size() % 65521) << 16 | 1);  // Adler-32 of zeros
  // After width and height come bit depth 1 and greyscale, followed by zeros for compression,
  // filter and no interlacing.
  const std::string ihdr = be32(side) + be32(side) + std::string{1, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

TEST_F(Thumbnails, OversizedImagesAreNotDecoded) {
  const fs::path p = root_ / "home" / "poster.png";
  // The smaller picture from the same generator must work first. That way the refusal below comes
  // from the size and not from a malformed PNG.
  write_text(p, black_png(1000));
  auto jpeg = shell_thumbnail(p);
  ASSERT_TRUE(jpeg);
  const auto d = decode(*jpeg);
  EXPECT_EQ(d.width, 400);
  expect_near(d.at(200, 200), {0, 0, 0});

  write_text(p, black_png(9000));
  EXPECT_FALSE(shell_thumbnail(p));
}

// Pictures whose format cannot be decoded small cost their full size while they
// are decoded; made at once on several threads, they take turns, so the peak
// grows by about one such picture, not one per thread.
TEST_F(Thumbnails, LargePicturesDecodedAtFullSizeTakeTurns) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's quarantine and shadow memory swamp the peak this measures.
  GTEST_SKIP() << "peak memory is not meaningful under AddressSanitizer";
#endif
  if (!inside_child()) return;  // a fresh process, so its peak is this test's
  constexpr int kThreads = 4;
  constexpr std::uint32_t kSide = 6000;
  // 6000 * 6000 * 3 bytes are about 105468 KiB, the unit in which Linux reports ru_maxrss. Four
  // pictures decoded together would need about four times this, while the limit below is two.
  constexpr long kFullKib = static_cast<long>(kSide) * kSide * 3 / 1024;  // RGB, 8 bits a channel
  std::vector<fs::path> files;
  for (int i = 0; i < kThreads; ++i) {
    files.push_back(root_ / "home" / fmt::format("scan{}.png", i));
    write_text(files.back(), black_png(kSide));
  }
  // Taken after the files are written, so the memory used to build them is already part of the
  // starting peak. That figure never falls again, so the difference shows only growth beyond it.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::atomic<int> made = 0;
  {
    std::vector<std::jthread> threads;
    for (const auto& f : files)
      threads.emplace_back([&made, f] {
        if (shell_thumbnail(f)) ++made;
      });
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // A thumbnail that failed would use little memory too, so the peak means something only if all
  // four were made.
  EXPECT_EQ(made, kThreads);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 2 * kFullKib);
}

// A program the service starts while a picture is read (the file manager, a
// launcher) must not inherit the picture's open file.
TEST_F(Thumbnails, ProgramsStartedMeanwhileDoNotHoldTheSource) {
  const fs::path p = root_ / "home" / "scan.png";
  write_text(p, black_png(5000));
  std::atomic<bool> reading = true;
  std::string listings;
  std::jthread starter([&] {
    const fs::path out = root_ / "fds";
    for (int i = 0; i < 2000 && reading; ++i) {
      // "$$" is the shell that run() starts, so the listing shows the descriptors it inherited.
      // The long format prints what each one leads to, and an inherited picture would appear with
      // its path.
      run(fmt::format("ls -l /proc/$$/fd >{}", sh_quote(out.string())));
      listings += read_text(out);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shell_thumbnail(p));
  reading = false;
  // The other thread appends to listings, so it must have ended before the string is searched.
  // Clearing the flag first lets it stop after its current round.
  starter.join();
  EXPECT_EQ(listings.find(p.string()), std::string::npos) << listings;
}

// The thumbnail cache names its files after the MD5 of the source's URI, written as 32 lower-case
// hex digits.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

TEST_F(Thumbnails, CurrentCachedThumbnailIsUsedAndStaleOnesAreNot) {
  // A file no decoder reads, so any picture can only come from the cache.
  const fs::path doc = root_ / "home" / "talk.odp";
  write_text(doc, "not a picture");
  ASSERT_EQ(run(fmt::format("touch -d @1700000000 {}", sh_quote(doc.string()))), 0);
  const std::string uri = "file://" + doc.string();
  // The file name always comes from the real URI, while the URI stored inside is a parameter. An
  // entry can therefore sit where the lookup finds it and still claim to belong to another file.
  // The height is three quarters of the side, so 512 gives 512 x 384.
  auto cache_entry = [&](std::string_view size_dir, std::string_view colour, std::string_view thumb_uri,
                         std::string_view mtime, int side) {
    const fs::path dir = root_ / "cache" / "thumbnails" / size_dir;
    fs::create_directories(dir);
    const fs::path p = dir / (md5_hex(uri) + ".png");
    ASSERT_EQ(run(fmt::format("/usr/bin/convert -size {}x{} xc:'{}' -set Thumb::URI {} -set Thumb::MTime {} "
                              "-set Thumb::Size 13 {}",
                              side, side * 3 / 4, colour, sh_quote(thumb_uri), mtime, sh_quote(p.string()))),
              0);
  };
  // The stored time equals the one set with touch, which makes the entry current. Each entry has
  // its own colour, so the pixel shows which one was used; at 128 wide it is passed on without
  // being enlarged.
  cache_entry("normal", "#0000ff", uri, "1700000000", 128);
  auto jpeg = shell_thumbnail(doc);
  ASSERT_TRUE(jpeg);
  auto d = decode(*jpeg);
  EXPECT_EQ(d.width, 128);
  expect_near(d.at(64, 48), {0, 0, 255});

  // A larger current one is preferred, scaled down to fit.
  cache_entry("x-large", "#00ff00", uri, "1700000000", 512);
  jpeg = shell_thumbnail(doc);
  ASSERT_TRUE(jpeg);
  d = decode(*jpeg);
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 300);
  expect_near(d.at(200, 150), {0, 255, 0});

  struct Stale {
    std::string_view why, thumb_uri, mtime;
  };
  const std::string other_uri = uri + "x";
  const Stale stale[] = {{"the file changed since", uri, "1699999999"},
                         {"made for another file", other_uri, "1700000000"},
                         {"no usable time", uri, "soon"}};
  for (const auto& s : stale) {
    SCOPED_TRACE(s.why);
    // Clears the valid entries from above and the previous case's, as any current one left in
    // another size folder would supply a picture and hide the refusal.
    fs::remove_all(root_ / "cache" / "thumbnails");
    cache_entry("large", "#ff00ff", s.thumb_uri, s.mtime, 256);
    EXPECT_FALSE(shell_thumbnail(doc));
  }
}

// --- opening and showing -----------------------------------------------------

TEST_F(Desktop, OpenHandsTheAbsolutePathToXdgOpen) {
  const fs::path folder = root_ / "home" / "-Sarvo";  // would pass for an option if relative
  fs::create_directories(folder);
  ASSERT_TRUE(platform::open_in_desktop(folder));
  ASSERT_TRUE(eventually([&] { return fs::exists(xdg_open_log()); }));
  EXPECT_EQ(read_text(xdg_open_log()), folder.string() + "\n");

  // The home folder holds no xdg-open, so the program cannot be found and the failure must show in
  // the result.
  platform::set_env("PATH", (root_ / "home").string());
  EXPECT_FALSE(platform::open_in_desktop(folder));
}

TEST_F(Desktop, ShowWithoutAFileManagerOpensTheFolderHoldingTheItem) {
  // No session bus at all here.
  const fs::path item = root_ / "home" / "Sarvo" / "report.pdf";
  fs::create_directories(item.parent_path());
  write_text(item, "pdf");
  platform::show_in_file_manager(item);
  ASSERT_TRUE(eventually([&] { return read_text(xdg_open_log()) == item.parent_path().string() + "\n"; }))
      << read_text(xdg_open_log());

  // The text is stored before the flag is set, and the test reads it only after seeing the flag.
  // This order keeps the read correct even when the callback runs on another thread.
  std::atomic<bool> failed = false;
  std::string text;
  platform::set_env("PATH", (root_ / "home").string());
  platform::show_in_file_manager(item, [&](std::string_view t) {
    text = t;
    failed = true;
  });
  ASSERT_TRUE(eventually([&] { return failed.load(); }));
  EXPECT_EQ(text, "could not start xdg-open: No such file or directory");
}

TEST_F(Desktop, ShowAsksTheFileManagerToSelectTheItem) {
  if (!inside_child(/*with_bus=*/true)) return;
  testing::MockService fm(root_, "org.freedesktop.FileManager1",
                          "org.freedesktop.FileManager1 /org/freedesktop/FileManager1 org.freedesktop.FileManager1");
  ASSERT_TRUE(fm.ready());
  // The mock must be ready before a method can be added to it. "ass" is the signature of
  // ShowItems: an array of URIs and one string, the startup ID.
  ASSERT_EQ(run("gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                "/org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod "
                "'' ShowItems 'ass' '' '' >/dev/null"),
            0);
  const fs::path item = root_ / "home" / "Sarvo" / "a b.pdf";
  platform::show_in_file_manager(item);
  // The path arrives as a URI with its space encoded, and the startup ID is empty.
  const std::string want = fmt::format("ShowItems [\"file://{}/home/Sarvo/a%20b.pdf\"] \"\"", root_.string());
  ASSERT_TRUE(eventually([&] { return fm.calls().find(want) != std::string::npos; })) << fm.calls();
  // Once the file manager has taken the call, the folder must not be opened through xdg-open as
  // well.
  EXPECT_FALSE(fs::exists(xdg_open_log()));
}

// --- text --------------------------------------------------------------------

TEST(XmlEscape, EscapesAmpersandFirst) {
  // If "&" were replaced after "<", the "&lt;" just produced would turn into "&amp;lt;".
  EXPECT_EQ(xml_escape("Tom & Jerry's <b>"), "Tom &amp; Jerry&apos;s &lt;b&gt;");
  // Text that already looks escaped is taken literally and escaped again, so a reader of the XML
  // gets back exactly the original characters.
  EXPECT_EQ(xml_escape("\"&amp;\""), "&quot;&amp;amp;&quot;");
  EXPECT_EQ(xml_escape("plain ü"), "plain ü");
}

}  // namespace
}  // namespace sarvo::syncd
