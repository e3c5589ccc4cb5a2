// The usbmux client against a scripted usbmux service (Python's plistlib writes its replies, in
// XML and in binary, and reads our requests).
#include "usb/usbmux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testutil/fake_vendor.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "usb/fake_mux.h"

namespace ovelis::usb {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using fakes::FakeMux;

// Runs `a` on `io` to its end; what it opens stays on `io`.
template <class T>
T RunIO(asio::io_context& io, asio::awaitable<T> a) {
  // The future carries the coroutine's value, or rethrows its exception in get(); run() returns
  // once all work on io is done, and restart() lets a later call run the same io again, so one
  // context can host several awaitables in turn.
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  io.restart();
  return f.get();
}

// Gives a single awaitable a context of its own; anything it opened is destroyed with that context
// when this returns.
template <class T>
T RunIO(asio::awaitable<T> a) {
  asio::io_context io;
  return RunIO(io, std::move(a));
}

// Formats each device as id/serial/type plus a trailing space, so a missing serial or type shows
// as an empty field, e.g. "5// " for id 5 without properties.
std::string Ids(const std::vector<Device>& ds) {
  std::string s;
  for (const auto& d : ds) s += std::to_string(d.DeviceID) + "/" + d.SerialNumber + "/" + d.ConnType + " ";
  return s;
}

TEST(UsbmuxList, RepliesInXMLAndBinary) {
  const json usbDevice = {{"DeviceID", 7}, {"Properties", {{"SerialNumber", "00008030-A"}, {"ConnectionType", "USB"}}}};
  struct Case {
    const char* name;
    json reply;
    std::string wantDevices;
    // The summary gives the list length, then unparsable entries in parentheses, or the keys found
    // when DeviceList is absent.
    std::string wantDiag;
  } cases[] = {
      {"empty list", {{"DeviceList", json::array()}}, "", "DeviceList=0"},
      {"a dictionary and an integer", {{"DeviceList", {usbDevice, 3}}}, "7/00008030-A/USB ", "DeviceList=2 (+1 unparsable)"},
      {"no device list", {{"Number", 0}, {"MessageType", "Result"}}, "", "no DeviceList key; reply keys=[MessageType Number]"},
      {"real id, no properties", {{"DeviceList", {{{"DeviceID", 5.0}}}}}, "5// ", "DeviceList=1"},
      {"network device and odd properties",
       {{"DeviceList", {{{"DeviceID", 9}, {"Properties", {{"SerialNumber", 12}, {"ConnectionType", "Network"}}}}}}},
       "9//Network ",
       "DeviceList=1"},
      // Ids that do not fit an int are refused, not cast.
      {"unusable ids",
       {{"DeviceList", {{{"DeviceID", -1}}, {{"DeviceID", 1e300}}, {{"DeviceID", -2.0}}, {{"DeviceID", 4294967301LL}}, {{"DeviceID", 2}}}}},
       "2// ",
       "DeviceList=5 (+4 unparsable)"},
  };
  // Each format gets a fresh service whose script holds one reply per case, and the inner loop
  // issues one listing per case in the same order, so case k reads step k.
  for (const char* format : {"xml", "binary"}) {
    json script = json::array();
    for (const auto& c : cases) script.push_back({{"reply", c.reply}, {"format", format}});
    FakeMux mux(script);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + format);
      auto got = RunIO(ListDevicesDiag(mux.Opts()));
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(Ids(got.devices), c.wantDevices);
      EXPECT_EQ(got.diag.String(), c.wantDiag);
    }
  }
}

// ToInt gives 0 for no node and for non-numeric nodes, drops the fraction of a real, and gives
// nullopt for numbers that do not fit a non-negative int, including NaN and infinities.
TEST(UsbmuxNumbers, OnlyWhatFitsAnIntIsTaken) {
  struct Case {
    const char* name;
    plist_t node;
    std::optional<int> want;
  } cases[] = {
      {"none", nullptr, 0},
      {"integer", plist_new_uint(54330), 54330},
      {"largest int", plist_new_uint(2147483647), 2147483647},
      {"beyond int", plist_new_uint(2147483648ULL), std::nullopt},
      {"negative, as libplist keeps it", plist_new_uint(static_cast<std::uint64_t>(-1)), std::nullopt},
      {"real", plist_new_real(5.0), 5},
      {"real with a fraction", plist_new_real(5.9), 5},
      {"NaN", plist_new_real(NAN), std::nullopt},
      {"infinity", plist_new_real(INFINITY), std::nullopt},
      {"huge real", plist_new_real(1e300), std::nullopt},
      {"negative real", plist_new_real(-1.0), std::nullopt},
      {"string", plist_new_string("5"), 0},
      {"bool", plist_new_bool(1), 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ToInt(c.node), c.want) << c.name;
    // Each node is freed only after its check; the null case has nothing to free.
    if (c.node) plist_free(c.node);
  }
}

TEST(UsbmuxWire, RequestsAsTheServiceReadsThem) {
  FakeMux mux(json::array({{{"reply", {{"DeviceList", json::array()}}}}, {{"reply", {{"Number", 3}}}}}), true);
  // The environment names the service when the options do not.
  testutil::EnvGuard env("USBMUXD_SOCKET_ADDRESS", mux.Address());
  // Called without options, so the address comes from USBMUXD_SOCKET_ADDRESS set just above; this
  // takes the first script step.
  EXPECT_FALSE(RunIO(ListDevicesDiag()).err);
  auto refused = RunIO(Connect(5, 54330));
  // The second script step answers with Number 3, which becomes this error text.
  EXPECT_EQ(refused.err.Text(), "usbmux connect to device 5 port 54330 refused (result 3)");
  ASSERT_TRUE(testutil::WaitUntil([&] { return mux.Logged("closed", 1); })) << "a refused tunnel is closed";

  std::vector<json> requests;
  for (auto& e : mux.Log())
    if (e.contains("header")) requests.push_back(e);
  ASSERT_EQ(requests.size(), 2u);
  const auto& list = requests[0];
  const auto& connect = requests[1];
  std::string payload = list["payload"];
  // The length word counts the 16-byte header plus the payload, e.g. a 300-byte payload gives 316
  // = 0x013C, written little-endian as 3c010000; only the two low bytes are formatted, so the
  // expected text holds for frames under 64 KiB.
  const unsigned frameLen = 16 + static_cast<unsigned>(payload.size());
  char len[16];
  std::snprintf(len, sizeof len, "%02x%02x0000", frameLen & 0xff, (frameLen >> 8) & 0xff);
  // After the length come three little-endian 32-bit words with the values 1, 8 and 1.
  EXPECT_EQ(list["header"], std::string(len) + "010000000800000001000000");
  EXPECT_EQ(list["dict"], json({{"MessageType", "ListDevices"},
                                {"ProgName", "Ovelis"},
                                {"ClientVersionString", "ovelis-helper"},
                                {"kLibUSBMuxVersion", 3}}));
  EXPECT_EQ(payload.find("\n\t"), std::string::npos) << "written without indentation: " << payload;
  // Every connection counts its own messages: the Connect is tag 1 again.
  EXPECT_EQ(std::string(connect["header"]).substr(8), "0100000008000000" "01000000");
  EXPECT_EQ(connect["dict"]["DeviceID"], 5);
  // 54330 is 0xD43A; the request carries it with its two bytes swapped, 0x3AD4 = 15060.
  EXPECT_EQ(connect["dict"]["PortNumber"], 15060);
  EXPECT_EQ(connect["dict"]["MessageType"], "Connect");
}

TEST(UsbmuxWire, BrokenAndMissingServicesFail) {
  struct Case {
    const char* name;
    json step;
    std::string want;  // a regular expression over the whole error text
  } cases[] = {
      {"length below the header", {{"badLength", 15}}, "usbmux: bad frame length 15"},
      {"absurd length", {{"badLength", 4294967295LL}}, "usbmux: bad frame length 4294967295"},
      {"not a property list", {{"garbage", true}}, "unmarshal plist: .*"},
      {"a property list that is not a dictionary", {{"reply", json::array({1, 2})}}, "unmarshal plist: not a dictionary"},
      {"silence", {{"silent", true}}, ".*timeout.*"},
  };
  // All cases share one service and run in order, one script step each; 15 is one byte short of
  // the 16-byte header and 4294967295 is the largest 32-bit length.
  json script = json::array();
  for (const auto& c : cases) script.push_back(c.step);
  FakeMux mux(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short, so the silent service costs the test little; the other cases answer at once.
    auto got = RunIO(ListDevicesDiag(mux.Opts(300ms)));
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(testutil::FullMatch(got.err.Text(), c.want)) << got.err.Text();
    EXPECT_TRUE(got.devices.empty());
  }
  testutil::TempDir empty;
  // Three ways dialing fails: a socket path that does not exist in an empty folder, an address
  // that does not parse, and a port above 65535; each error must start with "dial usbmuxd:".
  for (const auto& address : {"UNIX:" + empty.Join("none"), std::string("not an address"), std::string("127.0.0.1:99999")}) {
    auto got = RunIO(ListDevicesDiag(MuxOptions{address, 2s}));
    EXPECT_TRUE(testutil::FullMatch(got.err.Text(), "dial usbmuxd: .*")) << got.err.Text();
  }
}

TEST(UsbmuxTunnel, CarriesTheDevicePortsBytesBothWays) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the splice step sends the tunnel on to it, so this
  // acceptor plays the device.
  tcp::acceptor device(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakeMux mux(json::array({{{"reply", {{"Number", 0}, {"MessageType", "Result"}}},
                            {"splice", "127.0.0.1:" + std::to_string(device.local_endpoint().port())}}}));
  // Runs on the test's own io, so the tunnel's socket stays valid after RunIO returns.
  auto tunnel = RunIO(io, Connect(1, 54330, mux.Opts()));
  ASSERT_TRUE(tunnel.Ok()) << tunnel.err.Text();
  tcp::socket far(io);
  // Blocks until the service's spliced connection to the device port arrives.
  device.accept(far);
  // The tunnel's bytes start right after the reply: nothing of the usbmux exchange is left in it.
  const std::string hello = "GET /ws HTTP/1.1\r\n";
  // Plain blocking writes and reads, which do not need io to be running.
  asio::write(tunnel.value->socket(), asio::buffer(hello));
  std::string got(hello.size(), '\0');
  asio::read(far, asio::buffer(got));
  EXPECT_EQ(got, hello);
  asio::write(far, asio::buffer(std::string("pong")));
  std::string back(4, '\0');
  asio::read(tunnel.value->socket(), asio::buffer(back));
  EXPECT_EQ(back, "pong");
}

}  // namespace
}  // namespace ovelis::usb
