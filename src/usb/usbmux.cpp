/*
 * Talks to the usbmux daemon over a Unix socket or TCP, one short-lived connection per operation.
 * newMuxConn resolves the address and connects, send frames one hand-written XML property-list
 * request behind a 16-byte little-endian header, and receive reads one bounded reply and parses it
 * into a dictionary. ListDevicesDiag turns a ListDevices reply into devices plus diagnostics, and
 * DialMux only checks that the daemon answers. Connect sends a Connect request and, on a zero
 * result, hands the same socket back as the device tunnel.
 */
#include "usb/usbmux.h"
#include "platform/sockets.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace ovelis::usb {

namespace {

// Completion handlers return error codes as tuple values instead of throwing, so every step can
// branch on `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderBytes = 16;
// Replies are a device list at most; a length field beyond this is a broken or hostile peer.
constexpr std::uint32_t kMaxFrameBytes = 1 << 20;

// Deleter for the type-erased unique_ptr, so a parsed reply is freed with plist_free on every
// return path.
struct plistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using plistPtr = std::unique_ptr<void, plistFree>;

// One daemon connection; `timeout` is re-armed before each connect, send and receive, so it bounds
// each step rather than the whole exchange.
struct muxConn {
  explicit muxConn(asio::any_io_executor ex, std::chrono::milliseconds t) : stream(std::move(ex)), timeout(t) {}
  base::ByteStream stream;
  // Incremented by send before each message, so the first request carries tag 1.
  std::uint32_t tag = 0;
  std::chrono::milliseconds timeout;
};

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Only `&`, `<` and `>` are replaced, which is enough for text placed inside <string> elements.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts "UNIX:/path", a bare "/path", or "host:port" with an IP literal host, e.g. "[::1]:27015"
// gives host "::1" and port 27015.
base::Result<asio::generic::stream_protocol::endpoint> muxEndpoint(const std::string& address) {
  auto bad = [&](const std::string& why) {
    return base::Error::New("bad usbmux address \"" + address + "\": " + why);
  };
  std::string path;
  if (address.rfind("UNIX:", 0) == 0) {
    path = address.substr(5);
  } else if (!address.empty() && address[0] == '/') {
    path = address;
  }
  if (!path.empty()) {
    // The path must fit strictly within the platform's local-socket path room.
    if (path.size() >= platform::LocalSocketPathRoom()) return bad("path too long");
    return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path));
  }
  // The last colon splits host from port, so an unbracketed IPv6 literal also parses.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad("want UNIX:/path or host:port");
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return bad("host is not an IP address");
  const std::string portText = address.substr(colon + 1);
  // At most five digits keeps stoi from overflowing; "99999" passes here and is rejected by the
  // range check below.
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("bad port");
  int port = std::stoi(portText);
  if (port < 1 || port > 65535) return bad("bad port");
  return asio::generic::stream_protocol::endpoint(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)));
}

asio::awaitable<base::Result<std::unique_ptr<muxConn>>> newMuxConn(const MuxOptions& opts) {
  auto ep = muxEndpoint(opts.address.empty() ? DefaultMuxAddress() : opts.address);
  if (!ep.Ok()) co_return base::Error::Wrap("dial usbmuxd", ep.err);
  // A strand: a tunnel becomes a WebSocket, whose reads and writes must not run at once.
  auto c = std::make_unique<muxConn>(asio::make_strand(co_await asio::this_coro::executor), opts.timeout);
  // The deadline is armed before connecting, so an unresponsive daemon fails after `timeout`
  // instead of hanging.
  c->stream.expires_after(opts.timeout);
  auto [ec] = co_await c->stream.async_connect(ep.value, kTuple);
  if (ec) co_return base::Error::Wrap("dial usbmuxd", base::Error::FromCode(ec));
  co_return std::move(c);
}

asio::awaitable<base::Error> send(muxConn& c, const std::string& payload) {
  c.stream.expires_after(c.timeout);
  ++c.tag;
  std::uint8_t header[kHeaderBytes];
  // The length field counts the header too: a 100-byte payload gives 116.
  putLE32(header, static_cast<std::uint32_t>(kHeaderBytes + payload.size()));
  putLE32(header + 4, 1);  // version
  putLE32(header + 8, 8);  // a property list
  putLE32(header + 12, c.tag);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(header), kTuple);
  // The payload is written only if the header went out, and the first error is the one returned.
  if (!ec) std::tie(ec, n) = co_await asio::async_write(c.stream, asio::buffer(payload), kTuple);
  co_return ec ? base::Error::FromCode(ec) : base::Error{};
}

asio::awaitable<base::Result<plistPtr>> receive(muxConn& c) {
  c.stream.expires_after(c.timeout);
  std::uint8_t header[kHeaderBytes];
  auto [ec, n] = co_await asio::async_read(c.stream, asio::buffer(header), kTuple);
  if (ec) co_return base::Error::FromCode(ec);
  // The 16-byte header is read first; only its length field is used, and version, type and tag are
  // ignored.
  std::uint32_t length = getLE32(header);
  // A length below 16 or a payload above 1 MiB is refused before anything is allocated; a length
  // of exactly 16 gives an empty payload and then fails as "not a property list".
  if (length < kHeaderBytes || length - kHeaderBytes > kMaxFrameBytes)
    co_return base::Error::New("usbmux: bad frame length " + std::to_string(length));
  std::vector<char> payload(length - kHeaderBytes);
  std::tie(ec, n) = co_await asio::async_read(c.stream, asio::buffer(payload), kTuple);
  if (ec) co_return base::Error::FromCode(ec);
  plist_t root = nullptr;
  if (!payload.empty()) plist_from_memory(payload.data(), static_cast<std::uint32_t>(payload.size()), &root);
  plistPtr p(root);
  if (!root) co_return base::Error::New("unmarshal plist: not a property list");
  if (plist_get_node_type(root) != PLIST_DICT) co_return base::Error::New("unmarshal plist: not a dictionary");
  co_return std::move(p);
}

// Returns "" when the key is missing or not a string; libplist hands back its own copy, which is
// freed here.
std::string stringItem(plist_t dict, const char* key) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_STRING) return "";
  char* s = nullptr;
  plist_get_string_val(v, &s);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

}  // namespace

// A non-empty USBMUXD_SOCKET_ADDRESS environment variable wins over the built-in Unix path.
std::string DefaultMuxAddress() {
  const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
  if (env && *env) return env;
  return "UNIX:/var/run/usbmuxd";
}

// Reads, for example, "DeviceList=3 (+1 unparsable)", or lists the reply's sorted keys when no
// device list came back.
std::string MuxListDiag::String() const {
  if (!HasDeviceList) {
    std::string keys;
    for (const auto& k : ReplyKeys) keys += (keys.empty() ? "" : " ") + k;
    return "no DeviceList key; reply keys=[" + keys + "]";
  }
  std::string s = "DeviceList=" + std::to_string(Listed);
  if (Unparsable > 0) s += " (+" + std::to_string(Unparsable) + " unparsable)";
  return s;
}

// A missing node or a non-numeric type reads as 0; only values that don't fit a non-negative int
// give nullopt.
std::optional<int> ToInt(plist_t node) {
  if (!node) return 0;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      // libplist keeps every integer here; a negative one reads as a huge value.
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      if (v > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      return static_cast<int>(v);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      // Reals truncate toward zero, so 3.9 gives 3; anything from 2^31 upward is rejected.
      if (!std::isfinite(d) || d < 0 || d >= 2147483648.0) return std::nullopt;
      return static_cast<int>(d);
    }
    default:
      return 0;
  }
}

DeviceListing ParseDeviceList(plist_t reply) {
  DeviceListing out;
  plist_t list = reply ? plist_dict_get_item(reply, "DeviceList") : nullptr;
  // Without a DeviceList array no devices are returned, and the reply's keys are recorded, sorted,
  // for diagnosis.
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
    if (reply && plist_get_node_type(reply) == PLIST_DICT) {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(reply, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(reply, it, &key, &val);
        if (!key) break;
        out.diag.ReplyKeys.emplace_back(key);
        std::free(key);
      }
      std::free(it);
    }
    std::sort(out.diag.ReplyKeys.begin(), out.diag.ReplyKeys.end());
    return out;
  }
  out.diag.HasDeviceList = true;
  std::uint32_t n = plist_array_get_size(list);
  // Listed counts every entry, so Listed minus Unparsable equals the number of devices returned.
  out.diag.Listed = static_cast<int>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t e = plist_array_get_item(list, i);
    if (!e || plist_get_node_type(e) != PLIST_DICT) {
      ++out.diag.Unparsable;
      continue;
    }
    auto id = ToInt(plist_dict_get_item(e, "DeviceID"));
    if (!id) {
      ++out.diag.Unparsable;
      continue;
    }
    Device d;
    d.DeviceID = *id;
    plist_t props = plist_dict_get_item(e, "Properties");
    if (props && plist_get_node_type(props) == PLIST_DICT) {
      d.SerialNumber = stringItem(props, "SerialNumber");
      d.ConnType = stringItem(props, "ConnectionType");
    }
    out.devices.push_back(std::move(d));
  }
  return out;
}

std::string EncodeRequest(const std::string& messageType, std::optional<int> deviceID, std::optional<int> port) {
  auto str = [](const char* k, const std::string& v) {
    return std::string("<key>") + k + "</key><string>" + xmlEscape(v) + "</string>";
  };
  auto num = [](const char* k, std::uint64_t v) {
    return std::string("<key>") + k + "</key><integer>" + std::to_string(v) + "</integer>";
  };
  std::string body = str("MessageType", messageType) + str("ProgName", "Ovelis") +
                     str("ClientVersionString", "ovelis-helper") + num("kLibUSBMuxVersion", 3);
  // The device id is written as an unsigned 32-bit number.
  if (deviceID) body += num("DeviceID", static_cast<std::uint32_t>(*deviceID));
  if (port) {
    // The port in network byte order, read as a little-endian number.
    auto p = static_cast<std::uint16_t>(*port);
    // Worked example: port 54330 is 0xD43A, swapped to 0x3AD4, which is sent as 15060.
    body += num("PortNumber", static_cast<std::uint16_t>((p & 0xff) << 8 | p >> 8));
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>";
}

asio::awaitable<DeviceListing> ListDevicesDiag(MuxOptions opts) {
  DeviceListing out;
  auto c = co_await newMuxConn(opts);
  if (!c.Ok()) {
    out.err = c.err;
    co_return out;
  }
  auto err = co_await send(*c.value, EncodeRequest("ListDevices"));
  base::Result<plistPtr> reply;
  if (!err) reply = co_await receive(*c.value);
  // The socket is closed before parsing, since the reply is already fully read into memory.
  c.value->stream.close();
  if (err || !reply.Ok()) {
    out.err = err ? err : reply.err;
    co_return out;
  }
  co_return ParseDeviceList(reply.value.get());
}

asio::awaitable<base::Error> DialMux(MuxOptions opts) {
  auto c = co_await newMuxConn(opts);
  if (!c.Ok()) co_return c.err;
  c.value->stream.close();
  co_return base::Error{};
}

asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Connect(int deviceID, int port, MuxOptions opts) {
  auto c = co_await newMuxConn(opts);
  if (!c.Ok()) co_return c.err;
  auto& conn = *c.value;
  if (auto err = co_await send(conn, EncodeRequest("Connect", deviceID, port))) {
    conn.stream.close();
    co_return err;
  }
  auto reply = co_await receive(conn);
  if (!reply.Ok()) {
    conn.stream.close();
    co_return reply.err;
  }
  auto code = ToInt(plist_dict_get_item(reply.value.get(), "Number"));
  // A missing Number reads as 0 and counts as accepted; an out-of-range one compares unequal to 0
  // and is refused.
  if (code != 0) {
    conn.stream.close();
    std::string result = code ? std::to_string(*code) : "out of range";
    co_return base::Error::New("usbmux connect to device " + std::to_string(deviceID) + " port " + std::to_string(port) +
                               " refused (result " + result + ")");
  }
  // The tunnel now carries a long-lived session, so the per-step deadline is cleared before the
  // stream is moved out of muxConn.
  conn.stream.expires_never();
  co_return std::make_unique<base::ByteStream>(std::move(conn.stream));
}

}  // namespace ovelis::usb
