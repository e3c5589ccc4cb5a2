/*
 * Keeps one NAT verdict per process, valid while the machine's usable IPv4 addresses stay
 * unchanged and for Life after the probe. Ensure returns a fresh cached verdict or runs the probe,
 * with only one probe running at a time: other callers wait for it and then read the cache. An
 * inconclusive probe, the empty string, never replaces an earlier verdict.
 */
#include "discovery/natcache.h"

#include <boost/url/parse.hpp>

#include "netutil/ips.h"
#include "netutil/natprobe.h"

namespace ovelis::discovery {

namespace {

using Clock = std::chrono::steady_clock;

NATCache::Options withDefaults(NATCache::Options o) {
  if (!o.AddrKey) o.AddrKey = natAddrKey;
  if (!o.Probe) {
    o.Probe = [](const base::Stop& stop, const std::string& host) {
      return netutil::ProbeNAT(stop, host, {3478, 3479});
    };
  }
  if (!o.Now) o.Now = [] { return Clock::now(); };
  return o;
}

}  // namespace

std::string natAddrKey() {
  std::string key;
  for (const auto& ip : netutil::UsableIPv4s()) {
    if (!key.empty()) key += ',';
    key += ip;
  }
  return key;
}

std::string signalingHost(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string host = u->host_address();
  // Brackets around an IPv6 literal are removed; an unparsable URL gives "", and Ensure then skips
  // the probe.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

NATCache::NATCache() : NATCache(Options{}) {}
NATCache::NATCache(Options opts) : opts_(withDefaults(std::move(opts))) {}

std::string NATCache::cachedLocked(const std::string& key) {
  if (verdict_.empty() || key_ != key) return "";
  if (opts_.Now() - at_ > opts_.Life) return "";
  return verdict_;
}

std::string NATCache::Cached() {
  std::string key = opts_.AddrKey();
  std::lock_guard<std::mutex> l(mu_);
  return cachedLocked(key);
}

std::string NATCache::Ensure(const base::Stop& stop, const std::string& signalingURL, const logging::Logger& log) {
  std::string key = opts_.AddrKey();
  {
    // Registered before taking the lock: an already fired stop runs the callback at once.
    auto reg = stop.OnFire([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    // Checked under the lock: a probe that ended just now must not be followed by another.
    if (auto v = cachedLocked(key); !v.empty()) return v;
    if (inFlight_) {
      // mine is the probe count when waiting starts, and a change means the running probe
      // finished. If the stop fires or its deadline passes first, the caller gets ""; otherwise it
      // rereads the cache, which is still "" when that probe was inconclusive.
      std::uint64_t mine = probes_;
      auto done = [&] { return probes_ != mine || stop.Fired(); };
      if (auto dl = stop.Deadline()) {
        cv_.wait_until(l, *dl, done);
      } else {
        cv_.wait(l, done);
      }
      if (probes_ == mine) return "";
      l.unlock();
      return Cached();
    }
    inFlight_ = true;
  }
  std::string host = signalingHost(signalingURL);
  auto start = Clock::now();
  std::string verdict;
  // The probe runs without the lock and is bounded by ProbeLimit on top of the caller's stop.
  if (!host.empty()) verdict = opts_.Probe(stop.WithTimeout(opts_.ProbeLimit), host);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  log.Info("nat probe", {{"verdict", verdict.empty() ? std::string("inconclusive") : verdict},
                         {"took", took}});
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!verdict.empty()) {
      verdict_ = verdict;
      key_ = key;
      at_ = opts_.Now();
    }
    inFlight_ = false;
    // Cleared and counted even when the probe is inconclusive, so waiters wake and return.
    ++probes_;
  }
  cv_.notify_all();
  return verdict;
}

// Constructed on first use with default options; cachedNAT and ensureNAT share it.
NATCache& processNAT() {
  static NATCache cache;
  return cache;
}

std::string cachedNAT() { return processNAT().Cached(); }

std::string ensureNAT(const base::Stop& stop, const std::string& signalingURL, const logging::Logger& log) {
  return processNAT().Ensure(stop, signalingURL, log);
}

}  // namespace ovelis::discovery
