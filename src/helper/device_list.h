// The one device list the plug-ins see: devices on the LAN server (dialled ones included) first,
// then the apps watching through the cloud relay, each in the order its source reported.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sync/device.h"

namespace ovelis::helper {

class DeviceList {
 public:
  explicit DeviceList(std::function<void(std::vector<sync::Device>)> publish) : publish_(std::move(publish)) {}

  // Each replaces its source's list and hands the merged list on. From any thread.
  void SetLAN(std::vector<sync::Device> devices);
  void SetRelay(std::vector<sync::Device> devices);

 private:
  void merge();

  std::function<void(std::vector<sync::Device>)> publish_;
  std::mutex mu_;  // guards the lists and built_
  std::vector<sync::Device> lan_;
  std::vector<sync::Device> relay_;
  std::uint64_t built_ = 0;
  // Two merges that race hand on in the order they were built; an older list never lands last.
  std::mutex publishMu_;
  std::uint64_t published_ = 0;
};

}  // namespace ovelis::helper
