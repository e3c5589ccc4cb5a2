// One device sending many large images at once: every one reaches the design tool, and the
// service's memory stays bounded while they are in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "testutil/testutil.h"
#include "tools/plugin_client.h"
#include "tools/viewer_client.h"

namespace ovelis {
namespace {

using namespace std::chrono_literals;
using e2e::Service;

// The peak resident memory of a process so far (VmHWM), in KiB; 0 when it cannot be read.
long PeakRSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(Service, TenLargeUploadsAtOnceAllArriveAndMemoryStaysBounded) {
  constexpr int kUploads = 10;
  constexpr long kLimitKiB = 200'000'000 / 1024;  // 200 MB
  // An optimised service holds about 20 MB before any upload; under AddressSanitizer it starts
  // at some 230 MB of the sanitizer's own, so there what the uploads add is held to the rest.
  constexpr long kIdleKiB = 20'000'000 / 1024;
  // The test build runs the service under AddressSanitizer, whose quarantine holds on to freed
  // memory (256 MB by default) to catch late uses: it alone would be most of the figure. Without
  // it the figure is the service's own; the suite's other options stay.
  const char* asan = std::getenv("ASAN_OPTIONS");
  serviceEnv["ASAN_OPTIONS"] = std::string(asan && *asan ? asan : "detect_leaks=1:abort_on_error=0") +
                               ":quarantine_size_mb=0";
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const pid_t pid = helper->Pid();

  tools::PluginClient plugin;
  ASSERT_FALSE(plugin.Connect(pluginConfig()));

  // Ten phones behind one address (127.0.0.1), as one device's connections look.
  std::vector<std::unique_ptr<tools::ViewerClient>> phones;
  for (int i = 0; i < kUploads; ++i) {
    auto v = std::make_unique<tools::ViewerClient>();
    tools::ViewerConfig vc;
    vc.port = lanPort;
    vc.deviceID = "phone-" + std::to_string(i);
    ASSERT_FALSE(v->Connect(vc)) << i;
    phones.push_back(std::move(v));
  }

  const long idleKiB = PeakRSSKiB(pid);

  // 20 MiB of Base64 each (15 MiB of image), within the 32 MiB message limit; all sent at once.
  const std::string data(20 << 20, 'Q');
  for (int i = 0; i < kUploads; ++i) {
    std::string id = std::to_string(i);
    ASSERT_TRUE(phones[i]->SendText(R"({"type":"image_upload","payload":{"uploadId":"up-)" + id +
                                    R"(","fileName":"photo)" + id + R"(.jpg","mimeType":"image/jpeg","data":")" +
                                    data + R"("}})"));
  }

  // The design tool answers each image as it arrives: the ten are read by the service at the same
  // time either way, and an answer held until the last arrived could meet the service's 45 s limit
  // for the design tool on a loaded machine.
  long inFlightKiB = 0;
  std::set<std::string> opened;
  while (static_cast<int>(opened.size()) < kUploads) {
    auto open = plugin.WaitFor("open_image", 120s);
    ASSERT_TRUE(open.has_value()) << opened.size() << " of " << kUploads << " reached the plug-in\n"
                                  << helper->Stdout();
    std::string id = (*open)["payload"]["uploadId"].get<std::string>();
    std::string path = (*open)["payload"]["path"].get<std::string>();
    EXPECT_EQ(std::filesystem::file_size(path), 15u << 20) << path;
    opened.insert(id);
    inFlightKiB = std::max(inFlightKiB, PeakRSSKiB(pid));
    ASSERT_FALSE(plugin.Send("image_upload_result", {{"uploadId", id}, {"status", "ok"}, {"message", "placed"}}));
  }
  for (int i = 0; i < kUploads; ++i) {
    auto ack = phones[i]->WaitControl("image_upload_ack", 60s);
    ASSERT_TRUE(ack.has_value()) << i;
    EXPECT_EQ((*ack)["payload"]["uploadId"], "up-" + std::to_string(i));
    EXPECT_EQ((*ack)["payload"]["status"], "ok") << (*ack)["payload"]["message"];
  }
  const long peakKiB = PeakRSSKiB(pid);
  ASSERT_GT(idleKiB, 0);
  auto mb = [](long kib) { return kib * 1024 / 1'000'000; };
  std::cout << "helper peak RSS: " << mb(peakKiB) << " MB (" << mb(idleKiB) << " MB before the uploads, "
            << mb(inFlightKiB) << " MB once the last reached the plug-in)\n";
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peakKiB - idleKiB, kLimitKiB - kIdleKiB);
#else
  EXPECT_LT(peakKiB, kLimitKiB);
#endif
  EXPECT_EQ(helper->Stdout().find("\"msg\":\"image_upload rejected\""), std::string::npos);
}

}  // namespace
}  // namespace ovelis
