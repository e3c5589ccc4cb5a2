// The client of the usbmux service (usbmuxd): lists the iOS devices attached by USB and opens a
// tunnel to a TCP port on one of them. Frames are a 16-byte little-endian header and a property
// list; requests go out as XML, replies are read as XML or binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "base/asio.h"
#include "base/error.h"
#include "base/websocket_stream.h"

namespace ovelis::usb {

struct Device {
  int DeviceID = 0;
  std::string SerialNumber;
  std::string ConnType;  // as reported, e.g. "USB"; empty when not reported
};

// What a ListDevices reply looked like, for diagnostics.
struct MuxListDiag {
  bool HasDeviceList = false;
  int Listed = 0;      // entries in DeviceList
  int Unparsable = 0;  // entries that were not dictionaries or had an unusable DeviceID
  std::vector<std::string> ReplyKeys;  // sorted; only when DeviceList was missing

  std::string String() const;
};

struct MuxOptions {
  // "UNIX:/path", "/path" or "host:port" (numeric host); empty: USBMUXD_SOCKET_ADDRESS, else
  // the system's /var/run/usbmuxd.
  std::string address;
  // Bounds the dial, each request and each reply.
  std::chrono::milliseconds timeout{5000};
};

// Where usbmuxd is reached when MuxOptions::address is empty.
std::string DefaultMuxAddress();

struct DeviceListing {
  std::vector<Device> devices;
  MuxListDiag diag;
  base::Error err;  // the service could not be asked; devices and diag are then empty
};

asio::awaitable<DeviceListing> ListDevicesDiag(MuxOptions opts = {});

// Whether the service accepts a connection (closed at once): the dial's error, as ListDevicesDiag
// would report it.
asio::awaitable<base::Error> DialMux(MuxOptions opts = {});

// The devices of a ListDevices reply (a dictionary).
DeviceListing ParseDeviceList(plist_t reply);

// Opens a tunnel to `port` on the device: the returned stream carries the device port's bytes.
asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Connect(int deviceID, int port, MuxOptions opts = {});

// A property-list number as an int: integers and reals (truncated); nothing when it does not fit
// (NaN, out of range, negative as libplist stores it); 0 for any other type or none.
std::optional<int> ToInt(plist_t node);

// The request dictionary as sent: an XML property list without indentation.
std::string EncodeRequest(const std::string& messageType, std::optional<int> deviceID = std::nullopt,
                          std::optional<int> port = std::nullopt);

}  // namespace ovelis::usb
