/*
 * Advertises this machine's server over mDNS and replaces the registration whenever its TXT record
 * would change. Start names the host and instance, builds the TXT record, registers through the
 * Responder and joins the state's listeners; state events and RefreshIPs or RefreshOwner only poke
 * refreshCh_. Under Run, refreshLoop drains those pokes on its own thread after a settle delay and
 * calls refresh, which rebuilds the record and re-registers only when it differs. mu_ guards all
 * mutable state and is held across registration and the bounded shutdown of an old handle, so
 * Start, Stop and refresh never overlap.
 */
#include "discovery/mdns.h"

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "discovery/avahi_responder.h"
#include "platform/identity.h"
#include "platform/random.h"

namespace ovelis::discovery {

namespace {

constexpr char kServiceType[] = "_ovelis._tcp";
constexpr char kDomain[] = "local.";
// A DNS label, and so an instance name, holds at most 63 bytes.
constexpr std::size_t kMaxLabel = 63;
// Longer TXT strings cannot be encoded: registering them would fail and take the service off the
// network.
constexpr std::size_t kMaxTXTEntry = 255;

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string osHostname() {
  return platform::HostName();
}

MDNSOptions withDefaults(MDNSOptions o) {
  if (!o.Wait) o.Wait = [](const base::Stop& s, std::chrono::milliseconds d) { return s.WaitFor(d); };
  if (!o.Select) o.Select = [] { return netutil::SelectIPv4s(); };
  if (!o.InterfaceReport) o.InterfaceReport = [] { return netutil::InterfaceReport(); };
  if (!o.Hostname) o.Hostname = osHostname;
  return o;
}

}  // namespace

// Three random bytes become six lowercase hex digits, e.g. 0x0a 0xff 0x01 give "0aff01"; hex has
// room for the terminator. A nonzero result from RandomBytes counts as failure and yields
// "000000".
std::string shortRandom() {
  unsigned char b[3] = {0, 0, 0};
  // A failing source leaves zero bytes; the id only has to differ between machines most of the time.
  if (platform::RandomBytes(b, sizeof b)) b[0] = b[1] = b[2] = 0;
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", b[0], b[1], b[2]);
  return hex;
}

// ".local" is stripped before ".lan", so "box.lan.local" becomes "box" but "box.local.lan" becomes
// "box.local"; an unreadable name, or one that strips to empty such as ".local", gives "Ovelis".
std::string hostLabelOf(const std::string& hostname, bool readable) {
  if (!readable) return "Ovelis";
  std::string h = hostname;
  if (endsWith(h, ".local")) h.resize(h.size() - 6);
  if (endsWith(h, ".lan")) h.resize(h.size() - 4);
  return h.empty() ? "Ovelis" : h;
}

std::string instanceName(const std::string& label, const std::string& id) {
  std::string l = label;
  // Bytes left for the label after "Ovelis-", the dash and the id: with a six-character id, 63 - 7
  // - 1 - 6 = 49, which keeps the name within 63 bytes.
  std::size_t room = kMaxLabel - (sizeof("Ovelis-") - 1) - 1 - id.size();
  if (l.size() > room) {
    l.resize(room);
    // Do not leave half a UTF-8 character behind.
    while (!l.empty() && (static_cast<unsigned char>(l.back()) & 0xC0) == 0x80) l.pop_back();
    // Trailing continuation bytes (10xxxxxx) are dropped first, then the lead byte they belonged
    // to, so the cut never ends inside a character.
    if (!l.empty() && (static_cast<unsigned char>(l.back()) & 0x80)) l.pop_back();
  }
  return "Ovelis-" + l + "-" + id;
}

MDNSPublisher::MDNSPublisher(sync::State& state, logging::Logger log, std::shared_ptr<Responder> responder,
                             MDNSOptions opts)
    : state_(state),
      log_(std::move(log)),
      responder_(std::move(responder)),
      opts_(withDefaults(std::move(opts))),
      instanceID_(shortRandom()) {}

MDNSPublisher::~MDNSPublisher() {
  bool leave = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // listening_ is cleared under mu_, so the listener is removed only once, and removal itself
    // happens outside the lock.
    leave = listening_;
    listening_ = false;
  }
  // A plug-in session that ends late still changes the state; it must find us gone, not freed.
  if (leave) state_.RemoveListener(this);
  Stop();
}

void MDNSPublisher::SetOwnerFn(std::function<std::string()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  ownerFn_ = std::move(fn);
}

std::string MDNSPublisher::hostLabel() const {
  std::string h = opts_.Hostname();
  return hostLabelOf(h, !h.empty());
}

// Called with mu_ held, so ownerFn_ runs under it. Entries come in a fixed order, so equal inputs
// give equal vectors, which refresh compares. Example: no tool and no artboard give "tool=unknown"
// and "artboard=-"; an entry over 255 bytes is dropped, and only its key is logged.
std::vector<std::string> MDNSPublisher::buildTXTLocked() {
  auto snap = state_.Snapshot();
  std::string owner = ownerFn_ ? ownerFn_() : "";
  auto ips = opts_.Select().Advertised;
  std::vector<std::string> txt = {
      "version=4",
      "tool=" + (snap.Tool.empty() ? std::string("unknown") : snap.Tool),
      "artboard=" + (snap.ActiveArtboard.empty() ? std::string("-") : snap.ActiveArtboard),
  };
  if (!snap.Tools.empty()) txt.push_back("tools=" + join(snap.Tools, ","));
  if (!owner.empty()) txt.push_back("uid=" + owner);
  if (!ips.empty()) txt.push_back("ip=" + join(ips, ","));
  std::vector<std::string> out;
  for (auto& e : txt) {
    if (e.size() > kMaxTXTEntry) {
      log_.Warn("mdns txt entry too long; left out",
                {{"key", e.substr(0, e.find('='))}, {"bytes", e.size()}, {"max", kMaxTXTEntry}});
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::shared_ptr<ResponderHandle>> MDNSPublisher::registerLocked(const std::vector<std::string>& txt) {
  // Select is called again here, separately from the ip= entry, and this call supplies the
  // advertised address records.
  auto sel = opts_.Select();
  if (!sel.Advertised.empty()) {
    log_.Info("mdns ip selection", {{"candidates", sel.Candidates},
                                    {"primary", sel.Primary},
                                    {"selected", sel.Selected()},
                                    {"advertised", sel.Advertised}});
  } else {
    log_.Warn("mdns: no usable LAN IPv4 found; advertising may not be reachable",
              {{"interfaces", join(opts_.InterfaceReport(), " | ")}});
  }
  ServiceRegistration reg{instance_, kServiceType, kDomain, host_, port_, sel.Advertised, txt};
  return responder_->Register(reg);
}

base::Error MDNSPublisher::Start(int port) {
  std::vector<std::string> txt;
  bool addListener = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (registered_) return {};
    port_ = port;
    host_ = "ovelis-" + instanceID_;
    instance_ = instanceName(hostLabel(), instanceID_);
    txt = buildTXTLocked();
    auto h = registerLocked(txt);
    // On failure registered_ stays false, while port_, host_ and instance_ keep their new values.
    if (!h.Ok()) return base::Error::Wrap("mdns register failed", h.err);
    server_ = std::move(h.value);
    registered_ = true;
    currentTXT_ = txt;
    ++registrations_;
    // Joins the listeners only on the first Start; AddListener is called after mu_ is released.
    addListener = !listening_;
    listening_ = true;
  }
  log_.Info("mdns published", {{"instance", Instance()},
                               {"host", Host()},
                               {"port", port},
                               {"ips", opts_.Select().Advertised},
                               {"txt", txt}});
  if (addListener) state_.AddListener(this);
  // A change made between building the record and joining the listeners would go unseen; an
  // unchanged record costs nothing.
  requestRefresh();
  return {};
}

// Withdraws the registration but stays a listener; later pokes reach refresh, which returns while
// registered_ is false.
void MDNSPublisher::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  if (server_) {
    shutdownWithTimeout(std::move(server_));
    server_.reset();
  }
  registered_ = false;
}

// Runs Shutdown on its own thread and waits at most ShutdownLimit for it. The thread holds the
// handle and the done state by shared pointer, so after a detach both stay alive until Shutdown
// returns. Called with mu_ held, so a stuck shutdown blocks the publisher for up to that limit.
void MDNSPublisher::shutdownWithTimeout(std::shared_ptr<ResponderHandle> handle) {
  struct done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto d = std::make_shared<done>();
  std::thread t([handle, d] {
    handle->Shutdown();
    std::lock_guard<std::mutex> l(d->mu);
    d->finished = true;
    d->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(d->mu);
  if (d->cv.wait_for(l, opts_.ShutdownLimit, [&] { return d->finished; })) {
    l.unlock();
    t.join();
    return;
  }
  l.unlock();
  // The thread keeps the handle alive until the shutdown returns, if it ever does.
  t.detach();
  log_.Warn("mdns responder shutdown stuck (multicast recv blocked?) — abandoning old responder");
}

void MDNSPublisher::requestRefresh() { refreshCh_.Poke(); }

void MDNSPublisher::refreshLoop(const base::Stop& stop) {
  while (refreshCh_.Wait(stop)) {
    // Waits RefreshSettle after the first poke and returns if stop fires meanwhile; TryTake then
    // consumes a poke left pending by further changes during the settle, so a burst leads to one
    // refresh.
    if (opts_.RefreshSettle.count() > 0) {
      if (stop.WaitFor(opts_.RefreshSettle)) return;
      refreshCh_.TryTake();
    }
    refresh();
  }
}

void MDNSPublisher::refresh() {
  std::vector<std::string> txt;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!registered_) return;
    txt = buildTXTLocked();
    if (txt == currentTXT_) return;
    // The old handle is shut down before the new one registers under the same instance and host
    // names.
    if (server_) shutdownWithTimeout(server_);
    auto h = registerLocked(txt);
    if (!h.Ok()) {
      // The old handle and record stay, so the next request sees a difference and tries again.
      log_.Warn("mdns refresh failed", {{"err", h.err}});
      return;
    }
    server_ = std::move(h.value);
    currentTXT_ = txt;
    ++registrations_;
  }
  log_.Info("mdns txt refreshed", {{"txt", txt}});
}

// Back-off runs 1 s, 2 s, 4 s … 64 s, then 128 s and stays there, because doubling stops once the
// value is no longer below BackoffDoublingLimit (120 s by default). On success the refresh thread
// runs until stop and is joined, and the registration is withdrawn before stop's error is
// returned.
base::Error MDNSPublisher::Run(const base::Stop& stop, int port) {
  auto backoff = opts_.FirstBackoff;
  while (!stop.Fired()) {
    auto err = Start(port);
    if (!err) {
      // The thread captures stop by reference; it is joined before Run returns.
      std::thread loop([this, &stop] { refreshLoop(stop); });
      stop.Wait();
      loop.join();
      Stop();
      return stop.Err();
    }
    log_.Warn("mdns register failed; will retry", {{"err", err}, {"backoff", backoff}});
    if (opts_.Wait(stop, backoff)) break;
    if (backoff < opts_.BackoffDoublingLimit) backoff *= 2;
  }
  return stop.Err();
}

std::string MDNSPublisher::Instance() const {
  std::lock_guard<std::mutex> l(mu_);
  return instance_;
}

std::string MDNSPublisher::Host() const {
  std::lock_guard<std::mutex> l(mu_);
  return host_;
}

std::vector<std::string> MDNSPublisher::CurrentTXT() const {
  std::lock_guard<std::mutex> l(mu_);
  return currentTXT_;
}

bool MDNSPublisher::Registered() const {
  std::lock_guard<std::mutex> l(mu_);
  return registered_;
}

int MDNSPublisher::Registrations() const {
  std::lock_guard<std::mutex> l(mu_);
  return registrations_;
}

std::unique_ptr<MDNSPublisher> NewMDNS(sync::State& state, logging::Logger log) {
  auto responder = NewAvahiResponder(log);
  return std::make_unique<MDNSPublisher>(state, std::move(log), std::move(responder));
}

}  // namespace ovelis::discovery
