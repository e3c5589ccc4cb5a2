// A LAN server on an ephemeral loopback port with a runtime of its own, and test images.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "logging/logger.h"
#include "sync/codec.h"
#include "sync/state.h"
#include "sync/state_fixtures.h"
#include "testutil/testutil.h"
#include "transport/lan_server.h"

namespace ovelis::transport::testing {

// RGBA pixels with a pattern that differs per tile, so JPEG and PNG tiles both have content.
inline sync::DecodedImage Pattern(int w, int h, int seed = 0) {
  sync::DecodedImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto* p = &img.Pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 3 + seed) & 255);
      p[1] = static_cast<std::uint8_t>((y * 5) & 255);
      p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) * 40) & 255);
      p[3] = 255;
    }
  }
  return img;
}

// Paints a filled square (a small edit inside one tile).
inline void Paint(sync::DecodedImage& img, int x0, int y0, int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (int y = y0; y < y0 + size && y < img.Height; ++y) {
    for (int x = x0; x < x0 + size && x < img.Width; ++x) {
      auto* p = &img.Pix[(static_cast<std::size_t>(y) * img.Width + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

using sync::testing::Board;
using sync::testing::PNGImage;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> ms{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point Now() const { return base + std::chrono::milliseconds(ms.load()); }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

class ServerFixture {
 public:
  // The server listens on loopback only; a test inside a network namespace of its own may ask
  // for every address.
  explicit ServerFixture(LANServerOptions opts = {}, bool start = true, bool everyAddress = false)
      : mem_(std::make_shared<logging::MemoryWriter>()) {
    if (!everyAddress) opts.listenAddress = "127.0.0.1";
    if (!opts.now) opts.now = [this] { return clock.Now(); };
    if (opts.uploadParent.empty()) opts.uploadParent = tmp.Join("uploads");
    server = std::make_unique<LANServer>(state, 0, logging::Logger(mem_, logging::Level::kDebug), rt_.Exec(),
                                         std::move(opts));
    if (start) Start();
  }
  void Start() {
    result_ = std::async(std::launch::async, [this] { return server->Start(stop); });
    EXPECT_TRUE(testutil::WaitUntil([&] { return server->Port() != 0; }));
  }
  base::Error Stop() {
    stop.Fire();
    if (!result_.valid()) return {};
    return result_.get();
  }
  ~ServerFixture() {
    Stop();
    server.reset();
  }
  boost::asio::io_context& IO() { return rt_.IO(); }
  base::Executors Exec() { return rt_.Exec(); }
  int Port() const { return server->Port(); }

  // Log records with this message (and, when given, this value of one attribute).
  int CountLogs(const std::string& msg, const std::string& key = "", const std::string& value = "") const {
    int n = 0;
    for (auto& r : mem_->Records()) {
      if (r.value("msg", "") != msg) continue;
      if (!key.empty() && (!r.contains(key) || r[key].dump() != nlohmann::ordered_json(value).dump())) continue;
      ++n;
    }
    return n;
  }

  testutil::TempDir tmp;
  FakeClock clock;
  sync::State state;
  base::Stop stop;
  std::unique_ptr<LANServer> server;

 private:
  std::shared_ptr<logging::MemoryWriter> mem_;
  base::Runtime rt_{{2, 2, 4}};
  std::future<base::Error> result_;
};

}  // namespace ovelis::transport::testing
