// Large messages from devices share one memory budget: a device whose turn has not come is not
// read from, a device that goes away while waiting or trickles its message does not keep
// anything, and every upload that fits still arrives.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "transport/lan_server.h"
#include "viewer.h"

namespace ovelis::transport {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;
using testing::Viewer;

constexpr std::uint64_t kMiB = 1 << 20;

// A server whose budget takes one 2 MiB upload at a time, and a design tool that holds every
// upload handed to it until the test opens the gate.
struct budgetScene {
  explicit budgetScene(LANServerOptions opts = options()) : f(opts, false) {
    f.server->OnImageUpload = [this](const ImageUpload& u) {
      std::unique_lock l(mu);
      handed.push_back(u.UploadID);
      cv.wait(l, [&] { return open; });
      return true;
    };
    f.Start();
  }
  ~budgetScene() { Open(); }
  static LANServerOptions options() {
    LANServerOptions o;
    o.incomingBudget = 3 * kMiB;
    return o;
  }
  std::unique_ptr<Viewer> Device(const std::string& id) {
    auto v = std::make_unique<Viewer>(f.Port());
    EXPECT_TRUE(v->NextOfType("session_init"));
    v->Ack(id);
    EXPECT_TRUE(v->Sync());  // past the handshake: large messages are allowed now
    return v;
  }
  // 2 MiB of Base64 text (1.5 MiB of image bytes).
  static void Upload(Viewer& v, const std::string& id) {
    v.SendJSON({{"type", "image_upload"},
                {"payload",
                 {{"uploadId", id}, {"fileName", id + ".png"}, {"mimeType", "image/png"}, {"data", std::string(2 * kMiB, 'Q')}}}});
  }
  std::vector<std::string> Handed() {
    std::lock_guard l(mu);
    return handed;
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  const base::ByteBudget& Budget() { return f.server->IncomingBudget(); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handed;  // guarded by mu
  bool open = false;                // guarded by mu
  ServerFixture f;
};

TEST(IncomingBudget, SecondLargeUploadIsReadOnlyOnceTheFirstIsHandedOn) {
  budgetScene sc;
  auto a = sc.Device("a");
  auto b = sc.Device("b");
  budgetScene::Upload(*a, "up-a");
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Handed().size() == 1; }));
  // The first holds the whole budget (twice its size is more than there is) while it is with the
  // design tool.
  EXPECT_EQ(sc.Budget().Held(), 3 * kMiB);

  budgetScene::Upload(*b, "up-b");
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Budget().Waiting() == 1; }));
  EXPECT_EQ(sc.Handed(), std::vector<std::string>{"up-a"});
  // The waiting device is not read from, but its session still serves it.
  ASSERT_TRUE(a->Sync());

  sc.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Handed().size() == 2; }));
  EXPECT_EQ(sc.Handed(), (std::vector<std::string>{"up-a", "up-b"}));
  sc.f.server->CompleteUpload("up-a", true, "placed");
  sc.f.server->CompleteUpload("up-b", true, "placed");
  for (auto* v : {a.get(), b.get()}) {
    auto ack = v->NextOfType("image_upload_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Json()["payload"]["status"], "ok");
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return sc.Budget().Held() == 0; }));
  EXPECT_EQ(sc.Budget().Waiting(), 0u);
}

// A device at the byte level, for what a client library does not do: stop in the middle of a
// message, or vanish without a word.
class rawDevice {
 public:
  explicit rawDevice(int port) : s_(io_) {
    s_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    boost::asio::write(s_, boost::asio::buffer(req));
    // Frames sent before the upgrade's answer would be read as part of the request.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(s_, boost::asio::buffer(&c, 1))) head += c;
    std::string ack = R"({"type":"session_ack","payload":{"deviceName":"Raw","deviceId":"raw"}})";
    std::string f{static_cast<char>(0x81), static_cast<char>(0x80 | ack.size())};
    f.append(4, '\0');  // a zero mask leaves the payload as it is
    f += ack;
    boost::asio::write(s_, boost::asio::buffer(f));
  }

  // Writes a text frame's header for `total` payload bytes and only the first `sent` of them.
  void StartMessage(std::uint64_t total, std::size_t sent) {
    std::string f{static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((total >> (8 * i)) & 0xff));
    f.append(4, '\0');
    f.append(sent, ' ');
    boost::asio::write(s_, boost::asio::buffer(f));
  }

  // Reads what the service sends until it drops the connection; false when it has not within 20 s.
  bool WaitDropped() {
    boost::system::error_code ec;
    std::vector<char> buf(64 * 1024);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!ec && std::chrono::steady_clock::now() < end) {
      if (testing::Readable(s_)) s_.read_some(boost::asio::buffer(buf), ec);
    }
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void Vanish() { s_.close(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_;
};

TEST(IncomingBudget, DeviceGoneWhileWaitingDoesNotHoldUpShutdown) {
  budgetScene sc;
  auto a = sc.Device("a");
  budgetScene::Upload(*a, "up-a");
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Handed().size() == 1; }));
  rawDevice b(sc.f.Port());
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.f.server->currentDevices().size() == 2; }));
  // Little enough beyond the unbudgeted part that the sockets' buffers take it all.
  b.StartMessage(2 * kMiB, 100 * 1024);
  ASSERT_TRUE(testutil::WaitUntil([&] { return sc.Budget().Waiting() == 1; }));
  b.Vanish();  // nobody reads its socket to notice

  // Shutting down while the design tool still holds the first upload, and with it the whole
  // budget: the waiting session ends anyway, and so does the other one.
  auto stopped = std::async(std::launch::async, [&] { return sc.f.Stop(); });
  EXPECT_TRUE(testutil::WaitUntil([&] { return sc.f.CountLogs("mobile disconnected") == 2; }))
      << sc.f.CountLogs("mobile disconnected") << " sessions ended";
  EXPECT_EQ(sc.Budget().Waiting(), 0u);
  EXPECT_EQ(sc.Budget().Held(), 3 * kMiB);
  EXPECT_EQ(sc.Handed(), std::vector<std::string>{"up-a"});
  sc.Open();
  EXPECT_TRUE(stopped.get().Is(base::ErrCanceled));
  EXPECT_TRUE(testutil::WaitUntil([&] { return sc.Budget().Held() == 0; }));
}

TEST(IncomingBudget, LargeMessageTrickledPastItsTimeLimitIsDroppedAndGivesBack) {
  LANServerOptions opts = budgetScene::options();
  opts.largeMessageTime = 300ms;
  ServerFixture f(opts);
  rawDevice slow(f.Port());
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.server->currentDevices().size() == 1; }));
  // More than the unbudgeted part of a 1 MiB message, then nothing.
  slow.StartMessage(kMiB, 100 * 1024);
  EXPECT_TRUE(slow.WaitDropped());
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.CountLogs("device too slow with a large message; dropped") == 1; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.server->IncomingBudget().Held() == 0; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.server->currentDevices().empty(); }));
}

}  // namespace
}  // namespace ovelis::transport
