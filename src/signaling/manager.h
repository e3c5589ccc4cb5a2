// One signaling client per connected design tool plus the control identity: started and stopped
// as tools come and go, restarted together when the account changes, and fed the state's events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signaling/client.h"

namespace ovelis::signaling {

struct ManagerOptions {
  ClientOptions client;
  std::chrono::milliseconds collectEvery{10000};  // log collections closer than this are dropped
  std::function<base::Clock::time_point()> now = base::Clock::now;
};

class Manager final : public sync::Listener, public sync::ToolListener, public sync::ToolImageListener {
 public:
  // `log` is the service's root logger: the manager logs as "signaling-mgr", each client as
  // "signaling" with its tool.
  Manager(Config cfg, sync::State& state, int port, logging::Logger log, base::Executors ex, ManagerOptions opts = {});
  // Waits for the clients; Run's stop must have fired first.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Copied into every client; set before Run.
  USBHandler OnRequestUSB;
  ReverseHandler OnReverseConnect;
  P2PHandler OnP2PRequest;
  CollectLogsHandler OnCollectLogs;  // at most once per collectEvery, whichever client asked
  std::function<void(const std::string& artboardID)> OnRequestCapture;
  // The apps watching through the relay, across every client; empty when none is.
  std::function<void(std::vector<RelayDevice>)> OnRelayDevicesChanged;

  // Reconciles, serves until the stop fires, then stops every client and waits for them.
  asio::awaitable<base::Error> Run(base::Stop stop);
  // Every client is replaced by a fresh one: a new token, connection and back-off.
  void RefreshAuth();
  // Every client registers again (the address set changed).
  void PublishIPs();
  // The first non-empty nonce any client knows for the address.
  std::string NonceForIP(const std::string& ip);
  // The tools that have a client now, in order.
  std::vector<std::string> Tools();

  void OnActiveArtboardChanged(const std::string& artboardID) override;
  void OnArtboardListChanged(const std::vector<sync::Artboard>& artboards, const std::string& active) override;
  void OnImageChanged(const sync::ImagePtr& image, const std::shared_ptr<const sync::Predecoded>& decoded) override;
  void OnActiveToolChanged(const std::string& tool) override;
  void OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) override;

 private:
  struct managed {
    std::shared_ptr<Client> client;
    base::Stop stop;
  };
  void reconcile();
  std::vector<std::shared_ptr<Client>> copyClients();
  asio::awaitable<void> runClient(std::shared_ptr<Client> c, base::Stop stop);
  asio::awaitable<void> triggerCollectLogs(base::Stop stop);
  void publishRelayDevices();

  const Config cfg_;
  sync::State& state_;
  const int port_;
  logging::Logger root_;
  logging::Logger log_;
  base::Executors ex_;
  ManagerOptions opts_;

  std::mutex mu_;  // guards stop_ and clients_; no client call runs under it
  std::optional<base::Stop> stop_;
  std::map<std::string, managed> clients_;

  // Held while a relay device list is built and handed on, so two clients that change their
  // relay at once cannot deliver an older list last.
  std::mutex relayMu_;

  std::mutex collectMu_;  // guards lastCollect_
  std::optional<base::Clock::time_point> lastCollect_;

  base::TaskGroup tasks_;  // the clients' Run
};

}  // namespace ovelis::signaling
