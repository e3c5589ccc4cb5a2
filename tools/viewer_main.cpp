// ovelis-viewer: a phone without a screen. It connects to the LAN server (or, with -listen, waits
// for the service to dial it), applies every keyframe and delta, acknowledges them, prints one
// line per frame and can write the canvas as a PNG.
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tools/flags.h"
#if OVELIS_TOOLS_QUIC
#include "tools/quic_dial.h"
#endif
#include "tools/viewer_client.h"
#include "platform/signals.h"
#include "platform/sockets.h"

using namespace ovelis;

namespace {
// Set by the stop handler once connected; the main loop polls it.
std::atomic<bool> g_stop{false};
// Printed on -h, -help or any command-line parse error.
const char* kUsage =
    "usage: ovelis-viewer [options]\n"
    "  -host H          LAN server address (default 127.0.0.1)\n"
    "  -port N          mobile port (default 9527)\n"
    "  -listen [A:]P    instead of connecting, listen on address A (default 127.0.0.1; 0.0.0.0 for\n"
    "                   all) and port P (0: any free one) for the service to dial ws://A:P/ws, as\n"
    "                   the phone apps do; prints \"listening on A:P\" once bound\n"
    "  -quic H:P        instead of TCP, dial the service's direct link (QUIC) at H:P, as a phone\n"
    "                   outside the LAN does after a p2p request; needs -sni and -fingerprint\n"
    "  -sni NONCE       the p2p request's nonce, sent as the server name\n"
    "  -fingerprint HEX the certificate fingerprint of the p2p answer; any other certificate is\n"
    "                   refused\n"
    "  -tool T          pin the viewer to one design tool (connecting only)\n"
    "  -frames N        exit after N frames (default: run until interrupted)\n"
    "  -timeout-s N     give up after N seconds, the wait for a dial included (default 0 = never)\n"
    "  -png FILE        write the current canvas to FILE after every frame\n"
    "  -no-alpha        report a screen that cannot show transparency\n"
    "exit codes: 0 done, 1 connection or frame count failed, 2 bad command line\n";

// "[ADDR:]PORT"; an IPv6 address goes in brackets.
std::optional<boost::asio::ip::tcp::endpoint> parseListen(const std::string& v) {
  // Without a colon the whole text is the port and the address stays 127.0.0.1. Otherwise the text
  // is split at the last colon, so "[::1]:80" gives ::1 and 80, while an unbracketed "::1:80" is
  // rejected because the address part still holds a colon.
  std::string addr = "127.0.0.1", port = v;
  if (auto colon = v.rfind(':'); colon != std::string::npos) {
    addr = v.substr(0, colon);
    port = v.substr(colon + 1);
    // The size check keeps "[]" from being unwrapped to an empty address.
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    else if (addr.find(':') != std::string::npos) return std::nullopt;
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be digits in 0..65535; "", "80x" and "70000" are rejected, and 0 is
  // allowed for any free port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  boost::system::error_code aec;
  auto a = boost::asio::ip::make_address(addr, aec);
  if (aec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(a, static_cast<unsigned short>(n));
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address().to_string();
  // IPv6 addresses are bracketed, so the printed text can be given back to -listen.
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}
}  // namespace

int main(int argc, char** argv) {
  // "no-alpha" is a flag that takes no value, like -h.
  auto flags = tools::Flags::Parse(argc, argv, {"h", "help", "no-alpha"});
  if (!flags.error.empty() || flags.Bool("h") || flags.Bool("help")) {
    std::fputs(kUsage, stderr);
    return flags.error.empty() ? 0 : 2;
  }
  const bool listen = flags.values.count("listen") > 0;
  std::optional<boost::asio::ip::tcp::endpoint> listenAt;
  if (listen) {
    // -host, -port and -tool only shape an outgoing connection, so they are refused with -listen.
    if (flags.values.count("host") || flags.values.count("port") || flags.values.count("tool")) {
      std::fputs("-listen cannot go with -host, -port or -tool (they are for connecting)\n", stderr);
      return 2;
    }
    listenAt = parseListen(flags.Get("listen"));
    if (!listenAt) {
      std::fprintf(stderr, "-listen: want [ADDR:]PORT, got \"%s\"\n", flags.Get("listen").c_str());
      return 2;
    }
  }
  tools::ViewerConfig cfg;
  const bool quic = flags.values.count("quic") > 0;
  if (quic) {
#if !OVELIS_TOOLS_QUIC
    // Builds without QUIC stop here with exit 2.
    std::fprintf(stderr, "-quic: this build has no direct link (QUIC)\n");
    return 2;
#endif
    if (listen || flags.values.count("host") || flags.values.count("port")) {
      std::fprintf(stderr, "-quic dials the direct link: -listen, -host and -port do not apply\n");
      return 2;
    }
    // Only the length of -fingerprint is checked here.
    if (flags.Get("sni").empty() || flags.Get("fingerprint").size() != 64) {
      std::fprintf(stderr, "-quic needs -sni NONCE and -fingerprint with 64 hexadecimal characters\n");
      return 2;
    }
  } else if (flags.values.count("sni") || flags.values.count("fingerprint")) {
    std::fprintf(stderr, "-sni and -fingerprint go with -quic\n");
    return 2;
  }
  // These defaults are also filled in with -listen, where Accept does not use host, port or path.
  cfg.host = flags.Get("host", "127.0.0.1");
  cfg.port = flags.Int("port", 9527);
  if (!flags.Get("tool").empty()) cfg.path = "/?tool=" + flags.Get("tool");
  cfg.alpha = !flags.Bool("no-alpha");
  // 0 for -frames or -timeout-s means no limit.
  int wantFrames = flags.Int("frames", 0);
  int timeout = flags.Int("timeout-s", 0);
  std::string png = flags.Get("png");
  // Taken before binding and connecting, so -timeout-s counts the wait for a dial and the
  // handshake as well.
  auto start = std::chrono::steady_clock::now();

  // Bound before anything else, so the printed port is ready for a dial.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  // Any failure to open, bind or listen exits 1 with the address in the message.
  if (listenAt) {
    boost::system::error_code ec;
    listener.open(listenAt->protocol(), ec);
    if (!ec) ec = platform::BindExclusive(listener, *listenAt);
    if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "listen on %s: %s\n", endpointText(*listenAt).c_str(), ec.message().c_str());
      return 1;
    }
    // local_endpoint gives the real port when 0 was asked for; the flush lets a script waiting on
    // standard output read it at once.
    std::printf("listening on %s\n", endpointText(listener.local_endpoint()).c_str());
    std::fflush(stdout);
  }

#if OVELIS_TOOLS_QUIC
  // Declared before the viewer, so the link outlives the stream the viewer reads.
  tools::QUICDialer dialer;
#endif
  tools::ViewerClient viewer;
  // Atomic because OnFrame increments it on the I/O thread while the main loop reads it.
  std::atomic<int> count{0};
  // Only OnFrame touches `last` after this, so the first gap is measured from startup.
  auto last = std::chrono::steady_clock::now();
  viewer.OnFrame = [&](const tools::FrameEvent& ev) {
    // The gap is kept in microseconds and printed as milliseconds with one decimal, e.g. 16 667 µs
    // prints as 16.7.
    auto gap = std::chrono::duration_cast<std::chrono::microseconds>(ev.receivedAt - last).count();
    last = ev.receivedAt;
    // The frame number is count + 1 because count is incremented only after printing.
    std::printf("frame %d %s artboard=%s bytes=%zu gap_ms=%.1f apply_ms=%.2f%s\n", count.load() + 1, ev.kind.c_str(),
                ev.artboard.c_str(), ev.bytes, gap / 1000.0, ev.applyTime.count() / 1e6,
                ev.err ? (" error=" + ev.err.Text()).c_str() : "");
    std::fflush(stdout);
    // After every frame the decoder accepted, that frame's artboard is written over the same file.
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
  viewer.OnRefused = [](const std::string& target) {
    std::fprintf(stderr, "refused a dial to %s (not /ws): 404\n", target.c_str());
  };
  if (listenAt) {
    // Until interrupted, without -timeout-s; a year stands for that.
    auto wait = timeout > 0 ? std::chrono::milliseconds(std::chrono::seconds(timeout)) : std::chrono::hours(24 * 365);
    // Accept's handshake then has its default 15 s.
    if (auto err = viewer.Accept(cfg, listener, wait)) {
      std::fprintf(stderr, "accept: %s\n", err.Text().c_str());
      return 1;
    }
    // Closed after the first viewer connects, so no further dial is taken.
    listener.close();
#if OVELIS_TOOLS_QUIC
  } else if (quic) {
    tools::QUICDialConfig qc;
    qc.server = flags.Get("quic");
    qc.sni = flags.Get("sni");
    qc.fingerprint = flags.Get("fingerprint");
    if (auto err = dialer.Dial(qc)) {
      std::fprintf(stderr, "quic: %s\n", err.Text().c_str());
      return 1;
    }
    auto stream = dialer.OpenStream();
    if (!stream.Ok()) {
      std::fprintf(stderr, "quic: %s\n", stream.err.Text().c_str());
      return 1;
    }
    // Split at the last colon; here host and port only form the Host header of the upgrade.
    cfg.host = qc.server.substr(0, qc.server.rfind(':'));
    cfg.port = std::atoi(qc.server.substr(qc.server.rfind(':') + 1).c_str());
    if (auto err = viewer.ConnectStream(cfg, std::move(stream.value))) {
      std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
      return 1;
    }
#endif
  } else if (auto err = viewer.Connect(cfg)) {
    std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
    return 1;
  }
  // Set only now: until the connection is up an interrupt simply ends the program.
  platform::OnStopRequest([] { g_stop = true; });
  // Without -timeout-s, 10^9 seconds stands for never.
  auto end = start + std::chrono::seconds(timeout > 0 ? timeout : 1000000000);
  // Ends on an interrupt, the end of the connection, the deadline, or once -frames frames have
  // arrived.
  while (!g_stop && !viewer.Ended() && std::chrono::steady_clock::now() < end &&
         (wantFrames <= 0 || count.load() < wantFrames)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before Close, so the result reflects how the connection had ended, not the close sent
  // here.
  int code = viewer.CloseCode();
  // An ended connection with code 0 closed without a close frame.
  const bool abrupt = viewer.Ended() && code == 0;
  viewer.Close();
  if (abrupt) std::fprintf(stderr, "connection ended without a close frame\n");
  if (wantFrames > 0 && count.load() < wantFrames) return 1;
  // Exit 0 only for a connection still open (code 0) or a close with 1000 or 1001; e.g. a peer
  // closing with 1011 gives 1.
  return !abrupt && (code == 0 || code == 1000 || code == 1001) ? 0 : 1;
}
