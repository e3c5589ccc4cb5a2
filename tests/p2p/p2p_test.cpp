/*
 * Tests the peer-to-peer link end to end. A LinkFixture wires a Server to a loopback LAN server, a
 * fake STUN server and counted UDP sockets, and its Accept drives the server's coroutine to
 * completion from the test thread. Tests then dial the returned candidate with a QUIC dialer or
 * the built viewer program, sending the request nonce as SNI and pinning the answer's fingerprint.
 * They check frames, refusals and cleanup through the captured log records. Sink sockets stand in
 * for the phone's address and collect punch datagrams, and SteppedClock replaces the server's
 * clock and sleep so punch rounds can be counted.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/x509.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "p2p/server.h"
#include "testutil/fake_stun.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "tools/quic_dial.h"
#include "tools/viewer_client.h"
#include "transport/server_fixture.h"

namespace ovelis::p2p {
namespace {

using namespace std::chrono_literals;
using transport::testing::Paint;
using transport::testing::Pattern;
using transport::testing::ServerFixture;

// A UDP socket on loopback the test reads: where the link's punches arrive.
struct Sink {
  // Binds a loopback UDP socket on a port the kernel picks; Release moves the fd out of the
  // testutil owner, so only this struct's destructor closes it.
  Sink() {
    auto sock = testutil::LoopbackUDP();
    EXPECT_TRUE(sock.Ok());
    fd = sock.value.Release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Sink() { ::close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // Every datagram waiting now.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[2048];
    // Ends at the first recv failure, which on this non-blocking socket means nothing is left; a
    // datagram longer than 2048 bytes is cut to the buffer.
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd = -1;
  std::uint16_t port = 0;
};


// The LAN server, a STUN server and the link server on loopback.
struct LinkFixture {
  // stunPort zero means the fake STUN server's first port; any other value points the server
  // elsewhere, such as at a Sink that never answers.
  explicit LinkFixture(ServerOptions opts = {}, int stunPort = 0)
      : stun(1, testutil::EchoMapped()), mem(std::make_shared<logging::MemoryWriter>()) {
    server = std::make_unique<Server>(lan.Exec(), logging::Logger(mem, logging::Level::kDebug), std::move(opts));
    server->STUNHost = "127.0.0.1";
    server->STUNPort = stunPort ? stunPort : stun.Ports()[0];
    // Every UDP socket the server opens goes through here, so sockets counts them; the failure
    // test expects zero when a request is refused early.
    server->ListenUDP = [this] {
      ++sockets;
      return testutil::LoopbackUDP();
    };
    // Stream listeners the link hands over go to the LAN server as an extra listener, so a phone
    // over QUIC becomes an ordinary viewer session there.
    server->Serve = [this](std::shared_ptr<base::StreamListener> l) { return lan.server->ServeExtra(std::move(l)); };
  }
  // Releases the server first, while lan, stun and mem, which its callbacks and logger use, still
  // exist.
  ~LinkFixture() { server.reset(); }

  // Spawns the server's Accept on the LAN executor with lan.stop and blocks the test thread on the
  // future until the coroutine returns.
  base::Result<Answer> Accept(Request req) {
    return asio::co_spawn(lan.Exec().io, server->Accept(lan.stop, std::move(req)), asio::use_future).get();
  }
  // The request's other two fields are fixed values; only the nonce and the candidates vary
  // between tests.
  base::Result<Answer> Accept(const std::string& nonce, std::vector<std::string> candidates) {
    return Accept(Request{"app-1", "Pixel", std::move(candidates), nonce});
  }
  // Counts records whose msg equals msg exactly; a non-empty errPart must also appear inside the
  // record's err, while an empty one accepts any err.
  int Logs(const std::string& msg, const std::string& errPart = "") const {
    int n = 0;
    for (auto& r : mem->Records()) {
      if (r.value("msg", "") != msg) continue;
      if (!errPart.empty() && r.value("err", "").find(errPart) == std::string::npos) continue;
      ++n;
    }
    return n;
  }

  ServerFixture lan;
  testutil::FakeStun stun;
  std::shared_ptr<logging::MemoryWriter> mem;
  std::atomic<int> sockets{0};
  std::unique_ptr<Server> server;
};

// Dials the first candidate from the loopback address with the nonce as SNI and the answer's
// fingerprint pinned; tests then override sni, fingerprint, alpn or limits as needed.
tools::QUICDialConfig dialTo(const Answer& a, const std::string& nonce) {
  tools::QUICDialConfig c;
  c.server = a.Candidates.at(0);
  c.sni = nonce;
  c.fingerprint = a.Fingerprint;
  c.localAddress = "127.0.0.1";
  return c;
}

// True only when artboard a1 is on the viewer's canvas and matches img in width, height and every
// pixel byte.
bool shows(const tools::ViewerClient& v, const sync::DecodedImage& img) {
  auto c = v.Canvas("a1");
  return c && c->Width == img.Width && c->Height == img.Height && c->Pix == img.Pix;
}

TEST(P2PLink, ViewersOverTheLinkGetKeyframesAndDeltasPixelExact) {
  LinkFixture f;
  f.lan.state.RegisterTool("photoshop");
  f.lan.state.SetArtboards("photoshop", {transport::testing::Board("a1", "One", 900, 600)}, "");
  // Noise does not compress: the keyframe is megabytes. The lower part stays flat, so the edit's
  // tile is one that deltas carry losslessly.
  auto img = Pattern(900, 600);
  // A 32-bit xorshift generator: each step mixes x with three shifts and xors, giving bytes that
  // do not compress.
  std::uint32_t x = 2463534242u;
  // Only the first half of Pix is overwritten, and every index with i % 4 == 3 keeps Pattern's
  // value.
  for (std::size_t i = 0; i < img.Pix.size() / 2; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (i % 4 != 3) img.Pix[i] = static_cast<std::uint8_t>(x);
  }
  f.lan.state.UpdateImage("photoshop", transport::testing::PNGImage("a1", img));

  Sink phone;
  // The Sink's address is the only candidate, so every punch lands in phone.
  auto answer = f.Accept("nonce-1", {phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  ASSERT_EQ(answer.value.Candidates.size(), 1u);
  EXPECT_EQ(answer.value.Candidates[0].rfind("127.0.0.1:", 0), 0u);
  // 64 characters: the hex SHA-256 of the certificate, as the certificate test below checks.
  EXPECT_EQ(answer.value.Fingerprint.size(), 64u);
  EXPECT_EQ(f.Logs("p2p: listening"), 1);

  // Windows far smaller than a keyframe: the service must wait for grants and go on.
  tools::QUICDialer dialer;
  auto cfg = dialTo(answer.value, "nonce-1");
  // 32 << 10 is 32768 bytes per stream and 48 << 10 is 49152 per connection, with the maximums
  // equal so the windows cannot grow; the keyframe is later required to exceed 512 << 10 = 524288
  // bytes, sixteen stream windows.
  cfg.limits.streamWindow = 32 << 10;
  cfg.limits.maxStreamWindow = 32 << 10;
  cfg.limits.connWindow = 48 << 10;
  cfg.limits.maxConnWindow = 48 << 10;
  // Dial returns an empty error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(dialer.Dial(cfg));
  // The server logs the connection asynchronously; streams are opened only after it has.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: connected") == 1; }));

  tools::ViewerClient v;
  auto stream = dialer.OpenStream();
  ASSERT_TRUE(stream.Ok()) << stream.err.Text();
  ASSERT_FALSE(v.ConnectStream(tools::ViewerConfig{}, std::move(stream.value)));
  auto frames = v.WaitFrames(1, 20s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "keyframe");
  EXPECT_TRUE(shows(v, img));

  // Confirms the noise really made the keyframe large, so the small windows above were actually
  // exercised.
  EXPECT_GT(frames[0].bytes, std::size_t{512} << 10);
  Paint(img, 440, 470, 20, 255, 0, 0);
  f.lan.state.UpdateImage("photoshop", transport::testing::PNGImage("a1", img));
  frames = v.WaitFrames(2, 20s);
  ASSERT_EQ(frames.size(), 2u);
  // The edit must travel as a delta and still leave the canvas byte-identical to img.
  EXPECT_EQ(frames[1].kind, "delta");
  EXPECT_TRUE(shows(v, img));

  // A second stream is a session of its own; both are named by the phone's address.
  tools::ViewerClient second;
  auto s2 = dialer.OpenStream();
  ASSERT_TRUE(s2.Ok());
  tools::ViewerConfig secondCfg;
  secondCfg.deviceID = "headless-2";
  ASSERT_FALSE(second.ConnectStream(secondCfg, std::move(s2.value)));
  ASSERT_EQ(second.WaitFrames(1, 20s).size(), 1u);
  EXPECT_TRUE(shows(second, img));
  // Both streams share one QUIC connection yet count as two LAN connections.
  EXPECT_EQ(f.lan.server->Connections(), 2);
  EXPECT_EQ(f.lan.CountLogs("mobile connected", "remote", dialer.LocalAddress()), 2);

  // The phone goes: its sessions end in the LAN server like any closed socket.
  dialer.Close();
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: connection closed") == 1; }));
  // Cleanup is asynchronous: both the LAN sessions and the link itself must drop to zero.
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.lan.server->Connections() == 0 && f.server->Links() == 0; }));
}

TEST(P2PLink, RefusedHandshakesLeaveTheLinkOpenUntilOnePhoneConnects) {
  LinkFixture f;
  Sink phone;
  auto answer = f.Accept("nonce-2", {phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();

  // Each case changes one thing from a correct dial and names text the dial's error must contain.
  struct Case {
    const char* name;
    std::string sni, fingerprint, alpn, want;
  };
  // Well-formed 64 hex characters that are not this server's fingerprint.
  std::string other(64, 'a');
  std::vector<Case> cases = {
      {"wrong nonce", "nonce-x", answer.value.Fingerprint, kALPN, "p2p: wrong nonce"},
      {"wrong protocol", "nonce-2", answer.value.Fingerprint, "h3", "p2p: wrong protocol"},
      {"other certificate pinned", "nonce-2", other, kALPN, "does not match the fingerprint"},
  };
  for (const auto& c : cases) {
    tools::QUICDialer d;
    auto cfg = dialTo(answer.value, c.sni);
    cfg.fingerprint = c.fingerprint;
    cfg.alpn = c.alpn;
    auto err = d.Dial(cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
  }
  // Waits until the three refusals are logged, then requires exactly one of them to carry the
  // wrong-nonce error.
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: handshake refused") >= 3; }));
  EXPECT_EQ(f.Logs("p2p: handshake refused", "p2p: wrong nonce"), 1);

  // Debian's own QUIC client offers only h3.
  if (::access("/usr/bin/gtlsclient", X_OK) == 0) {
    auto addr = answer.value.Candidates[0];
    // Splits host and port at the last colon, because the client takes them as separate arguments.
    auto colon = addr.rfind(':');
    testutil::TempDir tmp;
    testutil::Process gtls({"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "--timeout=5s", 
                            addr.substr(0, colon), addr.substr(colon + 1)},
                           {}, tmp.Path());
    // The external client's offer must produce a second wrong-protocol refusal, after the one from
    // the table above.
    EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: handshake refused", "p2p: wrong protocol") == 2; }));
    gtls.Wait(10s);
  }
  // None of the refused handshakes counted as a connection.
  EXPECT_EQ(f.Logs("p2p: connected"), 0);

  tools::QUICDialer phoneLink;
  // After all those refusals, a correct dial still succeeds.
  auto dialed = phoneLink.Dial(dialTo(answer.value, "nonce-2"));
  ASSERT_FALSE(dialed) << dialed.Text();
  tools::QUICDialer late;
  // Once one phone is connected, a further correct dial is closed by the server.
  auto err = late.Dial(dialTo(answer.value, "nonce-2"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("closed by peer (code 2"), std::string::npos) << err.Text();  // CONNECTION_REFUSED
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: connected") == 1; }));
}

TEST(P2PLink, APhoneThatNeverConnectsEndsTheAcceptAndLeavesNothing) {
  ServerOptions opts;
  // Short enough that the accept gives up on the phone within the test.
  opts.acceptWait = 200ms;
  LinkFixture f(opts);
  Sink phone;
  auto answer = f.Accept("nonce-3", {phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: phone never connected") == 1; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.server->Links() == 0; }));
  tools::QUICDialer late;
  // Dial must fail within 1 s because nothing serves the candidate once the link is gone.
  EXPECT_TRUE(late.Dial(dialTo(answer.value, "nonce-3"), 1s));
}

TEST(P2PLink, AnIdleConnectionIsClosed) {
  ServerOptions opts;
  // The server closes a connection that has carried no traffic for 300 ms.
  opts.quic.idleTimeout = 300ms;
  LinkFixture f(opts);
  Sink phone;
  auto answer = f.Accept("nonce-4", {phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  tools::QUICDialer dialer;
  auto cfg = dialTo(answer.value, "nonce-4");
  // With keepAlive at zero the test expects nothing but the server's idle timeout to end the
  // connection.
  cfg.limits.keepAlive = 0ms;
  ASSERT_FALSE(dialer.Dial(cfg));
  // Blocks until the connection closes and returns the close reason the server sent.
  auto cause = dialer.WaitClosed();
  EXPECT_EQ(cause.Text(), "p2p: idle timeout");
  EXPECT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: connection closed", "p2p: idle timeout") == 1; }));
}

// The punching's time passes only when it sleeps, so its rounds can be counted exactly.
struct SteppedClock {
  // Milliseconds elapsed on the fake clock; only step advances it.
  std::atomic<std::int64_t> ms{0};
  base::Clock::time_point start = base::Clock::now();
  std::mutex mu;
  // Every duration the server asked to sleep, in order; guarded by mu because step appends on the
  // server's executor while the test reads it from its own thread.
  std::vector<std::chrono::milliseconds> asked;
  // Must run on the options before LinkFixture constructs the Server, so the server only ever sees
  // fake time.
  void Apply(ServerOptions& o) {
    o.now = [this] { return start + std::chrono::milliseconds(ms.load()); };
    o.sleep = [this](base::Stop, base::Clock::duration d) -> asio::awaitable<bool> { return step(d); };
  }
  // Records d and advances the clock by it at once, then posts to the executor so other queued
  // work runs before the caller resumes; it never waits in real time.
  asio::awaitable<bool> step(base::Clock::duration d) {
    {
      std::lock_guard l(mu);
      asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return false;
  }
};

TEST(P2PLink, PunchesOnlyTheRequestsIPv4LiteralsAtTheRateForEightSeconds) {
  SteppedClock clock;
  ServerOptions opts;
  clock.Apply(opts);
  LinkFixture f(opts);
  Sink phone, other;
  // None of the first four qualifies: a hostname, an IPv6 literal, a multicast address and
  // 0.0.0.0. Only phone.Addr() is an IPv4 literal the server may punch.
  auto answer = f.Accept("nonce-5", {"localhost:" + std::to_string(other.port), "[::1]:" + std::to_string(other.port),
                                     "224.0.0.251:5353", "0.0.0.0:" + std::to_string(other.port), phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  // With stepped time this finishes without waiting eight real seconds.
  ASSERT_TRUE(testutil::WaitUntil([&] { return f.Logs("p2p: punching done") == 1; }));
  auto got = phone.Drain();
  // Rounds at 0, 150, ..., 7950 ms.
  EXPECT_EQ(got.size(), 54u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const std::string& d) { return d == "ov-punch"; }));
  EXPECT_TRUE(other.Drain().empty());
  std::lock_guard l(clock.mu);
  // 54 sleeps of 150 ms take the clock from 0 to 8100 ms, past eight seconds; there is one sleep
  // per round.
  EXPECT_EQ(clock.asked.size(), 54u);
  EXPECT_TRUE(std::all_of(clock.asked.begin(), clock.asked.end(), [](auto d) { return d == 150ms; }));
}

// The built viewer, as an app builder runs it against the link.
struct ViewerProgram {
  // Puts the built viewer's path first; dir is declared before proc, so the directory exists
  // before the process starts and is removed only after it.
  explicit ViewerProgram(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::BinDir() + "/ovelis-viewer");
    proc = std::make_unique<testutil::Process>(args, std::map<std::string, std::string>{}, dir.Path());
  }
  testutil::TempDir dir;
  std::unique_ptr<testutil::Process> proc;
};

TEST(P2PViewerProgram, DialsTheLinkPinsTheCertificateAndWritesTheCanvas) {
  struct Usage {
    std::vector<std::string> args;
    std::string says;
  };
  std::string fp(64, 'a');
  // Each misuse must exit with status 2 and name the problem on stderr: -quic without -sni, a
  // fingerprint that is not 64 hex characters, -port together with -quic, and -sni without -quic.
  std::vector<Usage> usage = {
      {{"-quic", "127.0.0.1:1", "-fingerprint", fp}, "-quic needs -sni"},
      {{"-quic", "127.0.0.1:1", "-sni", "n", "-fingerprint", "abc"}, "64 hexadecimal"},
      {{"-quic", "127.0.0.1:1", "-sni", "n", "-fingerprint", fp, "-port", "9"}, "do not apply"},
      {{"-sni", "n"}, "go with -quic"},
  };
  for (const auto& u : usage) {
    ViewerProgram v(u.args);
    EXPECT_EQ(v.proc->Wait(), 2);
    EXPECT_NE(v.proc->Stderr().find(u.says), std::string::npos) << v.proc->Stderr();
  }

  LinkFixture f;
  f.lan.state.RegisterTool("photoshop");
  f.lan.state.SetArtboards("photoshop", {transport::testing::Board("a1", "One", 300, 200)}, "");
  auto img = Pattern(300, 200);
  f.lan.state.UpdateImage("photoshop", transport::testing::PNGImage("a1", img));
  Sink phone;
  auto answer = f.Accept("nonce-6", {phone.Addr()});
  ASSERT_TRUE(answer.Ok()) << answer.err.Text();
  const auto& addr = answer.value.Candidates.at(0);

  // A well-formed but wrong pin: the viewer must exit with 1 and report the mismatch rather than
  // show anything.
  ViewerProgram impostor({"-quic", addr, "-sni", "nonce-6", "-fingerprint", fp, "-timeout-s", "20"});
  EXPECT_EQ(impostor.proc->Wait(), 1);
  EXPECT_NE(impostor.proc->Stderr().find("does not match the fingerprint"), std::string::npos) << impostor.proc->Stderr();

  testutil::TempDir out;
  // Takes one frame and writes the canvas as a PNG, whose decoded pixels must equal img exactly.
  ViewerProgram v({"-quic", addr, "-sni", "nonce-6", "-fingerprint", answer.value.Fingerprint, "-frames", "1", "-png",
                   out.Join("canvas.png"), "-timeout-s", "20"});
  ASSERT_EQ(v.proc->Wait(), 0) << v.proc->Stderr();
  EXPECT_NE(v.proc->Stdout().find("frame 1 keyframe artboard=a1"), std::string::npos) << v.proc->Stdout();
  auto png = testutil::ReadFile(out.Join("canvas.png"));
  auto decoded = sync::DecodePNG(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded.Ok()) << decoded.err.Text();
  EXPECT_EQ(decoded.value.Pix, img.Pix);
}

TEST(P2PAccept, FailuresLeaveNothingOpen) {
  {
    LinkFixture f;
    // No candidate is an IPv4 literal with a nonzero port: a hostname, an IPv6 literal, no port at
    // all, and port 0.
    auto r = f.Accept("n", {"phone.example:4000", "[2001:db8::1]:4000", "10.0.0.1", "10.0.0.1:0"});
    EXPECT_TRUE(r.err.Is(ErrNoCandidate));
    EXPECT_EQ(f.sockets.load(), 0);  // refused before any socket was opened
  }
  {
    // Nothing answers on the STUN port: at most the probe's own limit.
    ServerOptions opts;
    // Bounds the STUN probe to 100 ms, because the Sink below never replies.
    opts.stun.Stun.ReadWait = 100ms;
    Sink silent;
    LinkFixture f(opts, silent.port);
    Sink phone;
    auto r = f.Accept("n", {phone.Addr()});
    EXPECT_TRUE(r.err.Is(ErrNoMapping)) << r.err.Text();
    EXPECT_EQ(f.server->Links(), 0);
  }
  {
    LinkFixture f;
    // A socket failure's error reaches the caller unchanged, and no link is left behind.
    f.server->ListenUDP = [] { return base::Result<netutil::UDPSocket>(base::Error::New("no socket for you")); };
    Sink phone;
    auto r = f.Accept("n", {phone.Addr()});
    EXPECT_EQ(r.err.Text(), "no socket for you");
    EXPECT_EQ(f.server->Links(), 0);
  }
  {
    ServerOptions opts;
    opts.maxLinks = 1;
    LinkFixture f(opts);
    Sink phone;
    ASSERT_TRUE(f.Accept("n1", {phone.Addr()}).Ok());
    // With room for one link, a second Accept while the first link is still open is refused.
    EXPECT_TRUE(f.Accept("n2", {phone.Addr()}).err.Is(ErrTooManyLinks));
  }
}

TEST(P2PCertificate, SelfSignedP256ForServersAndMadeOncePerServer) {
  // A fixed time makes the validity bounds exact.
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto made = SelfSigned(now);
  ASSERT_TRUE(made.Ok()) << made.err.Text();
  const auto& der = made.value->DER();

  // The fingerprint must be the lowercase hex SHA-256 of the DER: 32 bytes give 64 characters.
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), sum);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  EXPECT_EQ(made.value->Fingerprint(), hex);

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  // Valid from one hour before now until 30 days after: 1'800'000'000 - 3600, and 1'800'000'000 +
  // 2'592'000.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 1'800'000'000 - 3600);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 1'800'000'000 + 30 * 24 * 3600);
  unsigned usage = 0;
  EXPECT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, nullptr), 0);
  // Key usage is digital signature alone, and the first extended key usage is TLS server
  // authentication.
  EXPECT_EQ(usage, GNUTLS_KEY_DIGITAL_SIGNATURE);
  char oid[128];
  size_t oidLen = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_key_purpose_oid(crt, 0, oid, &oidLen, nullptr), 0);
  EXPECT_STREQ(oid, GNUTLS_KP_TLS_WWW_SERVER);
  unsigned char serial[32];
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serialLen), 0);
  EXPECT_TRUE(serialLen < 8 || (serialLen == 8 && serial[0] < 0x40));
  // Empty subject and issuer: there is nothing to read.
  gnutls_datum_t dn{};
  EXPECT_EQ(gnutls_x509_crt_get_dn2(crt, &dn), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  EXPECT_EQ(gnutls_x509_crt_get_issuer_dn2(crt, &dn), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  unsigned verify = 0;
  // Verified against itself as the only trusted certificate, with time checks off, it must pass
  // with no status flags set.
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                                   &verify), 0);
  EXPECT_EQ(verify, 0u);  // signed by its own key
  gnutls_x509_crt_deinit(crt);

  LinkFixture f;
  // Two calls return the same value, so the certificate is made once per server and reused.
  auto a = f.server->certificate();
  auto b = f.server->certificate();
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a.value, b.value);
  Sink phone;
  auto r1 = f.Accept("n1", {phone.Addr()});
  auto r2 = f.Accept("n2", {phone.Addr()});
  ASSERT_TRUE(r1.Ok() && r2.Ok());
  EXPECT_EQ(r1.value.Fingerprint, r2.value.Fingerprint);
  // The same certificate serves both requests, but their candidates differ because each request
  // opens its own socket.
  EXPECT_NE(r1.value.Candidates, r2.value.Candidates);  // a socket per request
}

}  // namespace
}  // namespace ovelis::p2p
