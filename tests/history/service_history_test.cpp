// The history as the assembled service runs it: an image a plug-in sends is in the day's folder,
// and old day folders are gone after the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "helper/running_service.h"
#include "history/history_fixtures.h"
#include "sync/codec.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

TEST(HistoryInTheService, PluginImageIsSavedAndOldDaysArePurgedAtStart) {
  testutil::TempDir tmp;
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  const std::string dataDir = tmp.Path() + "/Ovelis";
  const std::string root = dataDir + "/history";
  ASSERT_FALSE(base::MkdirAll(root + "/2000-01-01"));
  ASSERT_FALSE(base::MkdirAll(root + "/notes"));

  auto mem = std::make_shared<logging::MemoryWriter>();
  RunningService svc(RunningService::Config(logging::Logger(mem, logging::Level::kInfo)));
  ASSERT_TRUE(svc.WaitRunning());
  // The default retention is 30 days.
  EXPECT_TRUE(testutil::WaitUntil([&] { return !testutil::Exists(root + "/2000-01-01"); }));
  EXPECT_TRUE(testutil::Exists(root + "/notes"));

  tools::PluginClient plugin;
  ASSERT_FALSE(ConnectPlugin(dataDir, plugin));
  sync::Artboard board;
  board.ID = "a1";
  board.Name = "Home Page";
  board.Width = 16;
  board.Height = 16;
  ASSERT_FALSE(plugin.SendArtboardList("doc", "Doc", {board}));
  ASSERT_FALSE(plugin.SendCurrentArtboard("a1"));
  auto png = sync::EncodePNG(sync::DecodedImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)});
  ASSERT_TRUE(png.Ok());
  ASSERT_FALSE(plugin.SendPixmap("a1", "png", 16, 16, png.value));

  std::map<std::string, std::string> files;
  // The save writes a ".tmp" file and renames it: wait for the finished file, not the one being written.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    files = history::testing::FilesUnder(root);
    return !files.empty() && std::none_of(files.begin(), files.end(), [](const auto& f) {
      return f.first.size() >= 4 && f.first.compare(f.first.size() - 4, 4, ".tmp") == 0;
    });
  }));
  ASSERT_EQ(files.size(), 1u);
  const auto& [name, content] = *files.begin();
  EXPECT_TRUE(testutil::FullMatch(name, R"(\d{4}-\d{2}-\d{2}/photoshop_home-page_\d+\.png)")) << name;
  EXPECT_TRUE(sync::DecodePNG(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()),
                                                            content.size()))
                  .Ok());
  svc.StopAndJoin();
  EXPECT_FALSE(svc.Result()) << svc.Result().Text();
}

}  // namespace
}  // namespace ovelis::helper
