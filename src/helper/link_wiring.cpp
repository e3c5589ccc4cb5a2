/*
 * Glue between the USB link manager, the settings store and logging. Session ids map to a
 * transport name by prefix. A plug-in's USB switch is persisted and, when on, triggers a connect
 * to the first device. The debug start-up path logs the enumerated devices before it connects.
 */
#include "helper/link_wiring.h"

namespace ovelis::helper {

namespace {

asio::awaitable<void> connectAfterSwitch(usb::Manager& links, base::Stop stop, logging::Logger log) {
  if (auto err = co_await links.ConnectFirst(stop)) log.Warn("usb connect failed", {{"err", err->Text()}});
}

}  // namespace

std::string LinkTransport(const std::string& sessionID) {
  // An rfind from position 0 is a prefix test: "wifi2r:x" gives "wifi2r", and any other id, the
  // empty one included, gives "usb".
  if (sessionID.rfind("wifi2r:", 0) == 0) return "wifi2r";
  if (sessionID.rfind("wifi2:", 0) == 0) return "wifi2";
  return "usb";
}

void SwitchUSB(bool enabled, settings::Store& store, usb::Manager& links, const base::Stop& stop,
               const logging::Logger& log) {
  auto [saved, err] = store.Update([enabled](settings::Settings& s) { s.UsbEnabled = enabled; });
  (void)saved;
  if (err) log.Warn("persist usbEnabled failed", {{"err", err}});
  // Switching off only stores the choice; existing links are left as they are.
  if (!enabled) return;
  // The task receives its own copies, since the referenced stop and logger need not outlive the
  // call.
  base::Stop s = stop;
  logging::Logger l = log;
  links.Go(connectAfterSwitch(links, s, l));
}

asio::awaitable<void> DebugAutoConnect(usb::Manager& links, base::Stop stop, logging::Logger log) {
  auto devices = co_await links.Enumerate(stop);
  logging::Value list = logging::Value::array();
  for (const auto& d : devices)
    list.push_back({{"id", d.ID}, {"name", d.Name}, {"platform", d.Platform}, {"transport", d.Transport}});
  log.Info("usb-connect: enumerating devices", {{"devices", std::move(list)}});
  if (auto err = co_await links.ConnectFirst(stop)) log.Warn("usb-connect failed", {{"err", err->Text()}});
}

}  // namespace ovelis::helper
