/*
 * Tests the helper's log bundle, the logs endpoint and the upload. collectHelperLogs reads the
 * "logs" and "plugin-logs" folders under a data folder into "==== name ====" sections, preceded by
 * an optional meta block. When the bundle exceeds a cap, it keeps only the last cap bytes behind
 * kTruncatedMarker. logsEndpoint turns a signaling URL into the /logs HTTP address.
 * uploadHelperLogs combines the two and posts the bundle to a fake server with a token obtained
 * per device.
 */
#include "helper/logupload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/fake_vendor.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using testutil::WriteFile;

class LogBundleTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised in declaration order, so dir_ exists before logs_ and
  // plugins_ are built from it.
  LogBundleTest() {
    ::mkdir(logs_.c_str(), 0700);
    ::mkdir(plugins_.c_str(), 0700);
  }
  // Any collection error fails the test; the bundle text is returned for comparison.
  std::string Collect(const std::string& note = "", std::size_t cap = kMaxLogBundle) {
    auto r = collectHelperLogs(dir_.Path(), note, cap);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }
  // Expected section form: a header line, the bytes, a newline if they lack one, then a blank
  // line, e.g. Section("a.log", "A") is "==== a.log ====\nA\n\n".
  static std::string Section(const std::string& name, const std::string& bytes) {
    std::string s = "==== " + name + " ====\n" + bytes;
    if (!bytes.empty() && bytes.back() != '\n') s += "\n";
    return s + "\n";
  }

  testutil::TempDir dir_;
  std::string logs_ = dir_.Join("logs");
  std::string plugins_ = dir_.Join("plugin-logs");
};

TEST_F(LogBundleTest, SectionsInFileOrder) {
  WriteFile(logs_ + "/helper.log", "b1\nb2");
  EXPECT_EQ(Collect(), Section("helper.log", "b1\nb2"));
  EXPECT_EQ(Collect(" \n\t"), Section("helper.log", "b1\nb2"));  // a blank note writes no meta block
  EXPECT_EQ(Collect("{\"k\":1}"), "==== meta ====\n{\"k\":1}\n==== /meta ====\n\n" + Section("helper.log", "b1\nb2"));

  WriteFile(logs_ + "/helper.log.1", "old\n");
  WriteFile(logs_ + "/crash-20260101-000000.log", "first crash");
  // The later-named crash log is empty yet is still chosen, while the folder with a later name is
  // skipped.
  WriteFile(logs_ + "/crash-20260301-000000.log", "");
  ::mkdir((logs_ + "/crash-20270101-000000.log").c_str(), 0700);  // a folder is no crash log
  WriteFile(plugins_ + "/b.log", "B\n");
  WriteFile(plugins_ + "/a.log", "A");
  WriteFile(plugins_ + "/a.log.1", "A1");
  WriteFile(plugins_ + "/notes.txt", "not a log");
  EXPECT_EQ(newestCrashLog(logs_), logs_ + "/crash-20260301-000000.log");
  // Order: the rotated helper.log.1 before helper.log, then only the newest crash log, then plugin
  // logs by name, each rotated .1 file before its log; the older crash log and notes.txt are left
  // out.
  EXPECT_EQ(Collect(), Section("helper.log.1", "old\n") + Section("helper.log", "b1\nb2") +
                           Section("crash-20260301-000000.log", "") + Section("a.log.1", "A1") +
                           Section("a.log", "A") + Section("b.log", "B\n"));
}

// Empty folders are an error whether or not a note is given.
TEST_F(LogBundleTest, NothingReadableIsAnError) {
  for (const std::string note : {"", "{}"}) {
    auto r = collectHelperLogs(dir_.Path(), note);
    EXPECT_EQ(r.err.Text(), "no helper logs found in " + logs_);
  }
}

// Both symlinks and the FIFO are skipped, so only the regular y.log ends up in the bundle.
TEST_F(LogBundleTest, SymlinksAndSpecialFilesAreNotRead) {
  WriteFile(dir_.Join("secret"), "do not upload");
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), (logs_ + "/helper.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("secret").c_str(), (plugins_ + "/x.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((logs_ + "/helper.log.1").c_str(), 0600), 0);  // would block a plain open
  WriteFile(plugins_ + "/y.log", "y");
  std::string b = Collect();
  EXPECT_EQ(b, Section("y.log", "y"));
}

TEST_F(LogBundleTest, KeepsExactlyTheLastFifteenMiBBehindTheMarker) {
  std::string big(20 << 20, 'x');
  // A letter every 4099 bytes means a cut at the wrong offset cannot match the expected tail.
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + (i / 4099) % 26);
  WriteFile(logs_ + "/helper.log", big);
  WriteFile(plugins_ + "/p.log", "tail\n");
  std::string full = Section("helper.log", big) + Section("p.log", "tail\n");
  std::string b = Collect("meta");
  // 15728640 is 15 × 1048576, and 33 is the marker's length; the meta block falls entirely within
  // the part cut away.
  ASSERT_EQ(b.size(), 33u + 15728640u);
  EXPECT_EQ(std::string(kTruncatedMarker).size(), 33u);
  EXPECT_EQ(b.substr(0, 33), "[... truncated to last 15MB ...]\n");
  EXPECT_TRUE(b.compare(33, std::string::npos, full, full.size() - 15728640) == 0);
}

TEST_F(LogBundleTest, SmallCapsCutAcrossSections) {
  WriteFile(logs_ + "/helper.log.1", "one\n");
  WriteFile(logs_ + "/helper.log", std::string(300, 'h'));
  WriteFile(plugins_ + "/z.log", std::string(50, 'z'));
  std::string full = "==== meta ====\nn\n==== /meta ====\n\n" + Section("helper.log.1", "one\n") +
                     Section("helper.log", std::string(300, 'h')) + Section("z.log", std::string(50, 'z'));
  // Caps smaller than the full bundle, e.g. cap 10 keeps the marker plus the last ten bytes: eight
  // 'z' and "\n\n".
  for (std::size_t cap : {10u, 60u, 200u, 350u, 420u}) {
    SCOPED_TRACE(cap);
    EXPECT_EQ(Collect("n", cap), kTruncatedMarker + full.substr(full.size() - cap));
  }
  // A cap equal to the bundle size keeps everything and adds no marker.
  EXPECT_EQ(Collect("n", full.size()), full);
}

// ws maps to http and wss to https; the path is replaced by /logs and the query is dropped.
TEST(LogsEndpointTest, FromTheSignalingURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://signal.example:8443/ws?token=abc", "https://signal.example:8443/logs"},
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000/logs"},
      {"https://h/x/y", "https://h/logs"},
  };
  for (const auto& [in, want] : cases) {
    auto r = logsEndpoint(in);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value, want);
  }
  EXPECT_EQ(logsEndpoint("").err.Text(), "signaling URL not configured");
}

TEST(LogUploadTest, PostsTheBundleToTheLogEndpoint) {
  testutil::TempDir dir;
  ::mkdir(dir.Join("logs").c_str(), 0700);
  WriteFile(dir.Join("logs/helper.log"), std::string(100000, 'l'));
  testutil::FakeVendor server(false);
  std::string signaling = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws?x=1";
  base::Stop stop;
  std::string askedFor;
  auto token = [&askedFor](const std::string& device) {
    askedFor = device;
    return std::string("a.b+c");
  };
  auto r = uploadHelperLogs(stop, dir.Path(), signaling, "dev-1", "", token);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The 100000 'l' bytes lack a trailing newline, so Section adds one plus the blank line: 2
  // bytes.
  std::size_t size = 100000 + std::string("==== helper.log ====\n").size() + 2;
  EXPECT_EQ(r.value, "logs/" + std::to_string(size) + ".txt");
  EXPECT_EQ(askedFor, "dev-1");
  auto req = server.Requests().back();
  EXPECT_EQ(req["path"], "/logs");
  // The token's '+' is percent-encoded, and the device parameter is "helper-windows" rather than
  // the id passed in.
  EXPECT_EQ(req["query"], "token=a.b%2Bc&device=helper-windows");
  EXPECT_EQ(req["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ(req["bodyLen"], size);

  // Builds a token function that ignores the device and returns t, which steers the fake server's
  // reply.
  auto fixed = [](std::string t) { return [t](const std::string&) { return t; }; };
  EXPECT_EQ(uploadHelperLogs(stop, dir.Path(), signaling, "d", "", fixed("reject")).err.Text(),
            "server returned 403: forbidden");
  // A reply that is not JSON is no error; it just leaves the returned value empty.
  auto nonJSON = uploadHelperLogs(stop, dir.Path(), signaling, "d", "", fixed("nonjson"));
  EXPECT_FALSE(nonJSON.err);
  EXPECT_EQ(nonJSON.value, "");

  auto before = server.Requests().size();
  // An empty signaling URL fails before any request is sent.
  EXPECT_EQ(uploadHelperLogs(stop, dir.Path(), "", "d", "", fixed("t")).err.Text(), "signaling URL not configured");
  EXPECT_EQ(server.Requests().size(), before);
}

}  // namespace
}  // namespace ovelis::helper
