// The responder of the installed service: the embedded Avahi core on its own threaded poll, one
// server per registration, inside this process (no avahi-daemon, no D-Bus).
#pragma once

#include <memory>

#include "discovery/responder.h"
#include "logging/logger.h"

namespace ovelis::discovery {

std::shared_ptr<Responder> NewAvahiResponder(logging::Logger log);

}  // namespace ovelis::discovery
