// Advertises the LAN server as "_ovelis._tcp" with a TXT record naming the live tool, artboard and
// owner, and keeps the record fresh: a change of tool, artboard, owner or addresses replaces the
// registration; an unchanged record never touches the responder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal_queue.h"
#include "base/stop.h"
#include "discovery/responder.h"
#include "logging/logger.h"
#include "netutil/ips.h"
#include "sync/state.h"

namespace ovelis::discovery {

// Time limits and the operating-system facts; tests shorten the limits and substitute the facts.
struct MDNSOptions {
  // How long a responder's shutdown may block before it is abandoned.
  std::chrono::milliseconds ShutdownLimit{5000};
  // A refresh waits this long after a request so that a burst of changes (a designer clicking
  // through artboards) costs one re-registration, not one per click.
  std::chrono::milliseconds RefreshSettle{500};
  std::chrono::milliseconds FirstBackoff{1000};
  // The back-off doubles while below this value.
  std::chrono::milliseconds BackoffDoublingLimit{120000};
  // Waits d or until stop; true when stop fired. Default: stop.WaitFor.
  std::function<bool(const base::Stop&, std::chrono::milliseconds)> Wait;
  std::function<netutil::IPv4Selection()> Select;               // default netutil::SelectIPv4s
  std::function<std::vector<std::string>()> InterfaceReport;    // default netutil::InterfaceReport
  std::function<std::string()> Hostname;                        // default gethostname; "" when unreadable
};

class MDNSPublisher final : public sync::Listener, public sync::ToolListener {
 public:
  MDNSPublisher(sync::State& state, logging::Logger log, std::shared_ptr<Responder> responder,
                MDNSOptions opts = {});
  ~MDNSPublisher() override;
  MDNSPublisher(const MDNSPublisher&) = delete;
  MDNSPublisher& operator=(const MDNSPublisher&) = delete;

  // fn is called with the publisher's lock held and must not call back into it.
  void SetOwnerFn(std::function<std::string()> fn);

  // Registers once; a second call while registered does nothing.
  base::Error Start(int port);
  void Stop();
  // Registers with retries (1 s doubling to 128 s), refreshes until stop, then withdraws;
  // returns the stop's error.
  base::Error Run(const base::Stop& stop, int port);

  void RefreshIPs() { requestRefresh(); }
  void RefreshOwner() { requestRefresh(); }

  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override { requestRefresh(); }
  void OnActiveArtboardChanged(const std::string&) override { requestRefresh(); }
  void OnActiveToolChanged(const std::string&) override { requestRefresh(); }
  void OnImageChanged(const sync::ImagePtr&, const std::shared_ptr<const sync::Predecoded>&) override {}

  std::string Instance() const;
  std::string Host() const;
  std::vector<std::string> CurrentTXT() const;
  bool Registered() const;
  // Successful registrations so far (the first one and every replacement).
  int Registrations() const;

 private:
  void requestRefresh();
  void refreshLoop(const base::Stop& stop);
  void refresh();
  std::vector<std::string> buildTXTLocked();
  base::Result<std::shared_ptr<ResponderHandle>> registerLocked(const std::vector<std::string>& txt);
  void shutdownWithTimeout(std::shared_ptr<ResponderHandle> handle);
  std::string hostLabel() const;

  sync::State& state_;
  logging::Logger log_;
  std::shared_ptr<Responder> responder_;
  MDNSOptions opts_;
  const std::string instanceID_;

  mutable std::mutex mu_;  // guards everything below; held through a responder's bounded shutdown
  std::shared_ptr<ResponderHandle> server_;
  int port_ = 0;
  std::string instance_;
  std::string host_;
  std::vector<std::string> currentTXT_;
  bool registered_ = false;
  bool listening_ = false;  // among the state's listeners (left at destruction)
  int registrations_ = 0;
  std::function<std::string()> ownerFn_;

  base::SignalQueue refreshCh_;
};

// The publisher of the installed service, on the embedded Avahi responder.
std::unique_ptr<MDNSPublisher> NewMDNS(sync::State& state, logging::Logger log);

// Building blocks, exposed for tests.
std::string shortRandom();
std::string hostLabelOf(const std::string& hostname, bool readable);
std::string instanceName(const std::string& label, const std::string& id);

}  // namespace ovelis::discovery
