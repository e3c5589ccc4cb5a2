// ovelis-viewer -listen, the built program, dialled the way the service dials a phone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "sync/codec.h"
#include "sync/delta.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/ws_client.h"

namespace ovelis::tools {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What the service sends first on a connection to a device, one figma artboard in the design.
const char* kSessionInit =
    R"({"payload":{"activeArtboard":"a1","artboards":[{"id":"a1","name":"Home","width":300,"height":200}],)"
    R"("protocolVersion":4,"tool":"figma","toolVersion":"","tools":["figma"]},"type":"session_init"})";

// The service's end of a dial: the tools' client keeping what the viewer sends.
class Service {
 public:
  Service() {
    ws_.OnMessage = [this](const WSClient::Message& m) {
      {
        std::lock_guard l(mu_);
        in_.push_back(json::parse(m.data, nullptr, false));
      }
      cv_.notify_all();
    };
    ws_.OnClose = [this](const WSClient::CloseInfo& c) {
      {
        std::lock_guard l(mu_);
        closeCode_ = c.code;
        closed_ = true;
      }
      cv_.notify_all();
    };
  }
  base::Error Dial(int port, const std::string& path) { return ws_.Connect("127.0.0.1", port, path, "", 20s); }
  int Status() const { return ws_.UpgradeStatus(); }
  void Send(std::string data, bool binary = false) { ws_.Send(std::move(data), binary); }
  void Close() { ws_.Close(1000); }
  std::optional<json> Next() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return !in_.empty() || closed_; });
    if (in_.empty()) return std::nullopt;
    json j = std::move(in_.front());
    in_.pop_front();
    return j;
  }
  // Dials the viewer as the service does and answers its handshake: the session_ack it sent.
  std::optional<json> Handshake(int port) {
    if (auto err = Dial(port, "/ws")) {
      ADD_FAILURE() << err.Text();
      return std::nullopt;
    }
    Send(kSessionInit);
    auto ack = Next();
    EXPECT_TRUE(ack && ack->value("type", "") == "session_ack") << (ack ? ack->dump() : "nothing");
    return ack;
  }
  std::optional<int> CloseCode() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 20s, [&] { return closed_; })) return std::nullopt;
    return closeCode_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> in_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int closeCode_ = 0;    // guarded by mu_
  // Last, so its I/O thread has stopped before the members it calls back into go away.
  WSClient ws_;
};

// The viewer started with `args`, with its output in a fresh folder.
struct Viewer {
  explicit Viewer(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::BinDir() + "/ovelis-viewer");
    proc = std::make_unique<testutil::Process>(args, std::map<std::string, std::string>{}, dir.Path());
  }
  // The port of the "listening on" line, which must be the first line out; 0 when none came.
  int Port() {
    testutil::WaitUntil([&] { return proc->Stdout().find('\n') != std::string::npos; });
    std::smatch m;
    std::string out = proc->Stdout();
    if (!std::regex_search(out, m, std::regex("^listening on 127\\.0\\.0\\.1:([0-9]+)\n"))) {
      ADD_FAILURE() << "stdout: " << out << "\nstderr: " << proc->Stderr();
      return 0;
    }
    return std::stoi(m[1]);
  }

  testutil::TempDir dir;
  std::unique_ptr<testutil::Process> proc;
};

// 300×200 with every alpha from opaque to clear, so a canvas that lost or premultiplied a channel
// differs.
sync::DecodedImage Picture() {
  sync::DecodedImage img{300, 200, {}};
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      img.Pix.push_back(static_cast<std::uint8_t>(x));
      img.Pix.push_back(static_cast<std::uint8_t>(y));
      img.Pix.push_back(static_cast<std::uint8_t>(x * 7 + y * 3));
      img.Pix.push_back(static_cast<std::uint8_t>(255 - (x + y) % 256));
    }
  }
  return img;
}

std::string Keyframe(const std::string& artboard, const sync::DecodedImage& pic) {
  auto img = std::make_shared<sync::ImageData>();
  img->ArtboardID = artboard;
  img->Width = pic.Width;
  img->Height = pic.Height;
  img->Format = "png";
  img->HasAlpha = true;
  auto png = sync::EncodePNG(pic);
  EXPECT_TRUE(png.Ok());
  img->Bytes = std::move(png.value);
  auto f = sync::EncodeKeyframe(img);
  EXPECT_TRUE(f.Ok());
  return std::string(f.value.begin(), f.value.end());
}

// The whole exchange as the service runs it after dialling a phone: the viewer answers
// session_init, applies the keyframe, acknowledges it and its canvas is the picture sent.
TEST(ViewerListenTest, ServiceDialsInAndTheKeyframeLandsOnTheCanvas) {
  testutil::TempDir out;
  std::string png = out.Join("canvas.png");
  Viewer v({"-listen", "127.0.0.1:0", "-frames", "1", "-timeout-s", "60", "-png", png});
  int port = v.Port();
  ASSERT_NE(port, 0);

  Service svc;
  auto ack = svc.Handshake(port);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["payload"].value("deviceId", ""), "headless-1") << ack->dump();
  EXPECT_EQ((*ack)["payload"].value("alpha", false), true) << ack->dump();

  auto pic = Picture();
  svc.Send(Keyframe("a1", pic), true);
  auto frameAck = svc.Next();
  ASSERT_TRUE(frameAck);
  EXPECT_EQ(frameAck->value("type", ""), "frame_ack") << frameAck->dump();

  // After its one frame the viewer says goodbye and exits.
  EXPECT_EQ(svc.CloseCode(), 1000);
  EXPECT_EQ(v.proc->Wait(), 0) << v.proc->Stderr();
  auto lines = v.proc->Stdout();
  EXPECT_NE(lines.find("control " + json::parse(kSessionInit).dump() + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("frame 1 keyframe artboard=a1 "), std::string::npos) << lines;
  auto file = testutil::ReadFile(png);
  auto canvas = sync::DecodePNG(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(canvas.Ok()) << canvas.err.Text();
  EXPECT_EQ(canvas.value.Width, pic.Width);
  EXPECT_EQ(canvas.value.Height, pic.Height);
  EXPECT_TRUE(canvas.value.Pix == pic.Pix);
}

// A dial to another path is answered 404 and the viewer goes on waiting for the service's.
TEST(ViewerListenTest, ADialToAnotherPathIsRefusedAndTheWaitGoesOn) {
  Viewer v({"-listen", "127.0.0.1:0", "-timeout-s", "60"});
  int port = v.Port();
  ASSERT_NE(port, 0);
  for (const std::string path : {"/", "/wss", "/ws/x"}) {
    Service stray;
    EXPECT_TRUE(stray.Dial(port, path)) << path;
    EXPECT_EQ(stray.Status(), 404) << path;
  }
  Service svc;
  ASSERT_TRUE(svc.Handshake(port));
  svc.Close();
  EXPECT_EQ(v.proc->Wait(), 0) << v.proc->Stderr();
  EXPECT_NE(v.proc->Stderr().find("refused a dial to /ws/x (not /ws): 404"), std::string::npos) << v.proc->Stderr();
}

TEST(ViewerListenTest, CommandLinesItRefuses) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"-listen", "abc"}, 2, "-listen: want [ADDR:]PORT"},
      {{"-listen", "127.0.0.1:"}, 2, "-listen: want [ADDR:]PORT"},
      {{"-listen", "127.0.0.1:65536"}, 2, "-listen: want [ADDR:]PORT"},
      {{"-listen", "localhost:0"}, 2, "-listen: want [ADDR:]PORT"},
      {{"-listen", "::1:0"}, 2, "-listen: want [ADDR:]PORT"},
      {{"-listen", "0", "-port", "9527"}, 2, "-listen cannot go with -host, -port or -tool"},
      {{"-host", "127.0.0.1", "-listen", "0"}, 2, "-listen cannot go with -host, -port or -tool"},
      {{"-listen", busy}, 1, "listen on " + busy + ": "},
      {{"-listen", "127.0.0.1:0", "-timeout-s", "1"}, 1, "accept: no peer dialled in within 1000 ms"},
  };
  for (const auto& c : cases) {
    Viewer v(c.args);
    std::string line = c.args[0] + " " + c.args[1];
    EXPECT_EQ(v.proc->Wait(), c.code) << line;
    EXPECT_NE(v.proc->Stderr().find(c.err), std::string::npos) << line << ": " << v.proc->Stderr();
  }
}

}  // namespace
}  // namespace ovelis::tools
