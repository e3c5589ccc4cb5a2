// What the publisher needs from an mDNS/DNS-SD responder, kept small so that tests can put in one
// that fails or never finishes shutting down.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovelis::discovery {

struct ServiceRegistration {
  std::string Instance;  // DNS-SD instance name
  std::string Service;   // "_ovelis._tcp"
  std::string Domain;    // "local."
  std::string Host;      // host label of the address records, without the domain
  int Port = 0;
  std::vector<std::string> IPv4s;  // address records, dotted decimal; may be empty
  std::vector<std::string> TXT;    // in order, each at most 255 bytes
};

// One registration, answering queries on every multicast-capable interface until shut down.
class ResponderHandle {
 public:
  virtual ~ResponderHandle() = default;
  // May block indefinitely (the caller bounds its wait); a second call does nothing.
  virtual void Shutdown() = 0;
};

class Responder {
 public:
  virtual ~Responder() = default;
  virtual base::Result<std::shared_ptr<ResponderHandle>> Register(const ServiceRegistration& reg) = 0;
};

}  // namespace ovelis::discovery
