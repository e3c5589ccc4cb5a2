// The direct link (QUIC) against the LAN WebSocket, in one process on loopback: two LAN servers
// with a design state each, one viewer dialled over the link and one over TCP. Every iteration
// makes the same change on both sides in turn, so the ratio of the two delivery times holds on a
// noisy machine. Also the link's set-up: from the first datagram to the handshake and to the first
// frame.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include <boost/asio/use_future.hpp>

#include "base/runtime.h"
#include "p2p/server.h"
#include "sync/codec.h"
#include "sync/state.h"
#include "testutil/fake_stun.h"
#include "tools/design_gen.h"
#include "tools/quic_dial.h"
#include "tools/viewer_client.h"
#include "transport/lan_server.h"

using namespace ovelis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

sync::ImagePtr pngImage(const std::vector<std::uint8_t>& px, int w, int h) {
  auto png = sync::EncodePNG(sync::DecodedImage{w, h, px});
  auto d = std::make_shared<sync::ImageData>();
  d->ArtboardID = "a1";
  d->Width = w;
  d->Height = h;
  d->Format = "png";
  d->Bytes = std::move(png.value);
  d->CapturedAt = std::chrono::system_clock::now();
  return d;
}


// A design state and its LAN server.
struct Side {
  Side(base::Runtime& rt, int w, int h, const sync::ImagePtr& first) {
    transport::LANServerOptions o;
    o.listenAddress = "127.0.0.1";
    lan = std::make_unique<transport::LANServer>(state, 0, logging::Logger(), rt.Exec(), o);
    serving = std::async(std::launch::async, [this] { return lan->Start(stop); });
    while (lan->Port() == 0) std::this_thread::sleep_for(1ms);
    state.RegisterTool("photoshop");
    sync::Artboard a;
    a.ID = "a1";
    a.Name = "One";
    a.Width = w;
    a.Height = h;
    state.SetArtboards("photoshop", {a}, "");
    state.UpdateImage("photoshop", first);
  }
  ~Side() {
    stop.Fire();
    serving.wait();
  }
  // Milliseconds from handing the state an image to the viewer receiving the frame it makes.
  double Deliver(tools::ViewerClient& v, const sync::ImagePtr& img) {
    std::size_t n = v.Frames().size() + 1;
    auto t0 = Clock::now();
    state.UpdateImage("photoshop", img);
    auto frames = v.WaitFrames(n, 60s);
    if (frames.size() < n) return -1;
    return std::chrono::duration<double, std::milli>(frames[n - 1].receivedAt - t0).count();
  }

  sync::State state;
  base::Stop stop;
  std::unique_ptr<transport::LANServer> lan;
  std::future<base::Error> serving;
};

// The link server in front of a side's LAN server.
struct Link {
  Link(base::Runtime& rt, Side& side) : stun(1, testutil::EchoMapped()) {
    p2p::ServerOptions o;
    o.maxLinks = 64;  // set-up runs request after request
    server = std::make_unique<p2p::Server>(rt.Exec(), logging::Logger(), o);
    server->STUNHost = "127.0.0.1";
    server->STUNPort = stun.Ports()[0];
    server->ListenUDP = testutil::LoopbackUDP;
    server->Serve = [&side](std::shared_ptr<base::StreamListener> l) { return side.lan->ServeExtra(std::move(l)); };
    io = rt.Exec().io;
    linkStop = side.stop;
  }
  tools::QUICDialConfig Request(const std::string& nonce) {
    p2p::Request req{"bench", "bench", {"127.0.0.1:9"}, nonce};
    auto a = asio::co_spawn(io, server->Accept(linkStop, std::move(req)), asio::use_future).get();
    tools::QUICDialConfig c;
    if (!a.Ok()) return c;
    c.server = a.value.Candidates.at(0);
    c.sni = nonce;
    c.fingerprint = a.value.Fingerprint;
    c.localAddress = "127.0.0.1";
    return c;
  }
  testutil::FakeStun stun;
  std::unique_ptr<p2p::Server> server;
  asio::any_io_executor io;
  base::Stop linkStop;
};

// Both sides with a viewer each, over the link and over TCP.
struct Pair {
  Pair(int w, int h, const sync::ImagePtr& first)
      : quicSide(rt, w, h, first), lanSide(rt, w, h, first), link(rt, quicSide) {
    auto cfg = link.Request("bench-nonce");
    if (auto err = dialer.Dial(cfg)) {
      error = err.Text();
      return;
    }
    auto stream = dialer.OpenStream();
    tools::ViewerConfig vc;
    if (!stream.Ok() || quicViewer.ConnectStream(vc, std::move(stream.value))) error = "quic viewer";
    vc.port = lanSide.lan->Port();
    if (lanViewer.Connect(vc)) error = "lan viewer";
    quicViewer.WaitFrames(1, 60s);
    lanViewer.WaitFrames(1, 60s);
  }
  ~Pair() {
    quicViewer.Close();
    lanViewer.Close();
    dialer.Close();
  }
  base::Runtime rt;
  Side quicSide;
  Side lanSide;
  Link link;
  tools::QUICDialer dialer;
  tools::ViewerClient quicViewer;
  tools::ViewerClient lanViewer;
  std::string error;
};

void report(benchmark::State& state, double quic, double lan, int n) {
  state.counters["quic_ms"] = quic / n;
  state.counters["lan_ms"] = lan / n;
  state.counters["quic_vs_lan"] = quic / lan;
}

// A one-tile edit of a 1920x1080 design, back and forth.
void BM_OneTileEdit1080p(benchmark::State& state) {
  const int w = 1920, h = 1080;
  auto px = tools::GenerateDesign(w, h, 7);
  auto edited = px;
  for (int y = 500; y < 540; ++y)
    for (int x = 900; x < 940; ++x) edited[(static_cast<std::size_t>(y) * w + x) * 4] ^= 0x5a;
  auto a = pngImage(px, w, h), b = pngImage(edited, w, h);
  Pair p(w, h, a);
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  double quic = 0, lan = 0;
  int n = 0;
  for (auto _ : state) {
    const auto& img = n % 2 ? a : b;
    quic += p.quicSide.Deliver(p.quicViewer, img);
    lan += p.lanSide.Deliver(p.lanViewer, img);
    ++n;
  }
  report(state, quic, lan, n);
}
BENCHMARK(BM_OneTileEdit1080p)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// Whole 3840x2160 keyframes: a picture and its inverse change every tile. Case 0 is a design
// (flat areas, small frames), case 1 noise (the largest frames there are).
void BM_Keyframe4K(benchmark::State& state) {
  const int w = 3840, h = 2160;
  auto px = tools::GenerateDesign(w, h, 7);
  if (state.range(0) == 1) {
    std::uint32_t x = 2463534242u;
    for (auto& v : px) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x);
    }
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  auto inverse = px;
  for (std::size_t i = 0; i < inverse.size(); i += 4) {
    for (int c = 0; c < 3; ++c) inverse[i + c] = static_cast<std::uint8_t>(255 - inverse[i + c]);
  }
  auto a = pngImage(px, w, h), b = pngImage(inverse, w, h);
  Pair p(w, h, a);
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  double quic = 0, lan = 0;
  int n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& img = n % 2 ? a : b;
    quic += p.quicSide.Deliver(p.quicViewer, img);
    lan += p.lanSide.Deliver(p.lanViewer, img);
    bytes = p.quicViewer.Frames().back().bytes;
    ++n;
  }
  report(state, quic, lan, n);
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Keyframe4K)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// A phone's set-up: request, first datagram to handshake, then a stream and the first 1080p frame.
void BM_LinkSetUp(benchmark::State& state) {
  const int w = 1920, h = 1080;
  base::Runtime rt;
  Side side(rt, w, h, pngImage(tools::GenerateDesign(w, h, 7), w, h));
  Link link(rt, side);
  double handshake = 0, firstFrame = 0;
  int n = 0;
  for (auto _ : state) {
    auto cfg = link.Request("set-up-" + std::to_string(n));
    tools::QUICDialer dialer;
    tools::ViewerClient viewer;
    auto t0 = Clock::now();
    if (auto err = dialer.Dial(cfg)) return state.SkipWithError(err.Text().c_str());
    auto t1 = Clock::now();
    auto stream = dialer.OpenStream();
    if (!stream.Ok() || viewer.ConnectStream(tools::ViewerConfig{}, std::move(stream.value)) ||
        viewer.WaitFrames(1, 60s).empty()) {
      return state.SkipWithError("no first frame");
    }
    auto t2 = viewer.Frames()[0].receivedAt;
    handshake += std::chrono::duration<double, std::milli>(t1 - t0).count();
    firstFrame += std::chrono::duration<double, std::milli>(t2 - t0).count();
    ++n;
    viewer.Close();
    dialer.Close();
  }
  state.counters["handshake_ms"] = handshake / n;
  state.counters["first_frame_ms"] = firstFrame / n;
}
BENCHMARK(BM_LinkSetUp)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
