// The data folder of a user whose profile folder is named in Chinese, end to end: the lock, the
// token file and the settings file all land in it and are found again. On Windows every name goes
// through the UTF-16 APIs; a narrow API would read it in the ANSI code page and miss the folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "lifecycle/files.h"
#include "lifecycle/lock.h"
#include "lifecycle/paths.h"
#include "platform/files.h"
#include "settings/store.h"
#include "testutil/testutil.h"

namespace ovelis::settings {
namespace {

using namespace std::chrono_literals;

TEST(DataFolder, NonAsciiProfileHoldsLockTokenAndSettings) {
  testutil::TempDir tmp;
  const std::string roaming =
      base::JoinPath(base::JoinPath(base::JoinPath(tmp.Path(), "\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\xa0\xe4\xb8\x89"),  // 用户张三
                                    "AppData"),
                     "Roaming");
  testutil::EnvGuard appData("OVELIS_APPDATA", roaming);

  auto dir = lifecycle::EnsureDataDir();
  ASSERT_TRUE(dir.Ok()) << dir.err.Text();
  EXPECT_EQ(dir.value, base::JoinPath(roaming, "Ovelis"));

  auto lock = lifecycle::AcquireLock(dir.value);
  ASSERT_TRUE(lock.Ok()) << lock.err.Text();
  EXPECT_FALSE(lock.value.Degraded) << lock.value.Degraded.Text();
  EXPECT_TRUE(lifecycle::AcquireLock(dir.value, 0ms).err.Is(lifecycle::ErrAnotherInstance));

  auto token = lifecycle::NewToken(dir.value);
  ASSERT_TRUE(token.Ok()) << token.err.Text();
  auto onDisk = base::ReadFile(base::JoinPath(dir.value, lifecycle::kTokenFile));
  ASSERT_TRUE(onDisk.Ok()) << onDisk.err.Text();
  EXPECT_EQ(onDisk.value, token.value.String());

  {
    auto store = Load(dir.value);
    ASSERT_TRUE(store.Ok()) << store.err.Text();
    auto [got, err] = store.value->Update([](Settings& s) { s.Quality = "low"; });
    ASSERT_FALSE(err) << err.Text();
  }
  auto again = Load(dir.value);
  ASSERT_TRUE(again.Ok()) << again.err.Text();
  EXPECT_EQ(again.value->Snapshot().Quality, "low");

  std::vector<platform::DirEntry> entries;
  ASSERT_FALSE(platform::ListDir(dir.value, entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"helper.lock", "helper.token", "history", "logs", "settings.json"}));

  lock.value.Release();
  EXPECT_TRUE(lifecycle::AcquireLock(dir.value, 0ms).Ok());
}

}  // namespace
}  // namespace ovelis::settings
