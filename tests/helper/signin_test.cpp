// Sign-in through the browser page, end to end in one service run: a plug-in asks for the page,
// the fake xdg-open records the address, headless Chromium signs in against the fake account API,
// every plug-in hears auth_changed; the token lands protected, never in auth.json or the logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "helper/run.h"
#include "running_service.h"
#include "testutil/fake_vendor.h"
#include "testutil/process.h"
#include "testutil/testutil.h"

namespace ovelis::helper {
namespace {

using namespace std::chrono_literals;

TEST(SignInPageTest, BrowserSignInReachesThePluginsAndKeepsTheTokenSafe) {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/python3"}) {
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "no " << p;
  }
  testutil::TempDir tmp;
  testutil::FakeVendor api(true);
  // xdg-open on PATH is a script that writes down the address it was asked to open.
  std::filesystem::create_directories(tmp.Join("bin"));
  testutil::WriteFile(tmp.Join("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" + tmp.Join("url.tmp") +
                                                    "\"\nmv \"" + tmp.Join("url.tmp") + "\" \"" + tmp.Join("url") +
                                                    "\"\n");
  ::chmod(tmp.Join("bin/xdg-open").c_str(), 0700);
  const char* path = std::getenv("PATH");
  testutil::EnvGuard pathEnv("PATH", tmp.Join("bin") + ":" + (path ? path : "/usr/bin:/bin"));
  testutil::EnvGuard appdata("APPDATA", tmp.Path());
  testutil::EnvGuard keys("OVELIS_KEY_DIR", tmp.Join("keys"));
  testutil::EnvGuard noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);

  auto mem = std::make_shared<logging::MemoryWriter>();
  RunConfig c = RunningService::Config(logging::Logger(mem, logging::Level::kDebug));
  c.accountAPIURL = api.BaseURL();
  c.accountCAFile = api.CAFile();
  RunningService service(std::move(c));

  const std::string data = tmp.Join("Ovelis");
  ASSERT_TRUE(service.WaitRunning());
  ASSERT_TRUE(testutil::WaitUntil([&] { return !testutil::ReadFile(data + "/helper.port").empty(); }));
  std::string port = testutil::ReadFile(data + "/helper.port");
  std::string token = testutil::ReadFile(data + "/helper.token");
  const std::string password = "Pass word&1";
  testutil::Process plugin({"/usr/bin/python3", testutil::TestsDir() + "/helper/signin_e2e.py",
                            "/usr/bin/chromium", port, token, tmp.Join("url"), tmp.Join("profile"), "ok@example.com",
                            password},
                           {}, tmp.Path());
  const std::string apiToken = "tok-" + password;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return plugin.Stdout().find("AUTH ") != std::string::npos || plugin.Wait(1ms).has_value(); }, 150s))
      << plugin.Stdout() << plugin.Stderr();
  std::string authFile = testutil::ReadFile(data + "/auth.json");
  EXPECT_NE(authFile.find("\"token\": \"ovelis-aesgcm:v1:"), std::string::npos) << authFile;
  EXPECT_EQ(authFile.find(apiToken), std::string::npos);
  EXPECT_EQ(testutil::Mode(tmp.Join("keys/token.key")), 0600);
  testutil::WriteFile(tmp.Join("url.logout"), "");
  auto rc = plugin.Wait(150s);
  std::string out = plugin.Stdout();
  ASSERT_EQ(rc, 0) << out << plugin.Stderr();
  EXPECT_NE(out.find("URL http://127.0.0.1:" + port + "/login?nonce="), std::string::npos) << out;
  EXPECT_NE(out.find("PAGE ✓ Signed in You can close this tab and return to your design tool."), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(AUTH {"isLoggedIn": true, "user": {"id": "10086", "email": "ok@example.com", )"
                     R"("displayName": "Ok User"}})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(AUTH {"isLoggedIn": false})"), std::string::npos) << out;

  // The account API saw the password; nothing the service wrote did.
  std::string logs;
  for (const auto& l : mem->Lines()) logs += l;
  EXPECT_NE(logs.find("\"msg\":\"signed in\""), std::string::npos);
  EXPECT_NE(logs.find("\"msg\":\"signed out\""), std::string::npos);
  EXPECT_EQ(logs.find(password), std::string::npos);
  EXPECT_EQ(logs.find(apiToken), std::string::npos);
  auto requests = api.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back()["path"], "/client/logout");
  EXPECT_EQ(requests.back()["authorization"], "Bearer " + apiToken);
  // Signed out again: auth.json and the shared file are gone.
  struct stat st{};
  EXPECT_NE(::stat((data + "/auth.json").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp.Join("kestavo/user.json").c_str(), &st), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testutil::ReadFile(e.path()).find(apiToken), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace ovelis::helper
