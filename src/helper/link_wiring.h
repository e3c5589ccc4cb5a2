// The device links in the service: the sessions the link manager opens become LAN server
// sessions, a plug-in's USB switch is stored and connects, and the debug option connects once.
#pragma once

#include <functional>
#include <string>

#include "base/asio.h"
#include "logging/logger.h"
#include "settings/store.h"
#include "usb/manager.h"

namespace ovelis::helper {

// The transport a link session shows in the device list, from its session id.
std::string LinkTransport(const std::string& sessionID);

// A plug-in switched USB on or off: the choice is stored (a failure is only logged) and, when
// on, the first device is connected on a task of the manager's.
void SwitchUSB(bool enabled, settings::Store& store, usb::Manager& links, const base::Stop& stop,
               const logging::Logger& log);

// The start-up connect the usb-connect option asks for.
asio::awaitable<void> DebugAutoConnect(usb::Manager& links, base::Stop stop, logging::Logger log);

}  // namespace ovelis::helper
