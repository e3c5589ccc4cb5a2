// The adb bridge against scripted adb programs and the real adb server (in a private network
// namespace), the usbmuxd probe against the scripted usbmux service and scripted systemctl, and
// the diagnosis of an empty search.
#include "usb/bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "testutil/fake_vendor.h"
#include "testutil/netns.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "usb/real_peers.h"

namespace ovelis::usb {
namespace bridgetest {
namespace {

using namespace std::chrono_literals;
using testutil::EnvGuard;
using testutil::TempDir;

// An executable shell script at dir/name; it logs its arguments, one a line, to dir/<name>.argv.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  // Each call rewrites the same script and its argument log, so a test sees only what the latest
  // run was given. The log goes to <path>.argv before the body runs, so it exists even when the
  // body fails, hangs or is killed.
  std::string path = dir.Join(name);
  testutil::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path + ".argv'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each serial is followed by one space, so no devices gives "" and one device gives "R58M123 ".
// That lets a whole list be compared as a single string.
std::string Serials(const std::vector<AndroidDevice>& ds) {
  std::string s;
  for (const auto& d : ds) s += d.Serial + " ";
  return s;
}

// Whether a process runs (a zombie waiting for its parent does not count).
bool Alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  // The state letter sits two characters after the last ')', past a space. The last ')' is used
  // because the command name inside the parentheses may itself contain ')'. An unreadable file,
  // such as for a reaped process, counts as not alive.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ParseAdbDevices, KeepsOnlyDevicesInStateDevice) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"header, device, offline", "List of devices attached\nR58M123\tdevice\nEMU5554\toffline\n", "R58M123 "},
      {"the same with CRLF", "List of devices attached\r\nR58M123\tdevice\r\nEMU5554\toffline\r\n", "R58M123 "},
      {"unauthorized and blank lines", "\n\nList of devices attached\n\nA1 unauthorized\n\n  B2   device  \n\n", "B2 "},
      {"three fields", "List of devices attached\nC3 device product:x\nD4\tdevice\n", "D4 "},
      {"daemon start chatter", "* daemon not running; starting now at tcp:5037\n* daemon started successfully\nList of devices attached\n", ""},
      {"the word device alone", "device\ndevice device\n", "device "},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serials(ParseAdbDevices(c.output)), c.want);
  }
}

// The lookup order is a non-empty OV_ADB_PATH, then a regular file at
// <dataDir>/platform-tools/adb, then the bare name "adb". An empty variable counts as unset, and a
// directory at the data-folder path is passed over.
TEST(AdbPath, LookupOrder) {
  TempDir withFile, withDir, empty;
  ASSERT_EQ(::mkdir(withFile.Join("platform-tools").c_str(), 0700), 0);
  // An empty file is enough: the lookup only checks what kind of entry is there, and nothing is
  // run.
  testutil::WriteFile(withFile.Join("platform-tools/adb"), "");
  ASSERT_EQ(::mkdir(withDir.Join("platform-tools").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(withDir.Join("platform-tools/adb").c_str(), 0700), 0);
  struct Case {
    const char* name;
    // nullopt means the variable is absent, which differs from the empty-string case.
    std::optional<std::string> env;
    std::string dataDir;
    std::string want;
  } cases[] = {
      {"OV_ADB_PATH first", "/opt/x/adb", withFile.Path(), "/opt/x/adb"},
      {"empty OV_ADB_PATH ignored", "", withFile.Path(), withFile.Join("platform-tools/adb")},
      {"data folder file", std::nullopt, withFile.Path(), withFile.Join("platform-tools/adb")},
      {"a folder named adb is ignored", std::nullopt, withDir.Path(), "adb"},
      {"nothing in the data folder", std::nullopt, empty.Path(), "adb"},
      {"no data folder", std::nullopt, "", "adb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env("OV_ADB_PATH", c.env);
    EXPECT_EQ(adbPath(c.dataDir), c.want);
  }
}

// A scripted adb is always run: an adb server that happens to run here must not answer instead.
AdbOptions Scripted() {
  AdbOptions o;
  // "none" leaves no server address to ask, as AdbServerAddressAsTheClientFindsIt shows, so the
  // adb program is always started.
  o.server = "none";
  return o;
}

TEST(ListAndroidDevices, ScriptedAdb) {
  TempDir dir;
  std::string megabytes;
  // 40000 lines of 64 bytes is 2,560,000 bytes, and the script cats it twice. About 5 MB therefore
  // follows the short list.
  for (int i = 0; i < 40000; ++i) megabytes += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
  testutil::WriteFile(dir.Join("big"), megabytes);
  struct Case {
    const char* name;
    std::string body;
    std::string want;     // serials
    std::string wantErr;  // a regular expression the whole error text matches; empty: no error
  } cases[] = {
      {"CRLF, offline and unauthorized",
       R"(printf 'List of devices attached\r\nR58M123\tdevice\r\nEMU5554\toffline\r\nX9\tunauthorized\r\n\r\n')", "R58M123 ",
       ""},
      {"exit status", "echo 'error: protocol fault' >&2; exit 1", "", ".*/adb: exit status 1 \\(error: protocol fault\\)"},
      {"killed", "kill -9 $$", "", ".*/adb: killed by signal 9"},
      // Far more than is kept: the program must still be read to its end rather than stall.
      {"megabytes after the list", "printf 'List of devices attached\\nS1\\tdevice\\n'; cat '" + dir.Join("big") + "' '" +
                                       dir.Join("big") + "'",
       "S1 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env("OV_ADB_PATH", Script(dir, "adb", c.body));
    auto got = ListAndroidDevices(Scripted());
    if (c.wantErr.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      EXPECT_TRUE(testutil::FullMatch(got.err.Text(), c.wantErr)) << got.err.Text();
    }
    EXPECT_EQ(Serials(got.value), c.want);
    // Every case ran the program with the single argument "devices", including the ones that
    // failed or were killed.
    EXPECT_EQ(testutil::ReadFile(dir.Join("adb.argv")), "devices\n");
  }
}

// The script backgrounds a long sleep, records that pid as the grandchild and its own pid as the
// child, then waits. The 500ms limit must end both, not just the direct child.
TEST(ListAndroidDevices, TimeLimitKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  EnvGuard env("OV_ADB_PATH", Script(dir, "adb",
                                     "sleep 300 & echo $! > '" + dir.Join("grandchild") + "'\necho $$ > '" + dir.Join("child") +
                                         "'\nwait"));
  AdbOptions opts = Scripted();
  opts.limit = 500ms;
  auto got = ListAndroidDevices(opts);
  EXPECT_TRUE(testutil::FullMatch(got.err.Text(), ".*/adb: timed out after 500ms")) << got.err.Text();
  // Both pid files are written before the shell waits, well inside the limit.
  int child = std::atoi(testutil::ReadFile(dir.Join("child")).c_str());
  int grandchild = std::atoi(testutil::ReadFile(dir.Join("grandchild")).c_str());
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // The direct child must already be gone once the call returns. The grandchild may take a moment,
  // so it is polled.
  EXPECT_FALSE(Alive(child));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !Alive(grandchild); }));
  // A sleep that survived is killed so that it cannot outlast the test.
  if (Alive(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ListAndroidDevices, StopEndsItEarly) {
  TempDir dir;
  // exec turns the shell itself into the sleep, so only one process needs ending.
  EnvGuard env("OV_ADB_PATH", Script(dir, "adb", "touch '" + dir.Join("started") + "'; exec sleep 300"));
  base::Stop stop;
  // Stop fires only after the script has touched "started". The cancellation therefore lands on a
  // running program rather than before the start.
  std::thread firer([&] {
    testutil::WaitUntil([&] { return testutil::Exists(dir.Join("started")); });
    stop.Fire();
  });
  AdbOptions opts = Scripted();
  // The limit is far longer than the test should take, so an early return can only come from the
  // stop.
  opts.limit = 120s;
  opts.stop = &stop;
  auto got = ListAndroidDevices(opts);
  firer.join();
  // The firer is joined first so that `stop` outlives its use.
  EXPECT_TRUE(got.err.Is(base::ErrCanceled)) << got.err.Text();
}

// With OV_ADB_PATH unset, PATH naming an empty directory and an empty data folder, every step of
// the lookup fails. Starting bare "adb" then reports that the file does not exist.
TEST(ListAndroidDevices, NoAdbAnywhere) {
  TempDir emptyPath, dataDir;
  EnvGuard adb("OV_ADB_PATH", std::nullopt);
  EnvGuard path("PATH", emptyPath.Path());
  AdbOptions opts = Scripted();
  opts.dataDir = dataDir.Path();
  auto got = ListAndroidDevices(opts);
  EXPECT_EQ(got.err.Text(), "start adb: no such file or directory");
  EXPECT_TRUE(got.value.empty());
}

TEST(AndroidForward, ScriptedAdb) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string serial;
    std::string body;
    std::string wantArgv;  // empty: adb must not have run
    std::string wantErr;   // regular expression; empty: no error
  } cases[] = {
      {"forwarded", "R58M123", "exit 0", "-s\nR58M123\nforward\ntcp:19527\ntcp:9527\n", ""},
      {"refused by adb", "R58M123", "echo 'adb: error: cannot bind listener: Address already in use' >&2; exit 1",
       "-s\nR58M123\nforward\ntcp:19527\ntcp:9527\n",
       ".*/adb: exit status 1 \\(adb: error: cannot bind listener: Address already in use\\)"},
      {"a serial that reads as an option", "-H10.0.0.1", "exit 0", "", "adb forward: bad serial \"-H10.0.0.1\""},
      {"an empty serial", "", "exit 0", "", "adb forward: bad serial \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.Join("adb.argv").c_str());
    EnvGuard env("OV_ADB_PATH", Script(dir, "adb", c.body));
    auto err = AndroidForward(c.serial, 19527, 9527, AdbOptions{});
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(testutil::FullMatch(err.Text(), c.wantErr)) << err.Text();
    }
    if (c.wantArgv.empty()) {
      EXPECT_FALSE(testutil::Exists(dir.Join("adb.argv")));
    } else {
      EXPECT_EQ(testutil::ReadFile(dir.Join("adb.argv")), c.wantArgv);
    }
  }
}

// Debian's adb client against its own server, alone in a network namespace so that port 5037
// and whatever the server probes stay private.
TEST(ListAndroidDevices, RealAdbServer) {
  testutil::NetNS ns("adb");
  // Without a namespace the test is skipped, not failed.
  if (!ns.Ok()) GTEST_SKIP() << "needs root for a network namespace";
  fakes::RealAdbServer server(ns);
  ASSERT_TRUE(server.Ok()) << server.Output();
  std::vector<std::unique_ptr<EnvGuard>> env;
  // Each pair from the server's environment is held in a guard kept in the vector, so the settings
  // stay in place for the whole loop.
  for (const auto& [k, v] : server.Env()) env.push_back(std::make_unique<EnvGuard>(k, v));
  // Asked directly, and through the adb program.
  for (const char* server : {"", "none"}) {
    AdbOptions opts;
    opts.server = server;
    base::Result<std::vector<AndroidDevice>> got;
    // The listing runs inside the namespace. The ASSERT checks that entering it worked, separately
    // from the listing's own result.
    ASSERT_TRUE(ns.Run([&] { got = ListAndroidDevices(opts); }));
    EXPECT_FALSE(got.err) << server << ": " << got.err.Text();
    // No phone exists in the namespace, so success means an empty list.
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(ListAndroidDevices, AdbServerAddressAsTheClientFindsIt) {
  struct Case {
    const char* server;
    std::optional<std::string> socket, address, port;
    std::string want;
  } cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, "127.0.0.1:5037"},
      {"", std::nullopt, "127.0.0.2", "6000", "127.0.0.2:6000"},
      {"", "tcp:5038", std::nullopt, "6000", "127.0.0.1:5038"},
      {"", "tcp:localhost:5039", std::nullopt, std::nullopt, "127.0.0.1:5039"},
      {"", "localfilesystem:/tmp/adb", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, "adb.example", std::nullopt, ""},
      {"", std::nullopt, std::nullopt, "99999", ""},
      {"10.0.0.1:77", "tcp:5038", std::nullopt, std::nullopt, "10.0.0.1:77"},
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvGuard s("ADB_SERVER_SOCKET", c.socket), a("ANDROID_ADB_SERVER_ADDRESS", c.address),
        p("ANDROID_ADB_SERVER_PORT", c.port);
    EXPECT_EQ(adbServerAddress(c.server), c.want) << c.server << " " << c.socket.value_or("-");
  }
}

// A server that answers is asked instead of running adb; one that refuses leaves it to adb.
TEST(ListAndroidDevices, AskedServerAnswersOrAdbRuns) {
  TempDir dir;
  EnvGuard env("OV_ADB_PATH", Script(dir, "adb", R"(printf 'List of devices attached\nFROMADB\tdevice\n')"));
  struct Case {
    std::string reply, want;
  } cases[] = {
      {std::string("OKAY001fR58M123\tdevice\nEMU5554\toffline\n"), "R58M123 "},
      {"OKAY0000", ""},
      {"FAIL0004oops", "FROMADB "},
      {"garbage", "FROMADB "},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port; it is read back below to build the server address.
    asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string request;
    std::thread server([&] {
      auto s = acc.accept();
      char buf[16];
      boost::system::error_code ec;
      // asio::read fills all 16 bytes, which is exactly the request. "000c" is the hex length 12
      // of "host:devices", and 4 + 12 = 16.
      std::size_t n = asio::read(s, asio::buffer(buf), ec);
      request.assign(buf, n);
      asio::write(s, asio::buffer(c.reply), ec);
    });
    AdbOptions opts;
    opts.server = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto got = ListAndroidDevices(opts);
    server.join();
    EXPECT_EQ(request, "000chost:devices");
    // Falling back to adb is not an error either.
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(Serials(got.value), c.want) << c.reply;
  }
}

TEST(ClassifyNoDevices, EachDiagnosis) {
  // The fields are positional: mux reachable, mux error, service state, service query, driver
  // present and driver path. The Summary check at the end confirms this order for driverMissing.
  const BackendState reachable{true, "", "active", "ActiveState=active", true, "/usr/sbin/usbmuxd"};
  const BackendState driverMissing{true, "", "inactive", "", false, "/usr/sbin/usbmuxd"};
  const BackendState unprobed{false, "dial usbmuxd: connection refused", "", "", false, ""};
  auto diag = [](base::Error list, bool hasList, base::Error adb) {
    EnumerateDiag d;
    d.ListErr = list;
    d.Mux.HasDeviceList = hasList;
    // The reply keys are filled in only when no device list came back; they appear in the
    // usbmuxd_unexpected detail.
    if (!hasList) d.Mux.ReplyKeys = {"MessageType", "Number"};
    d.AdbErr = adb;
    return d;
  };
  const auto refused = base::Error::New("dial usbmuxd: no such file or directory");
  const auto noAdb = base::Error::New("start adb: no such file or directory");
  struct Case {
    const char* name;
    EnumerateDiag diag;
    BackendState backend;
    std::string code, detail;
  } cases[] = {
      {"unreachable", diag(refused, false, {}), reachable, "usbmuxd_unreachable",
       "usbmuxd unreachable (iOS-over-USB needs Apple Mobile Device Service): dial usbmuxd: no such file or directory; adb ok"},
      {"driver missing, empty list", diag({}, true, {}), driverMissing, "apple_driver_missing",
       "Apple Mobile Device Service is inactive but its USB driver is missing (/usr/sbin/usbmuxd); an iPhone cannot "
       "enumerate. Reinstall Ovelis, or install iTunes / the Apple Devices app; adb ok"},
      {"no devices", diag({}, true, noAdb), reachable, "no_devices",
       "no USB devices detected (usbmuxd=reachable, AppleMobileDeviceService=active, usbaapl64.sys=present; adb "
       "unavailable: start adb: no such file or directory) — is the cable plugged in and data-capable, and the phone "
       "unlocked and trusted?"},
      {"no devices, nothing probed", diag({}, true, {}), unprobed, "no_devices",
       "no USB devices detected (usbmuxd=UNREACHABLE (dial usbmuxd: connection refused); adb ok) — is the cable plugged "
       "in and data-capable, and the phone unlocked and trusted?"},
      {"unexpected reply", diag({}, false, noAdb), reachable, "usbmuxd_unexpected",
       "usbmuxd answered but not with a device list (no DeviceList key; reply keys=[MessageType Number]); something other "
       "than Apple Mobile Device Service may hold the usbmux endpoint; adb unavailable: start adb: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classifyNoDevices(c.diag, c.backend);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Detail, c.detail);
    // Text joins code and detail with ": ".
    EXPECT_EQ(got.Text(), c.code + ": " + c.detail);
  }
  EXPECT_EQ(Summary(driverMissing), "usbmuxd=reachable, AppleMobileDeviceService=inactive, usbaapl64.sys=MISSING at /usr/sbin/usbmuxd");
}

TEST(UserAdvice, KnownCodesAndTheRest) {
  EXPECT_EQ(UserAdvice("no_devices"),
            "电脑没有检测到已连接的手机。请换一根支持传输数据的线（充电线不行），换一个 USB 口，并在手机解锁后点「信任此电脑」。");
  EXPECT_EQ(UserAdvice("connect_failed"), "已找到手机，但建立连接失败。请保持手机解锁并让本页面停留在前台，然后重试。");
  EXPECT_EQ(UserAdvice("usbmuxd_unexpected"), "电脑上的 Apple 移动设备服务回应异常，可能被其他程序占用。重启电脑后重试。");
  EXPECT_EQ(UserAdvice("usbmuxd_unreachable"),
            "电脑上的 Apple 移动设备服务没有运行。请重新安装 Ovelis，或安装 iTunes /「Apple 设备」后重试。");
  EXPECT_EQ(UserAdvice("apple_driver_missing"),
            "电脑上缺少 Apple 移动设备 USB 驱动，iPhone 无法被识别。请重新安装 Ovelis，或安装 iTunes /「Apple 设备」后重试。");
  // Codes are matched exactly, so an empty, unknown or upper-case code gets the general advice.
  for (const char* code : {"", "weird", "NO_DEVICES"}) {
    EXPECT_EQ(UserAdvice(code), "USB 连接失败，请检查数据线与电脑端后台服务后重试。") << code;
  }
}

// ProbeBackend on an I/O context with its blocking part on a pool; also where it resumed.
BackendState Probe(const ProbeOptions& opts, bool* resumedOnIO = nullptr) {
  // The probe coroutine runs on `io`, and its blocking work goes to a one-thread pool. The thread
  // calling Probe runs io.run(), so its id is compared with the thread the coroutine resumes on
  // after the co_await.
  asio::io_context io;
  asio::thread_pool pool(1);
  auto ioThread = std::this_thread::get_id();
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<BackendState> {
        auto st = co_await ProbeBackend(pool.get_executor(), opts);
        if (resumedOnIO) *resumedOnIO = std::this_thread::get_id() == ioThread;
        co_return st;
      },
      asio::use_future);
  // run() returns once the coroutine has finished and left no work behind. The pool is then joined
  // before the result is read.
  io.run();
  pool.join();
  // get() rethrows anything the coroutine threw.
  return f.get();
}

TEST(ProbeBackend, ServiceStatesAndTheProgram) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("none").c_str(), 0700), 0);
  Script(dir, "bin/usbmuxd", "exit 0");
  const std::string longLine(2500, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string state;
    std::string query;  // regular expression
  } cases[] = {
      {"running", R"(printf 'LoadState=loaded\r\nActiveState=active\r\nSubState=running\r\n')", "active",
       "LoadState=loaded\nActiveState=active\nSubState=running"},
      {"stopped (systemctl exits 3)", "printf 'LoadState=loaded\\nActiveState=inactive\\nSubState=dead\\n'; exit 3",
       "inactive", "LoadState=loaded\nActiveState=inactive\nSubState=dead"},
      {"no such unit", "printf 'LoadState=not-found\\nActiveState=inactive\\nSubState=dead\\n'", "missing",
       "LoadState=not-found\nActiveState=inactive\nSubState=dead"},
      {"no systemd", "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2; exit 1",
       "missing", "System has not been booted .*"},
      {"failed silently", "exit 1", "unknown \\(.*/systemctl: exit status 1\\)", ""},
      {"hangs", "exec sleep 300", "unknown \\(.*/systemctl: timed out after 500ms\\)", ""},
      {"says nothing useful", "echo hello", "unknown", "hello"},
      {"very long", "printf '  " + longLine + "  \\n'", "unknown", std::string(2000, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions opts;
    // The socket does not exist, so every case also checks the unreachable result and its error
    // text.
    opts.mux.address = "UNIX:" + dir.Join("no-such-socket");
    opts.systemctl = Script(dir, "systemctl", c.body);
    opts.serviceLimit = 500ms;
    // The driver directories are searched in order: "none" is empty and "bin" holds an executable
    // usbmuxd, so the second one is found.
    opts.driverDirs = {dir.Join("none"), dir.Join("bin")};
    auto st = Probe(opts);
    EXPECT_TRUE(testutil::FullMatch(st.ServiceState, c.state)) << st.ServiceState;
    EXPECT_TRUE(testutil::FullMatch(st.ServiceQuery, c.query)) << nlohmann::json(st.ServiceQuery).dump();
    EXPECT_EQ(testutil::ReadFile(dir.Join("systemctl.argv")), "show\nusbmuxd.service\n--property=LoadState,ActiveState,SubState\n");
    EXPECT_TRUE(st.DriverPresent);
    EXPECT_EQ(st.DriverPath, dir.Join("bin/usbmuxd"));
    EXPECT_FALSE(st.MuxReachable);
    EXPECT_EQ(st.MuxError, "dial usbmuxd: no such file or directory");
  }
}

TEST(ProbeBackend, ReachableServiceAndMissingProgram) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("b").c_str(), 0700), 0);
  // Present but not a program, so not counted.
  testutil::WriteFile(dir.Join("b/usbmuxd"), "");
  // An empty script is enough for the fake service to be reachable.
  testutil::WriteFile(dir.Join("script.json"), "[]");
  testutil::Process mux({"/usr/bin/python3", testutil::TestsDir() + "/usb/fake_usbmuxd.py", "--script",
                         dir.Join("script.json"), "--log", dir.Join("log"), "--socket", dir.Join("usbmuxd.sock")},
                        {}, dir.Path());
  // The probe must not start until the fake service has created its socket, or the dial would
  // fail.
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Exists(dir.Join("usbmuxd.sock")); })) << mux.Stderr();
  ProbeOptions opts;
  opts.mux.address = "UNIX:" + dir.Join("usbmuxd.sock");
  opts.systemctl = Script(dir, "systemctl", "printf 'LoadState=loaded\\nActiveState=active\\n'");
  opts.driverDirs = {dir.Join("a"), dir.Join("b")};
  bool resumedOnIO = false;
  auto st = Probe(opts, &resumedOnIO);
  EXPECT_TRUE(st.MuxReachable);
  EXPECT_EQ(st.MuxError, "");
  EXPECT_EQ(st.ServiceState, "active");
  EXPECT_FALSE(st.DriverPresent);
  EXPECT_EQ(st.DriverPath, dir.Join("b/usbmuxd"));
  // After the blocking work on the pool, the coroutine resumed on the I/O thread.
  EXPECT_TRUE(resumedOnIO);
  EXPECT_EQ(Summary(st), "usbmuxd=reachable, AppleMobileDeviceService=active, usbaapl64.sys=MISSING at " + dir.Join("b/usbmuxd"));
}

}  // namespace
}  // namespace bridgetest
}  // namespace ovelis::usb
