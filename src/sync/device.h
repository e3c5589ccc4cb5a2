// A connected viewer device, as the device list shows it to the plug-ins. One record for every
// transport that reaches devices, so lists merge without copying field by field.
#pragma once

#include <string>

namespace ovelis::sync {

struct Device {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string Transport;
  std::string Resolution;  // "%dx%d"
  std::string Status;      // "paused" or "live"
  double PixelRatio = 0;

  bool operator==(const Device&) const = default;
};

}  // namespace ovelis::sync
