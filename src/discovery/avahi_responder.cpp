/*
 * Publishes one mDNS service from an Avahi core server embedded in this process. Register builds
 * an avahiHandle and calls Open, which starts a threaded poll and an IPv4-only server limited to
 * the service's own records, then waits up to five seconds for the first publish outcome. Server
 * callbacks create the entry group (service record plus one A record per advertised address) and
 * hand the outcome back through mu_, cv_ and done_; a later name collision renames and republishes
 * with no caller involved. Shutdown stops the poll thread before freeing group, server and poll,
 * and runs once.
 */
#include "discovery/avahi_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovelis::discovery {

namespace {

using namespace std::chrono_literals;

// Avahi reports through one process-wide function.
std::mutex g_logMu;
logging::Logger g_avahiLog;

// Avahi's levels are ordered from error upward, so error and warn go to Warn, and notice, info and
// debug go to Debug.
void avahiLog(AvahiLogLevel level, const char* txt) {
  std::lock_guard<std::mutex> l(g_logMu);
  if (level <= AVAHI_LOG_WARN) {
    g_avahiLog.Warn("avahi", {{"msg", txt}});
  } else {
    g_avahiLog.Debug("avahi", {{"msg", txt}});
  }
}

base::Error avahiError(const std::string& what, int err) {
  return base::Error::New(what + ": " + avahi_strerror(err));
}

// One embedded Avahi server with its poll thread and the entry group of one service.
class avahiHandle final : public ResponderHandle {
 public:
  avahiHandle(ServiceRegistration reg, logging::Logger log) : reg_(std::move(reg)), log_(std::move(log)) {}
  ~avahiHandle() override { Shutdown(); }

  base::Error Open() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return base::Error::New("avahi poll: out of memory");
    AvahiServerConfig cfg;
    avahi_server_config_init(&cfg);
    // Both strings are duplicated with avahi_strdup because avahi_server_config_free releases them
    // afterwards.
    cfg.host_name = avahi_strdup(reg_.Host.c_str());
    cfg.domain_name = avahi_strdup("local");
    cfg.use_ipv4 = 1;
    // IPv4 only, matching the AVAHI_PROTO_INET records added in addRecords.
    cfg.use_ipv6 = 0;
    // Only the records of the service: the address records name the advertised addresses, not
    // every address of the machine.
    cfg.publish_hinfo = 0;
    cfg.publish_addresses = 0;
    cfg.publish_workstation = 0;
    cfg.publish_domain = 0;
    cfg.publish_aaaa_on_ipv4 = 0;
    cfg.publish_a_on_ipv6 = 0;
    cfg.enable_reflector = 0;
    cfg.enable_wide_area = 0;
    // Another responder (avahi-daemon, a previous registration being shut down) may share the port.
    cfg.disallow_other_stacks = 0;
    int err = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &cfg, &avahiHandle::onServer, this, &err);
    avahi_server_config_free(&cfg);
    if (!server_) return avahiError("avahi server", err);
    {
      std::lock_guard<std::mutex> l(mu_);
      // avahi_server_new may already have reported RUNNING through onServer before the poll thread
      // exists; publishing here covers that case, and done_ together with the group_ check keeps
      // it to one publish.
      if (!result_ && !done_ && state_ == AVAHI_SERVER_RUNNING) publishLocked(server_);
    }
    if (avahi_threaded_poll_start(poll_) < 0) return base::Error::New("avahi poll: cannot start its thread");
    // Tells Shutdown that there is a poll thread to stop.
    started_ = true;
    std::unique_lock<std::mutex> l(mu_);
    // Normally immediate: the server runs as soon as it has no host records of its own to probe.
    if (!cv_.wait_for(l, 5s, [&] { return done_; })) return base::Error::New("avahi server did not start");
    return result_;
  }

  // Idempotent through shut_, since the destructor calls it again after Register's failure path or
  // an earlier caller. Stopping the poll thread first keeps onServer and onGroup from running
  // while their objects are freed; the group is freed before the server it belongs to.
  void Shutdown() override {
    std::lock_guard<std::mutex> l(shutMu_);
    if (shut_) return;
    shut_ = true;
    if (started_) avahi_threaded_poll_stop(poll_);
    // With the poll thread gone nothing else touches the server.
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    if (server_) avahi_server_free(server_);
    server_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  // Records every state so Open can see an early RUNNING; only the first RUNNING or FAILURE before
  // done_ decides Open's result, and later state changes do nothing else here.
  static void onServer(AvahiServer* s, AvahiServerState state, void* self) {
    auto* h = static_cast<avahiHandle*>(self);
    std::lock_guard<std::mutex> l(h->mu_);
    h->state_ = state;
    if (state == AVAHI_SERVER_RUNNING && !h->done_) h->publishLocked(s);
    if (state == AVAHI_SERVER_FAILURE && !h->done_) h->finishLocked(avahiError("avahi server", avahi_server_errno(s)));
  }

  // Runs on the poll thread without mu_; after the server runs, it is the only code that changes
  // instance_.
  static void onGroup(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* h = static_cast<avahiHandle*>(self);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another responder owns the name: take the next free one ("name #2", ...).
      char* alt = avahi_alternative_service_name(h->instance_.c_str());
      h->log_.Warn("mdns instance name taken; renaming", {{"from", h->instance_}, {"to", alt}});
      h->instance_ = alt;
      avahi_free(alt);
      // The group is emptied and refilled under the new name; a failure is only logged, since no
      // caller waits any more.
      avahi_s_entry_group_reset(g);
      if (auto err = h->addRecords(s, g)) h->log_.Warn("mdns re-register failed", {{"err", err}});
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      h->log_.Warn("mdns entry group failed", {{"err", avahi_strerror(avahi_server_errno(s))}});
    }
  }

  // The group_ check makes a handle publish at most once; instance_ starts from the requested
  // name.
  void publishLocked(AvahiServer* s) {
    if (group_) return;
    instance_ = reg_.Instance;
    group_ = avahi_s_entry_group_new(s, &avahiHandle::onGroup, this);
    if (!group_) {
      finishLocked(avahiError("avahi entry group", avahi_server_errno(s)));
      return;
    }
    // Whatever addRecords returns, success or error, becomes Open's result.
    finishLocked(addRecords(s, group_));
  }

  base::Error addRecords(AvahiServer* s, AvahiSEntryGroup* g) {
    std::string fqdn = reg_.Host + ".local";
    AvahiStringList* txt = nullptr;
    // The list is kept in reverse and written out reversed again: prepending keeps the order.
    for (const auto& e : reg_.TXT) {
      txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(e.data()), e.size());
    }
    std::string domain = reg_.Domain;
    // The domain is passed without its final dot: "local." becomes "local".
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    int rc = avahi_server_add_service_strlst(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                                             instance_.c_str(), reg_.Service.c_str(), domain.c_str(), fqdn.c_str(),
                                             static_cast<std::uint16_t>(reg_.Port), txt);
    // Freed on both paths, before rc is checked.
    avahi_string_list_free(txt);
    if (rc < 0) return avahiError("avahi add service", rc);
    for (const auto& ip : reg_.IPv4s) {
      AvahiAddress a{};
      // An address that does not parse as IPv4 is skipped instead of failing the registration.
      if (!avahi_address_parse(ip.c_str(), AVAHI_PROTO_INET, &a)) continue;
      // NO_REVERSE: only the forward record under fqdn is published, no reverse-lookup record.
      rc = avahi_server_add_address(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE, fqdn.c_str(), &a);
      if (rc < 0) return avahiError("avahi add address " + ip, rc);
    }
    // Commit starts probing; collisions and failures arrive later through onGroup.
    rc = avahi_s_entry_group_commit(g);
    if (rc < 0) return avahiError("avahi commit", rc);
    return {};
  }

  // Stores the outcome and wakes Open; called with mu_ held.
  void finishLocked(base::Error err) {
    result_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  }

  const ServiceRegistration reg_;
  logging::Logger log_;
  std::string instance_;  // touched on the poll thread only, once the server runs

  std::mutex mu_;  // guards state_, done_, result_
  std::condition_variable cv_;
  AvahiServerState state_ = AVAHI_SERVER_INVALID;
  bool done_ = false;
  base::Error result_;

  std::mutex shutMu_;  // serialises Shutdown
  bool shut_ = false;
  bool started_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
};

class avahiResponder final : public Responder {
 public:
  // Each new responder replaces the process-wide logger that avahiLog writes to.
  explicit avahiResponder(logging::Logger log) : log_(std::move(log)) {
    std::lock_guard<std::mutex> l(g_logMu);
    g_avahiLog = log_;
    avahi_set_log_function(avahiLog);
  }

  base::Result<std::shared_ptr<ResponderHandle>> Register(const ServiceRegistration& reg) override {
    auto h = std::make_shared<avahiHandle>(reg, log_);
    // On failure the handle is shut down before it is dropped, so its poll thread and server are
    // gone when the error returns.
    if (auto err = h->Open()) {
      h->Shutdown();
      return err;
    }
    return std::shared_ptr<ResponderHandle>(h);
  }

 private:
  logging::Logger log_;
};

}  // namespace

std::shared_ptr<Responder> NewAvahiResponder(logging::Logger log) {
  return std::make_shared<avahiResponder>(std::move(log));
}

}  // namespace ovelis::discovery
