// ovelis-viewer: a phone without a screen. It connects to the LAN server, applies every keyframe
// and delta, acknowledges them, prints one line per frame and can write the canvas as a PNG.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "tools/flags.h"
#include "tools/viewer_client.h"

using namespace ovelis;

namespace {
std::atomic<bool> g_stop{false};
const char* kUsage =
    "usage: ovelis-viewer [options]\n"
    "  -host H          LAN server address (default 127.0.0.1)\n"
    "  -port N          mobile port (default 9527)\n"
    "  -tool T          pin the viewer to one design tool\n"
    "  -frames N        exit after N frames (default: run until interrupted)\n"
    "  -timeout-s N     give up after N seconds (default 0 = never)\n"
    "  -png FILE        write the current canvas to FILE after every frame\n"
    "  -no-alpha        report a screen that cannot show transparency\n";
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  auto flags = tools::Flags::Parse(argc, argv, {"h", "help", "no-alpha"});
  if (!flags.error.empty() || flags.Bool("h") || flags.Bool("help")) {
    std::fputs(kUsage, stderr);
    return flags.error.empty() ? 0 : 2;
  }
  tools::ViewerConfig cfg;
  cfg.host = flags.Get("host", "127.0.0.1");
  cfg.port = flags.Int("port", 9527);
  if (!flags.Get("tool").empty()) cfg.path = "/?tool=" + flags.Get("tool");
  cfg.alpha = !flags.Bool("no-alpha");
  int wantFrames = flags.Int("frames", 0);
  int timeout = flags.Int("timeout-s", 0);
  std::string png = flags.Get("png");

  tools::ViewerClient viewer;
  std::atomic<int> count{0};
  auto last = std::chrono::steady_clock::now();
  viewer.OnFrame = [&](const tools::FrameEvent& ev) {
    auto gap = std::chrono::duration_cast<std::chrono::microseconds>(ev.receivedAt - last).count();
    last = ev.receivedAt;
    std::printf("frame %d %s artboard=%s bytes=%zu gap_ms=%.1f apply_ms=%.2f%s\n", count.load() + 1, ev.kind.c_str(),
                ev.artboard.c_str(), ev.bytes, gap / 1000.0, ev.applyTime.count() / 1e6,
                ev.err ? (" error=" + ev.err.Text()).c_str() : "");
    std::fflush(stdout);
    if (!png.empty() && !ev.err) {
      if (auto c = viewer.Canvas(ev.artboard)) {
        if (auto err = tools::WriteCanvasPNG(*c, png)) std::fprintf(stderr, "write png: %s\n", err.Text().c_str());
      }
    }
    ++count;
  };
  viewer.OnControl = [](const nlohmann::json& msg) {
    std::printf("control %s\n", msg.dump().c_str());
    std::fflush(stdout);
  };
  if (auto err = viewer.Connect(cfg)) {
    std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
    return 1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 1000000000);
  while (!g_stop && viewer.CloseCode() == 0 && std::chrono::steady_clock::now() < end &&
         (wantFrames <= 0 || count.load() < wantFrames)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int code = viewer.CloseCode();
  viewer.Close();
  if (wantFrames > 0 && count.load() < wantFrames) return 1;
  return code == 0 || code == 1000 || code == 1001 ? 0 : 1;
}
