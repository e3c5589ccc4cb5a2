// The service as a process: options, single instance, signals, files and log rotation.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using testutil::Process;
using testutil::TempDir;

// Each test gets a fresh temporary folder. data is the service's data folder below it, which the
// service creates itself.
struct HelperProcess : ::testing::Test {
  TempDir tmp;
  std::string data = tmp.Join("appdata/Ovelis");

  // The fixed options are inserted ahead of the test's own, so the test's options come after them
  // on the command line.
  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    // Ephemeral ports, no mDNS, no signaling: tests run side by side and stay on this machine.
    args.insert(args.begin(), {testutil::BinDir() + "/helper", "-plugin-port=0", "-mobile-port=0", "-disable-mdns",
                               "-mobile-addr=127.0.0.1", "-signaling-url="});
    return std::make_unique<Process>(args, testutil::ServiceEnv(tmp.Path()), tmp.Path());
  }
  // ordered_json keeps keys in the order they were read, which the key-order check relies on. A
  // line that is not JSON fails the test but is skipped rather than stopping it.
  std::vector<nlohmann::ordered_json> records(const std::string& text) {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // Polls the process's own standard output (the log file may hold an earlier run's records).
  bool logged(const Process& p, const std::string& msg) {
    // Matches the compact form "msg":"..." with no space after the colon, so a record printed with
    // spacing would not count.
    return p.Stdout().find("\"msg\":\"" + msg + "\"") != std::string::npos;
  }
};

TEST_F(HelperProcess, UnknownOptionExitsTwoBeforeTouchingTheDataFolder) {
  auto p = start({"-nope"});
  EXPECT_EQ(p->Wait(), 2);
  EXPECT_NE(p->Stderr().find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(p->Stderr().find("-plugin-port int"), std::string::npos);
  // The data folder must not exist after an option error, and -h exits 0 with the usage on
  // standard error.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("appdata")));
  auto h = start({"-h"});
  EXPECT_EQ(h->Wait(), 0);
  EXPECT_NE(h->Stderr().find("Usage of helper:"), std::string::npos);
}

TEST_F(HelperProcess, RunsWritesItsFilesAndStopsCleanlyOnEitherSignal) {
  // Each signal gets a fresh process in the same folder, so the second run finds the first run's
  // files and log.
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = start({"-disable-mdns", "-mobile-addr=127.0.0.1", "-signaling-url="});
    ASSERT_TRUE(testutil::WaitUntil([&] { return logged(*p, "session token written"); }));
    p->Signal(sig);
    ASSERT_EQ(p->Wait(), 0) << p->Stdout() << p->Stderr();

    std::string token = testutil::ReadFile(data + "/helper.token");
    // The token must be exactly 64 lowercase hexadecimal characters with no trailing newline,
    // readable by its owner only.
    EXPECT_TRUE(token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos) << token;
    EXPECT_EQ(testutil::Mode(data + "/helper.token"), 0600);
    // The lock file still holds this run's process ID after a clean stop.
    EXPECT_EQ(testutil::ReadFile(data + "/helper.lock"), std::to_string(p->Pid()));
    for (const char* d : {"", "/logs", "/history"}) EXPECT_EQ(testutil::Mode(data + d), 0700);

    // Standard output carries the same records as the file, keys in their fixed order.
    auto out = records(p->Stdout());
    ASSERT_GE(out.size(), 3u);
    std::vector<std::string> keys;
    for (auto& [k, v] : out.back().items()) keys.push_back(k);
    // Only the last record is checked, and it must be the stop record.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "helperVersion", "helperBuild", "fatal"}));
    EXPECT_EQ(out.back()["msg"], "helper stopped");
    EXPECT_EQ(out.back()["fatal"], false);
    EXPECT_EQ(out.back()["helperVersion"], "4.0.25");
    // The whole of this run's standard output must appear unbroken inside the log file. On the
    // second pass the file also holds the first run's records.
    EXPECT_NE(testutil::ReadFile(data + "/logs/helper.log").find(p->Stdout()), std::string::npos);
  }
}

TEST_F(HelperProcess, SecondInstanceExitsZeroNamingTheFirst) {
  auto first = start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(*first, "session token written"); }));
  auto second = start();
  // The second instance exits 0 rather than failing, and its last record names the first process
  // in holderPID.
  EXPECT_EQ(second->Wait(20s), 0);
  auto recs = records(second->Stdout());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "another helper instance is running; exiting cleanly");
  EXPECT_EQ(recs.back()["holderPID"], first->Pid());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Stdout() << first->Stderr();
}

TEST_F(HelperProcess, LogNearTheLimitRotatesOnTheFirstRecord) {
  std::filesystem::create_directories(data + "/logs");
  // The old log is 2,097,142 bytes, ten short of 2 MiB. After the run that content must sit
  // unchanged in helper.log.1, and the new helper.log must begin with the "data dir ready" record.
  std::string old(2 * 1024 * 1024 - 10, 'x');
  testutil::WriteFile(data + "/logs/helper.log", old);
  auto p = start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return logged(*p, "session token written"); }));
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->Stdout() << p->Stderr();
  EXPECT_EQ(testutil::ReadFile(data + "/logs/helper.log.1"), old);
  auto recs = records(testutil::ReadFile(data + "/logs/helper.log"));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front()["msg"], "data dir ready");
}

TEST_F(HelperProcess, UnusableDataFolderExitsOneWithTheError) {
  // A plain file stands where the data folder's parent should be, so creating the folder fails.
  // The service exits 1 with "not a directory" in the err of its last record.
  testutil::WriteFile(tmp.Join("appdata"), "a file, not a folder");
  auto p = start();
  EXPECT_EQ(p->Wait(), 1);
  auto recs = records(p->Stdout());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["msg"], "helper exited with error");
  EXPECT_NE(recs.back()["err"].get<std::string>().find("not a directory"), std::string::npos);
}

}  // namespace
}  // namespace ovelis
