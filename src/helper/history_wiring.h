// The preview history in the service: the recorder that feeds the store from the design state,
// and the daily purge of old day folders.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/runtime.h"
#include "base/stop.h"
#include "base/task_group.h"
#include "history/store.h"
#include "logging/logger.h"
#include "settings/store.h"
#include "sync/state.h"

namespace ovelis::helper {

// Saves the selected tool's images. Listeners must not block and a save hashes and writes
// megabytes, so the call only notes the image; the writes run one at a time on `disk`. An image
// that arrives while its artboard's previous one still waits replaces it: only the newest is
// written, with the time it arrived.
class historyRecorder final : public sync::Listener {
 public:
  // Listens to `state` from here until destroyed; `store` and `disk` must outlive it.
  historyRecorder(history::Store& store, sync::State& state, logging::Logger log, asio::any_io_executor disk);
  // Stops listening, then waits for the writes already queued.
  ~historyRecorder() override;
  historyRecorder(const historyRecorder&) = delete;
  historyRecorder& operator=(const historyRecorder&) = delete;

  void OnActiveArtboardChanged(const std::string&) override {}
  void OnArtboardListChanged(const std::vector<sync::Artboard>&, const std::string&) override {}
  void OnImageChanged(const sync::ImagePtr& image, const std::shared_ptr<const sync::Predecoded>& decoded) override;

  // Blocks until every image noted so far is written or skipped.
  void Flush();

 private:
  struct pendingImage {
    std::string tool;
    std::string artboardName;
    sync::ImagePtr image;
    history::TimePoint at;
  };
  void writeNext();

  history::Store& store_;
  sync::State& state_;
  const logging::Logger log_;
  const asio::any_io_executor disk_;
  std::mutex mu_;  // guards pending_, order_ and scheduled_
  std::condition_variable idle_;
  std::map<std::string, pendingImage> pending_;  // by tool + "|" + artboard id
  std::deque<std::string> order_;                // keys of pending_, oldest first
  bool scheduled_ = false;                       // a writeNext is queued or running
  base::TaskGroup jobs_;
};

using HistorySleepFn = std::function<asio::awaitable<bool>(base::Stop, base::Clock::duration)>;

inline constexpr std::chrono::hours kHistoryCleanupEvery{24};

// Purges at once and then every 24 h until `stop`, with the retention the settings hold at that
// moment; the purge itself runs on `disk`. Failures are logged, never returned. `sleep` defaults to
// base::SleepFor.
asio::awaitable<void> runHistoryCleanup(base::Stop stop, history::Store& store, settings::Store& settings,
                                        logging::Logger log, asio::any_io_executor disk, HistorySleepFn sleep = {});

// Runs runHistoryCleanup on the I/O executor from construction until `stop` fires or this is
// destroyed, which waits for it to end.
class historyCleanup {
 public:
  historyCleanup(const base::Stop& stop, history::Store& store, settings::Store& settings, logging::Logger log,
                 const base::Executors& ex, HistorySleepFn sleep = {});
  ~historyCleanup();
  historyCleanup(const historyCleanup&) = delete;
  historyCleanup& operator=(const historyCleanup&) = delete;

 private:
  base::Stop stop_;
  base::TaskGroup tasks_;
};

}  // namespace ovelis::helper
