/*
 * Keeps three kinds of limit state: a token bucket refilled from the time each call passes in, a
 * per-key gate that delays repeated requests and merges them into the newest one, and a
 * mutex-guarded count of open connections per address. The bucket and the gate take no lock and
 * read no clock, so the caller serialises calls and supplies the time.
 */
#include "transport/device_limits.h"

#include <algorithm>
#include <cmath>

namespace ovelis::transport {

controlBudget::controlBudget(int burst, double perSecond)
    : burst_(std::max(1, burst)), perSecond_(std::max(0.001, perSecond)), tokens_(burst_) {}

void controlBudget::refill(limitClock::time_point now) {
  // Time that stands still or goes backwards adds nothing and does not move last_, and the first
  // call only records the time. With burst 5, 2 per second and 0 tokens, 0.75 s later gives 1.5
  // tokens.
  if (last_ && now > *last_) {
    double dt = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(burst_, tokens_ + dt * perSecond_);
  }
  if (!last_ || now > *last_) last_ = now;
}

bool controlBudget::Take(limitClock::time_point now) {
  refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

limitClock::time_point controlBudget::NextToken(limitClock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0) return now;
  // With 0.4 tokens at 2 per second this is 0.3 s, rounded up to the clock's tick so the returned
  // time is not before the token is due.
  auto wait = std::chrono::duration<double>((1.0 - tokens_) / perSecond_);
  return now + std::chrono::ceil<limitClock::duration>(wait);
}

requestGate::requestGate(limitClock::duration floor, std::size_t maxKeys)
    : floor_(floor), maxKeys_(std::max<std::size_t>(1, maxKeys)) {}

void requestGate::prune(limitClock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    // Only entries with nothing held and whose floor has passed are forgotten; a returning key
    // then counts as new and is sent at once.
    if (!it->second.held && now - it->second.lastSent >= floor_) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

bool requestGate::Offer(const std::string& key, std::string value, limitClock::time_point now) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // A new key is sent at once; when the table is full it first tries pruning, and drops the
    // request if no room frees up.
    if (keys_.size() >= maxKeys_) prune(now);
    if (keys_.size() >= maxKeys_) {
      ++dropped_;
      return false;
    }
    keys_.emplace(key, entry{now, std::nullopt, 0});
    return true;
  }
  entry& e = it->second;
  if (!e.held && now - e.lastSent >= floor_) {
    e.lastSent = now;
    return true;
  }
  // The sequence number is fixed when holding starts, so Due orders by first hold, while each
  // later offer replaces the value.
  if (!e.held) e.heldSeq = ++seq_;
  e.held = std::move(value);
  return false;
}

std::vector<std::pair<std::string, std::string>> requestGate::Due(limitClock::time_point now) {
  std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>> due;
  for (auto& [key, e] : keys_) {
    if (e.held && now - e.lastSent >= floor_) {
      due.push_back({e.heldSeq, {key, std::move(*e.held)}});
      e.held.reset();
      // Counting the release as a send makes later repeats wait a full floor again.
      e.lastSent = now;
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(due.size());
  for (auto& d : due) out.push_back(std::move(d.second));
  return out;
}

std::optional<limitClock::time_point> requestGate::NextDue() const {
  std::optional<limitClock::time_point> next;
  for (const auto& [key, e] : keys_) {
    if (!e.held) continue;
    auto t = e.lastSent + floor_;
    if (!next || t < *next) next = t;
  }
  return next;
}

connLimiter::connLimiter(int maxTotal, int maxPerAddress) : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

bool connLimiter::Acquire(const std::string& address) {
  std::lock_guard l(mu_);
  // A cap of zero or less is no cap.
  if (maxTotal_ > 0 && total_ >= maxTotal_) return false;
  if (!address.empty() && maxPerAddress_ > 0) {
    // The per-address entry is created only when that cap applies, and Release erases it at zero,
    // so the map holds only addresses with open connections.
    int& n = perAddress_[address];
    if (n >= maxPerAddress_) return false;
    ++n;
  }
  ++total_;
  return true;
}

void connLimiter::Release(const std::string& address) {
  std::lock_guard l(mu_);
  --total_;
  if (address.empty()) return;
  auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  if (--it->second <= 0) perAddress_.erase(it);
}

int connLimiter::Open() const {
  std::lock_guard l(mu_);
  return total_;
}

}  // namespace ovelis::transport
