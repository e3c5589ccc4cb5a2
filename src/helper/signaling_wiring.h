// What the service does with the requests paired apps send through signaling: a USB connect
// whose failure goes back to the app, a reverse connect, a log upload; and the token each
// connection presents.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/store.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "p2p/server.h"
#include "pluginbus/account.h"
#include "signaling/client.h"
#include "sync/device.h"
#include "usb/manager.h"

namespace ovelis::helper {

// The signed-in user's id as the subject, the anonymous one when nobody (or no id) is signed in;
// "" (no connection) without a key.
std::function<std::string()> SignalingAuthToken(std::shared_ptr<auth::Store> accounts, std::string key);

// A USB connect an app asked for. Sessions run under `stop` (the service's), not the signaling
// connection's, so they outlive a reconnect.
signaling::USBHandler USBFromApp(usb::Manager& links, base::Stop stop, logging::Logger log);
signaling::ReverseHandler ReverseFromApp(usb::Manager& links, base::Stop stop, logging::Logger log);
// An app on the relay as the plug-ins list it: "relay", "connected".
sync::Device RelayDeviceToDevice(const signaling::RelayDevice& d);

// A direct link an app asked for, served under `stop` (the service's) by `links`.
signaling::P2PHandler P2PFromApp(p2p::Server& links, base::Stop stop);
// Uploads the logs (at most 30 s) on the blocking pool.
signaling::CollectLogsHandler CollectLogsForServer(std::shared_ptr<pluginbus::AccountController> account,
                                                   base::Executors ex, logging::Logger log);

}  // namespace ovelis::helper
