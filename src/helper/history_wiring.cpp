/*
 * Records design-state images into the history store without making the state's listeners wait for
 * the disk, and purges old history on a timer. OnImageChanged filters each image, keeps only the
 * newest one per tool and artboard in pending_, and queues its key in order_. Only the first image
 * noted while no job is scheduled starts a chain of writeNext jobs on `disk`. Each job saves one
 * image and posts the next, until the queue is empty. The job then clears scheduled_ and wakes
 * Flush. runHistoryCleanup alternates a purge on `disk` with a stoppable sleep, and historyCleanup
 * owns that loop through a child stop.
 */
#include "helper/history_wiring.h"

#include <utility>

namespace ovelis::helper {

namespace {

// Built outside the coroutine: g++ 12 mishandles lambdas made in coroutine bodies.
std::function<std::pair<int, base::Error>()> purgeFn(history::Store& store, int retentionDays) {
  // The store is captured by reference and the retention by value, so each purge uses the setting
  // read for that round.
  return [&store, retentionDays] { return store.Cleanup(retentionDays); };
}

}  // namespace

historyRecorder::historyRecorder(history::Store& store, sync::State& state, logging::Logger log,
                                 asio::any_io_executor disk)
    : store_(store), state_(state), log_(std::move(log)), disk_(std::move(disk)) {
  state_.AddListener(this);
}

historyRecorder::~historyRecorder() {
  state_.RemoveListener(this);
  // Posted jobs capture `this`, so the destructor must join them before the members they use are
  // destroyed.
  jobs_.Join();
}

void historyRecorder::OnImageChanged(const sync::ImagePtr& image, const std::shared_ptr<const sync::Predecoded>&) {
  // Without an artboard id there is no key, and without bytes there is nothing to save.
  if (!image || image->ArtboardID.empty() || image->Bytes.empty()) return;
  std::string tool = state_.ActiveTool();
  if (tool.empty()) return;
  // The time is taken on arrival, not at write time, so an image that waits in the queue is saved
  // under the moment it came in.
  history::TimePoint at = store_.Now();
  // Most images of an edit come within the interval of the last save: dropped here, unhashed.
  if (!store_.Due(tool, image->ArtboardID, at)) return;
  std::string name;
  // The name stays empty when the artboard is not in the tool's current list.
  for (const auto& a : state_.ToolArtboards(tool)) {
    if (a.ID == image->ArtboardID) {
      name = a.Name;
      break;
    }
  }
  // For example, tool "ps" and artboard "a1" give the key "ps|a1".
  std::string key = tool + "|" + image->ArtboardID;
  bool post = false;
  {
    std::lock_guard l(mu_);
    // A replaced entry keeps its old place in order_, because the key is queued only when it is
    // new; the newer image is written in the older one's turn.
    auto [it, added] = pending_.insert_or_assign(key, pendingImage{std::move(tool), std::move(name), image, at});
    if (added) order_.push_back(std::move(key));
    // Deciding under the lock guarantees that at most one writeNext chain is ever queued or
    // running.
    if (!scheduled_) scheduled_ = post = true;
  }
  if (post) jobs_.Post(disk_, [this] { writeNext(); });
}

// One image per job, so other short local calls are not held up behind a backlog.
void historyRecorder::writeNext() {
  pendingImage p;
  {
    std::lock_guard l(mu_);
    if (order_.empty()) {
      scheduled_ = false;
      idle_.notify_all();
      return;
    }
    // Extracting frees the key, so an image for the same artboard that arrives during the save
    // starts a new entry at the back of the queue.
    auto node = pending_.extract(order_.front());
    order_.pop_front();
    p = std::move(node.mapped());
  }
  const sync::ImageData& img = *p.image;
  base::Error err = store_.SaveAt(p.at, p.tool, img.ArtboardID, p.artboardName, img.Format, img.Bytes).second;
  if (err) log_.Warn("history save failed", {{"tool", p.tool}, {"artboard", img.ArtboardID}, {"err", err}});
  // Drops this job's hold on the image bytes before it checks for more work.
  p.image.reset();
  {
    std::lock_guard l(mu_);
    // This is rechecked under the lock, so an image noted during the save either finds scheduled_
    // still true or is picked up by the next post.
    if (order_.empty()) {
      scheduled_ = false;
      idle_.notify_all();
      return;
    }
  }
  jobs_.Post(disk_, [this] { writeNext(); });
}

void historyRecorder::Flush() {
  std::unique_lock l(mu_);
  // Returns at once when no chain is running; otherwise it waits for the notify_all that writeNext
  // sends when the queue empties.
  idle_.wait(l, [&] { return !scheduled_; });
}

asio::awaitable<void> runHistoryCleanup(base::Stop stop, history::Store& store, settings::Store& settings,
                                        logging::Logger log, asio::any_io_executor disk, HistorySleepFn sleep) {
  const base::Clock::duration every = kHistoryCleanupEvery;
  while (!stop.Fired()) {
    // Settings are re-read each round, so a retention change applies from the next purge on.
    auto purge = purgeFn(store, settings.Snapshot().HistoryRetentionDays);
    std::pair<int, base::Error> result = co_await base::OnPool(disk, std::move(purge));
    if (result.second) log.Warn("history cleanup failed", {{"err", result.second}});
    bool fired;
    if (sleep) {
      // Both sleeps return true when the stop fires, which ends the loop without a further purge.
      fired = co_await sleep(stop, every);
    } else {
      fired = co_await base::SleepFor(stop, every);
    }
    if (fired) co_return;
  }
}

historyCleanup::historyCleanup(const base::Stop& stop, history::Store& store, settings::Store& settings,
                               logging::Logger log, const base::Executors& ex, HistorySleepFn sleep)
    : stop_(stop.Child()) {
  // The local executor serves as `disk`; the loop itself runs on the I/O executor.
  tasks_.Spawn(ex.io, runHistoryCleanup(stop_, store, settings, std::move(log), ex.local, std::move(sleep)));
}

historyCleanup::~historyCleanup() {
  // Firing the child stop cuts the sleep short, so Join does not wait out the 24 h.
  stop_.Fire();
  tasks_.Join();
}

}  // namespace ovelis::helper
