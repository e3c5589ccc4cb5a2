/*
 * Tests the platform file layer inside a temporary directory, covering no-replace renames, opening
 * under different flag sets, file metadata and identity, directory creation and listing, and UTF-8
 * paths with non-ASCII names. Calls return an error code that is false on success, so ASSERT_FALSE
 * checks that a call worked and EXPECT_EQ against an errc names the expected failure. Cases that
 * create symbolic links run only when kSymlinks is true, which is every build except Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "testutil/testutil.h"

namespace ovelis::platform {
namespace {

using testutil::TempDir;

// Joins with a forward slash on every platform.
std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

#ifdef _WIN32
constexpr bool kSymlinks = false;
#else
constexpr bool kSymlinks = true;
#endif

TEST(RenameNoReplace, MovesToAFreeNameAndRefusesATakenOneLeavingBoth) {
  TempDir tmp;
  const std::string from = join(tmp.Path(), "a.tmp"), taken = join(tmp.Path(), "b"), free = join(tmp.Path(), "c");
  testutil::WriteFile(from, "new");
  testutil::WriteFile(taken, "old");

  // A taken destination yields file_exists, and both files keep their contents.
  EXPECT_EQ(RenameNoReplace(from, taken), std::errc::file_exists);
  EXPECT_EQ(testutil::ReadFile(taken), "old");
  EXPECT_EQ(testutil::ReadFile(from), "new");

  // A free name succeeds, and the source name no longer exists afterwards.
  EXPECT_FALSE(RenameNoReplace(from, free));
  EXPECT_EQ(testutil::ReadFile(free), "new");
  EXPECT_FALSE(Exists(from));
}

// What each way of opening makes of a missing name, a file and a symlink to that file.
TEST(FileOpen, FlagsDecideBetweenCreatingRefusingAndFollowing) {
  TempDir tmp;
  const std::string file = join(tmp.Path(), "file"), link = join(tmp.Path(), "link");
  testutil::WriteFile(file, "x");
  // Symbolic links need a privilege on Windows, and nothing there makes them for the service.
  const bool links = kSymlinks;
  if (links) std::filesystem::create_symlink(file, link);

  OpenOptions readOnly;
  readOnly.read = true;
  OpenOptions createExcl;
  // Write, create and exclusive together: the open fails when the name already exists.
  createExcl.write = createExcl.create = createExcl.exclusive = true;
  OpenOptions noFollow;
  noFollow.read = noFollow.noFollow = true;
  struct row {
    const char* what;
    std::string path;
    OpenOptions opts;
    std::errc want;  // errc{} for success
  };
  // Each row pairs a path and options with the expected errc; a no-follow open of a symlink must
  // report too_many_symbolic_link_levels.
  const row rows[] = {
      {"read a missing name", join(tmp.Path(), "none"), readOnly, std::errc::no_such_file_or_directory},
      {"create a new name exclusively", join(tmp.Path(), "fresh"), createExcl, std::errc{}},
      {"create a taken name exclusively", file, createExcl, std::errc::file_exists},
      {"open a plain file without following", file, noFollow, std::errc{}},
      {"follow a symlink by default", link, readOnly, std::errc{}},
      {"refuse a symlink without following", link, noFollow, std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& r : rows) {
    // Rows naming the link are skipped when no link was made.
    if (!links && r.path == link) continue;
    std::error_code ec;
    File f = File::Open(r.path, r.opts, ec);
    // On success: no error and an open handle. On failure: exactly the expected errc and a closed
    // handle.
    if (r.want == std::errc{}) {
      EXPECT_FALSE(ec) << r.what << ": " << ec.message();
      EXPECT_TRUE(f.IsOpen()) << r.what;
    } else {
      EXPECT_EQ(ec, r.want) << r.what << ": " << ec.message();
      EXPECT_FALSE(f.IsOpen()) << r.what;
    }
  }
}

TEST(FileInfo, KindModeOwnerAndIdentityAsCreated) {
  TempDir tmp;
  const std::string file = join(tmp.Path(), "file"), link = join(tmp.Path(), "link");
  OpenOptions o;
  o.write = o.create = true;
  // Mode 0600 must read back unchanged through Stat.
  o.mode = 0600;
  std::error_code ec;
  File f = File::Open(file, o, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(f.WriteAll("12345"));

  FileInfo viaHandle, viaName, viaLink, ofLink;
  ASSERT_FALSE(f.Info(viaHandle));
  ASSERT_FALSE(Stat(file, viaName));
  EXPECT_EQ(viaName.kind, FileKind::kRegular);
  EXPECT_EQ(viaName.mode, 0600u);
  EXPECT_TRUE(viaName.ownedByUs);
  EXPECT_EQ(viaName.size, 5u);
  // The identity from the open handle equals the one from the name, while another file with the
  // same contents gets a different id.
  EXPECT_EQ(viaHandle.id, viaName.id);
  FileInfo other;
  testutil::WriteFile(join(tmp.Path(), "other"), "12345");
  ASSERT_FALSE(Stat(join(tmp.Path(), "other"), other));
  EXPECT_NE(other.id, viaName.id);
  if (!kSymlinks) return;
  std::filesystem::create_symlink(file, link);
  ASSERT_FALSE(Stat(link, viaLink));
  // With followLinks false the link itself is described: kind kSymlink and an id other than the
  // target's, while the default follows the link to the file's id.
  ASSERT_FALSE(Stat(link, ofLink, /*followLinks=*/false));
  EXPECT_EQ(viaLink.id, viaName.id);
  EXPECT_EQ(ofLink.kind, FileKind::kSymlink);
  EXPECT_NE(ofLink.id, viaName.id);
}

TEST(ListDir, NamesEveryEntryWithItsOwnKind) {
  TempDir tmp;
  testutil::WriteFile(join(tmp.Path(), "f"), "");
  // The first MakeDir succeeds; the repeat below on the same name returns file_exists.
  ASSERT_FALSE(MakeDir(join(tmp.Path(), "d")));
  if (kSymlinks) std::filesystem::create_symlink(join(tmp.Path(), "d"), join(tmp.Path(), "l"));
  EXPECT_EQ(MakeDir(join(tmp.Path(), "d")), std::errc::file_exists);

  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDir(tmp.Path(), entries));
  // Sorted by name so the checks do not rely on the order ListDir returns.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), kSymlinks ? 3u : 2u);
  EXPECT_EQ(entries[0].name, "d");
  EXPECT_EQ(entries[0].kind, FileKind::kDirectory);
  EXPECT_EQ(entries[1].name, "f");
  EXPECT_EQ(entries[1].kind, FileKind::kRegular);
  if (kSymlinks) {
    EXPECT_EQ(entries[2].name, "l");
    // The link to a directory is listed as kSymlink, not as its target's kind.
    EXPECT_EQ(entries[2].kind, FileKind::kSymlink);
  }
  // A missing directory reports no_such_file_or_directory.
  EXPECT_EQ(ListDir(join(tmp.Path(), "none"), entries), std::errc::no_such_file_or_directory);
}

// A user folder named in Chinese: every call takes UTF-8 and reaches the same file (on Windows
// through the UTF-16 APIs; a narrow API would read the name in the ANSI code page and miss it).
TEST(WidePaths, NonAsciiNamesThroughEveryFileCall) {
  TempDir tmp;
  const std::string dir = join(tmp.Path(), "\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\xa0\xe4\xb8\x89");  // 用户张三
  ASSERT_FALSE(MakeDir(dir));
  const std::string file = join(dir, "\xe8\xae\xbe\xe7\xbd\xae.json");          // 设置.json
  OpenOptions o;
  o.write = o.create = o.exclusive = true;
  std::error_code ec;
  File f = File::Open(file, o, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(f.WriteAll("{}"));
  ASSERT_FALSE(f.Close());

  std::vector<DirEntry> entries;
  ASSERT_FALSE(ListDir(dir, entries));
  ASSERT_EQ(entries.size(), 1u);
  // The listed name comes back as the same UTF-8 bytes it was created with.
  EXPECT_EQ(entries[0].name, "\xe8\xae\xbe\xe7\xbd\xae.json");
  FileInfo st;
  ASSERT_FALSE(Stat(file, st));
  EXPECT_EQ(st.size, 2u);
  const std::string moved = join(dir, "\xe6\x96\xb0.json");  // 新.json
  ASSERT_FALSE(Rename(file, moved));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ(testutil::ReadFile(moved), "{}");
  std::string real = RealPath(moved, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The resolved path still contains the directory's UTF-8 name.
  EXPECT_NE(real.find("\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\xa0\xe4\xb8\x89"), std::string::npos) << real;
  EXPECT_FALSE(Remove(moved));
}

}  // namespace
}  // namespace ovelis::platform
