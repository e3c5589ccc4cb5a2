/*
 * Merges the LAN and relay lists into one and hands it to publish_. Each merge gets a number, so a
 * stale merge cannot overwrite a newer one.
 */
#include "helper/device_list.h"

namespace ovelis::helper {

void DeviceList::SetLAN(std::vector<sync::Device> devices) {
  {
    std::lock_guard l(mu_);
    lan_ = std::move(devices);
  }
  merge();
}

void DeviceList::SetRelay(std::vector<sync::Device> devices) {
  {
    std::lock_guard l(mu_);
    relay_ = std::move(devices);
  }
  merge();
}

void DeviceList::merge() {
  std::vector<sync::Device> all;
  std::uint64_t version = 0;
  {
    std::lock_guard l(mu_);
    all.reserve(lan_.size() + relay_.size());
    all.insert(all.end(), lan_.begin(), lan_.end());
    all.insert(all.end(), relay_.begin(), relay_.end());
    version = ++built_;
  }
  std::lock_guard l(publishMu_);
  // A higher number read both lists after the lower one's update, so it already holds that update;
  // dropping the older list loses nothing.
  if (version < published_) return;  // a newer list went out already
  published_ = version;
  publish_(std::move(all));
}

}  // namespace ovelis::helper
