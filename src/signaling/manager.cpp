/*
 * Keeps one signaling Client running for each tool the state reports as connected, plus the
 * control tool, each under its own child of Run's stop and spawned into tasks_. reconcile compares
 * that wanted set with clients_ under mu_, starting missing clients and stopping unwanted ones; it
 * runs when Run starts, on every active-tool change and after RefreshAuth. Methods that call into
 * clients first copy the shared pointers out under mu_ and then call outside it. The public
 * callbacks must be set before Run, since each client copies them when it is created.
 */
#include "signaling/manager.h"

#include <set>

namespace ovelis::signaling {

// root_ keeps the unlabelled logger so each client can be given its own "signaling" component
// rather than inheriting "signaling-mgr".
Manager::Manager(Config cfg, sync::State& state, int port, logging::Logger log, base::Executors ex, ManagerOptions opts)
    : cfg_(std::move(cfg)),
      state_(state),
      port_(port),
      root_(log),
      log_(log.With({{"component", "signaling-mgr"}})),
      ex_(std::move(ex)),
      opts_(std::move(opts)) {}

// Blocks until every spawned runClient has returned; clients hold lambdas that capture this, so
// they must finish before the members go away.
Manager::~Manager() { tasks_.Join(); }

asio::awaitable<base::Error> Manager::Run(base::Stop stop) {
  {
    std::lock_guard l(mu_);
    // Set before the first reconcile; until then reconcile returns early, so state events that
    // arrive earlier start no client.
    stop_ = stop;
  }
  reconcile();
  co_await base::WaitStop(stop);
  {
    std::lock_guard l(mu_);
    // Firing each child stop ends that client's Run; clearing the map only drops the manager's
    // references, since runClient still holds each client.
    for (auto& [tool, m] : clients_) m.stop.Fire();
    clients_.clear();
  }
  // Bounded wait; any client still running after 15 s is waited for by the destructor's Join.
  co_await tasks_.Wait(std::chrono::seconds(15));
  co_return stop.Err();
}

void Manager::reconcile() {
  // Queried before mu_ is taken, so no state call runs under the lock.
  auto tools = state_.ConnectedTools();
  std::set<std::string> wanted(tools.begin(), tools.end());
  // The control identity is wanted even when no tool is connected.
  wanted.insert(kControlTool);
  std::lock_guard l(mu_);
  // Events before Run create nothing.
  if (!stop_ || stop_->Fired()) return;
  for (const auto& tool : wanted) {
    // A tool that already has a client keeps it, so its connection is not restarted.
    if (clients_.count(tool)) continue;
    auto c = std::make_shared<Client>(cfg_, state_, port_, tool,
                                      root_.With({{"component", "signaling"}, {"tool", tool}}), ex_, opts_.client);
    c->OnRequestUSB = OnRequestUSB;
    c->OnReverseConnect = OnReverseConnect;
    c->OnP2PRequest = OnP2PRequest;
    c->OnRequestCapture = OnRequestCapture;
    // A relay change in any one client republishes the combined list from every client.
    c->OnRelayChanged = [this] { publishRelayDevices(); };
    // Wrapped only when OnCollectLogs is set at creation time; every client's request passes
    // through the one shared throttle.
    if (OnCollectLogs) c->OnCollectLogs = [this](base::Stop s) { return triggerCollectLogs(std::move(s)); };
    // Firing Run's stop fires every child; firing one child ends only that client.
    base::Stop child = stop_->Child();
    clients_[tool] = managed{c, child};
    log_.Info("advertising tool over signaling", {{"tool", tool}});
    tasks_.Spawn(ex_.io, runClient(c, child));
  }
  // Example: clients {control, A, B} and ConnectedTools returns [A]; B's stop fires and it is
  // erased, while A and control stay untouched.
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    log_.Info("stopping signaling for disconnected tool", {{"tool", it->first}});
    it->second.stop.Fire();
    it = clients_.erase(it);
  }
}

// Holding c here keeps the Client alive after reconcile or RefreshAuth erases it, until its Run
// returns.
asio::awaitable<void> Manager::runClient(std::shared_ptr<Client> c, base::Stop stop) { co_await c->Run(stop); }

void Manager::RefreshAuth() {
  {
    std::lock_guard l(mu_);
    // All clients stop first; reconcile then creates fresh ones for the same wanted set. If Run's
    // stop has fired, none are recreated.
    for (auto& [tool, m] : clients_) m.stop.Fire();
    clients_.clear();
  }
  log_.Info("re-registering signaling after auth change");
  reconcile();
}

std::vector<std::shared_ptr<Client>> Manager::copyClients() {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Client>> out;
  for (auto& [tool, m] : clients_) out.push_back(m.client);
  return out;
}

void Manager::PublishIPs() {
  for (auto& c : copyClients()) c->PublishArtboards();
}

std::string Manager::NonceForIP(const std::string& ip) {
  for (auto& c : copyClients()) {
    // Clients are tried in tool-name order, as std::map keeps them; an empty string means none
    // knew the address.
    if (auto n = c->NonceForIP(ip); !n.empty()) return n;
  }
  return "";
}

std::vector<std::string> Manager::Tools() {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (auto& [tool, m] : clients_) out.push_back(tool);
  return out;
}

asio::awaitable<void> Manager::triggerCollectLogs(base::Stop stop) {
  if (!OnCollectLogs) co_return;
  {
    std::lock_guard l(collectMu_);
    auto now = opts_.now();
    // Example with collectEvery at 10 s: a request at 0 s runs, one at 4 s is dropped, one at 12 s
    // runs. The time is recorded before the upload starts, and a dropped request does not move it.
    if (lastCollect_ && now - *lastCollect_ < opts_.collectEvery) {
      log_.Debug("collect_logs dropped: an upload ran moments ago");
      co_return;
    }
    lastCollect_ = now;
  }
  // Awaited after collectMu_ is released, so a long upload does not block the check of a
  // concurrent request.
  co_await OnCollectLogs(stop);
}

void Manager::OnActiveArtboardChanged(const std::string&) {}

void Manager::OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) {
  // Only the selected tool's artboards changed.
  auto tool = state_.ActiveTool();
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(tool); it != clients_.end()) c = it->second.client;
  }
  if (c) c->PublishArtboards();
}

// Nothing to do here; per-tool images arrive through OnToolImageChanged.
void Manager::OnImageChanged(const sync::ImagePtr&, const std::shared_ptr<const sync::Predecoded>&) {}

void Manager::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard l(mu_);
    if (auto it = clients_.find(tool); it != clients_.end()) c = it->second.client;
  }
  if (c) c->RelayImage(image);
}

void Manager::publishRelayDevices() {
  if (!OnRelayDevicesChanged) return;
  // Held across both the build and the callback, so lists are delivered in the order they were
  // built.
  std::lock_guard l(relayMu_);
  std::vector<RelayDevice> list;
  std::set<std::string> seen;
  for (auto& c : copyClients()) {
    auto d = c->RelayWatcher();
    // Clients without a watcher are skipped, and a device seen through two clients is listed once,
    // from whichever comes first in tool order.
    if (!d || !seen.insert(d->ID).second) continue;
    list.push_back(std::move(*d));
  }
  OnRelayDevicesChanged(std::move(list));
}

// The active tool changing can change the connected set, so the wanted clients are recomputed.
void Manager::OnActiveToolChanged(const std::string&) { reconcile(); }

}  // namespace ovelis::signaling
