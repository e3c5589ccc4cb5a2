// The LAN server's settings, shared with the device sessions it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovelis::transport {

struct LANServerOptions {
  // The address the viewers' port listens on: every IPv4 address by default, since devices reach
  // it over the LAN; tests and local-only runs use 127.0.0.1.
  std::string listenAddress = "0.0.0.0";
  std::chrono::milliseconds ackTimeout{10000};
  std::chrono::milliseconds writeLimit{60000};
  std::chrono::milliseconds initWriteLimit{10000};
  std::chrono::milliseconds supersedeWriteLimit{2000};
  std::chrono::milliseconds uploadTimeout{45000};
  std::chrono::milliseconds shutdownGrace{3000};
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds frameReportWindow{60000};
  std::uint64_t readLimit = 32ull << 20;
  // Until the device's session_ack only small control messages are expected.
  std::uint64_t handshakeReadLimit = 64ull << 10;
  // A device from which nothing arrives (not even the answer to a ping) for this long is closed;
  // it is pinged once it has been silent for half of it. Zero turns keep-alive off.
  std::chrono::milliseconds idleTimeout{60000};
  // Open connections (page requests and device sessions), in all and from one remote address.
  int maxConnections = 256;
  int maxConnectionsPerAddress = 16;
  // Device messages that make work for the service or for others: `controlBurst` at once, then
  // `controlPerSecond`; beyond that they wait, repeats of a kind collapsing into the newest.
  int controlBurst = 32;
  double controlPerSecond = 16;
  // Image uploads of one device waiting to be staged or answered.
  int maxUploadsPerDevice = 4;
  // Memory that large incoming messages (over 64 KiB) of all devices together may hold: each
  // reserves about twice the read limit before it is read on, and keeps its share until it has
  // been handled (an upload: staged and handed to the design tool); others wait their turn
  // meanwhile. Such a message must be complete within largeMessageTime of its reservation.
  std::uint64_t incomingBudget = 128ull << 20;
  std::chrono::milliseconds largeMessageTime{120000};
  // Requests forwarded to the plug-ins: a capture at most once per captureFloor for an artboard,
  // an artboard choice at most once per selectFloor (the newest wins); repeats in between collapse.
  std::chrono::milliseconds captureFloor{250};
  std::chrono::milliseconds selectFloor{100};
  // Browser origins ("https://example.com", "http://host:port") allowed to open device sessions
  // besides connections without an Origin (apps) and pages served by this server itself.
  std::vector<std::string> allowedOrigins;
  // Clock of the acknowledgement deadlines, the frame reports and the request floors (tests
  // replace it).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Parent folder of "OvelisUploads"; empty = the private per-user temporary folder.
  std::string uploadParent;
};

}  // namespace ovelis::transport
