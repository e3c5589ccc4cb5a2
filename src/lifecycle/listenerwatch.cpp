/*
 * Probes each of the service's listeners on a fixed cadence by dialing its current address, and
 * reports a listener that has stopped answering through the onDead callback, once. watchListeners
 * keeps one probeState per entry, matched by index, and resets it on any successful dial. A
 * listener is marked dead after two refused dials in a row, or after repeated failures that span
 * the failure window. A refusal shortens the wait before the next round so that the second probe
 * comes quickly. DurationText formats the failing time for the warning log, and DialTCP is the
 * default dial.
 */
#include "lifecycle/listenerwatch.h"


#include "platform/net.h"

namespace ovelis::lifecycle {

namespace {

// Failure record for one listener: fails and firstFail describe the current run of consecutive
// failures, refused says whether the last failed dial was refused, and dead stops all later
// probing of it.
struct probeState {
  int fails = 0;
  base::Clock::time_point firstFail{};
  bool refused = false;
  bool dead = false;
};

}  // namespace

std::string DurationText(std::chrono::seconds d) {
  const bool negative = d.count() < 0;
  // Unsigned, so the most negative count has a magnitude too.
  unsigned long long s = static_cast<unsigned long long>(d.count());
  if (negative) s = 0ULL - s;
  // Built from a count and a char: assigning "-" to an empty string trips a false -Wrestrict in g++ 12.
  std::string out(negative ? 1 : 0, '-');
  // Minutes and seconds are not zero-padded: 3725 s gives 1h2m5s and 65 s gives 1m5s.
  if (s >= 3600) {
    out += std::to_string(s / 3600) + "h" + std::to_string((s / 60) % 60) + "m" + std::to_string(s % 60) + "s";
  } else if (s >= 60) {
    out += std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  } else {
    out += std::to_string(s) + "s";
  }
  return out;
}

base::Error DialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error::New("dial tcp " + addr + ": missing port in address");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  // Brackets are removed only from the host part, so "[::1]:80" dials host ::1, port 80.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  platform::TCPProbe p = platform::ProbeTCP(host, port, timeout);
  if (!p.addressError.empty()) return base::Error::New("dial tcp " + addr + ": " + p.addressError);
  if (p.timedOut) return base::Error::Wrap("dial tcp " + addr, base::Error::New("i/o timeout"));
  if (p.err) return base::Error::Wrap("dial tcp " + addr, base::Error::FromCode(p.err));
  return {};
}

void WatchListeners(const base::Stop& stop, const logging::Logger& log, std::vector<ListenerEntry> entries,
                    OnDeadFunc onDead) {
  watchListeners(stop, log, std::move(entries), std::move(onDead), WatchTiming{}, DialTCP);
}

void watchListeners(const base::Stop& stop, const logging::Logger& log, std::vector<ListenerEntry> entries,
                    OnDeadFunc onDead, WatchTiming timing, DialFunc dial,
                    std::function<base::Clock::time_point()> now) {
  std::vector<probeState> states(entries.size());
  auto delay = timing.probeInterval;
  for (;;) {
    // Returns only when the stop fires during a wait; a whole round of probes runs between two
    // waits.
    if (stop.WaitFor(delay)) return;
    auto next = timing.probeInterval;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      probeState& st = states[i];
      if (st.dead) continue;
      std::string addr = entries[i].addr ? entries[i].addr() : std::string();
      // An entry with no address function, or with an empty address, is skipped and its state is
      // left as it was.
      if (addr.empty()) continue;
      base::Error err = dial(addr, timing.dialTimeout);
      if (!err) {
        st = probeState{};
        continue;
      }
      auto t = now();
      // firstFail is the clock time of the first failure in the run, so failingFor is zero on that
      // first failure.
      if (st.fails == 0) st.firstFail = t;
      ++st.fails;
      bool refusedNow = err.Is(std::errc::connection_refused);
      auto failingFor = t - st.firstFail;
      // Adding half a second before truncating rounds to the nearest second, so 1.6 s is logged as
      // 2s.
      auto rounded = std::chrono::duration_cast<std::chrono::seconds>(failingFor + std::chrono::milliseconds(500));
      log.Warn("listener self-dial failed", {{"listener", entries[i].name},
                                             {"addr", addr},
                                             {"consecutive", st.fails},
                                             {"refused", refusedNow},
                                             {"failingFor", DurationText(rounded)},
                                             {"err", err}});
      // With the defaults, a listener refused at 0 s is reprobed after 1 s and is dead if refused
      // again. Timeouts need a second failure at least 60 s after the first.
      if ((refusedNow && st.refused) || (st.fails > 1 && failingFor >= timing.failureWindow)) {
        st.dead = true;
        if (onDead) onDead(entries[i].name, err);
        continue;
      }
      st.refused = refusedNow;
      // One refused listener brings the next round forward to reprobeInterval for every listener.
      if (refusedNow) next = timing.reprobeInterval;
    }
    delay = next;
  }
}

}  // namespace ovelis::lifecycle
