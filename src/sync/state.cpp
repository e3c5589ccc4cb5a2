/*
 * Keeps per-tool views (artboards, active artboard, images by artboard, document), registration
 * counts, connection order and the selected tool under one shared mutex. Mutators change state
 * under the exclusive lock, copy the listener list and the values to announce, and notify after
 * unlocking through forEach. forEach's per-listener gate lets RemoveListener wait out calls in
 * flight. Selection follows a SelectTool wish, or the first connected tool when there is none, and
 * falls back in connection order only for automatic choices.
 */
#include "sync/state.h"

#include <algorithm>
#include <mutex>

namespace ovelis::sync {

namespace {

bool hasArtboard(const std::vector<Artboard>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Artboard& a) { return a.ID == id; });
}

}  // namespace

void State::AddListener(Listener* listener) {
  if (listener == nullptr) return;
  // The casts run once here, so notifications only test stored pointers. Adding one listener twice
  // makes two entries, each notified, and RemoveListener drops them all.
  listenerEntry e{listener, dynamic_cast<ToolListener*>(listener), dynamic_cast<ToolImageListener*>(listener),
                  std::make_shared<listenerGate>()};
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(e));
}

void State::RemoveListener(Listener* listener) {
  std::vector<std::shared_ptr<listenerGate>> gates;
  {
    std::unique_lock lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->listener == listener) {
        gates.push_back(it->gate);
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waiting happens after mu_ is released, because a running notification may call back into the
  // state and would block on a held lock.
  for (auto& g : gates) {
    std::unique_lock l(g->mu);
    // Setting removed first stops copies of the list that still hold this entry from starting new
    // calls, so the wait only covers calls already running.
    g->removed = true;
    g->idle.wait(l, [&] { return g->running == 0; });
  }
}

template <class Fn>
void State::forEach(const listenerList& listeners, Fn&& fn) {
  for (const auto& e : listeners) {
    {
      std::lock_guard l(e.gate->mu);
      // Checked and counted under the gate's mutex: either the removal sees this call in running,
      // or this loop sees removed.
      if (e.gate->removed) continue;
      ++e.gate->running;
    }
    // The guard lowers running even if fn throws, and wakes RemoveListener when the last call
    // ends.
    struct leave {
      listenerGate& g;
      ~leave() {
        std::lock_guard l(g.mu);
        if (--g.running == 0) g.idle.notify_all();
      }
    } done{*e.gate};
    fn(e);
  }
}

// Inserts an empty view on first use; callers hold mu_ exclusively.
State::toolView& State::viewLocked(const std::string& tool) { return views_[tool]; }

int State::countLocked(const std::string& tool) const {
  auto it = connected_.find(tool);
  return it == connected_.end() ? 0 : it->second;
}

void State::notifyToolListeners(const listenerList& listeners, const std::string& tool) {
  forEach(listeners, [&](const listenerEntry& l) {
    if (l.tool != nullptr) l.tool->OnActiveToolChanged(tool);
  });
}

// Re-reads the state in its own critical section, so it announces whatever is current by then.
void State::rebroadcastSelected() {
  listenerList listeners;
  std::vector<Artboard> artboards;
  std::string active;
  ImagePtr image;
  {
    std::shared_lock lock(mu_);
    listeners = listeners_;
    auto it = views_.find(selected_);
    // With no selection or no view, empty artboards and an empty active id are still announced,
    // and no image is sent.
    if (!selected_.empty() && it != views_.end()) {
      artboards = it->second.artboards;
      active = it->second.activeArtboard;
      auto img = it->second.images.find(active);
      if (img != it->second.images.end()) image = img->second;
    }
  }
  forEach(listeners, [&](const listenerEntry& l) {
    l.listener->OnArtboardListChanged(artboards, active);
    l.listener->OnActiveArtboardChanged(active);
    if (image) l.listener->OnImageChanged(image, nullptr);
  });
}

void State::RegisterTool(const std::string& tool) {
  if (tool.empty()) return;
  listenerList listeners;
  std::string selected;
  bool selectedNow = false;
  {
    std::unique_lock lock(mu_);
    viewLocked(tool);
    int& count = connected_[tool];
    // Only a tool's first registration appends it to order_, so repeats keep its place; each
    // registration raises the count that UnregisterTool lowers.
    if (count == 0) order_.push_back(tool);
    ++count;
    // An empty selection is filled only when no wish is pending or this tool is the wished one.
    // Any other tool registering while a wish waits stays unselected.
    if (selected_.empty()) {
      if (desiredTool_.empty()) {
        selected_ = tool;
        explicit_ = false;
        selectedNow = true;
      } else if (desiredTool_ == tool) {
        selected_ = tool;
        explicit_ = true;
        selectedNow = true;
      }
    }
    listeners = listeners_;
    selected = selected_;
  }
  // Tool listeners hear the selection on every registration, even when it is unchanged.
  notifyToolListeners(listeners, selected);
  if (selectedNow) rebroadcastSelected();
}

// An empty id is ignored like in RegisterTool: it was never registered, and letting it match an
// empty selection would trigger a spurious fallback.
void State::UnregisterTool(const std::string& tool) {
  if (tool.empty()) return;
  listenerList listeners;
  std::string selected;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = connected_.find(tool);
    int count = 0;
    if (it != connected_.end()) count = --it->second;
    if (count <= 0) {
      if (it != connected_.end()) connected_.erase(it);
      views_.erase(tool);
      order_.erase(std::remove(order_.begin(), order_.end(), tool), order_.end());
      if (selected_ == tool) {
        selected_.clear();
        changed = true;
        // Example: with order A, B, C and A chosen automatically, A leaving selects B. An explicit
        // choice is not replaced and stays empty until the wished tool registers again.
        if (!explicit_) {
          for (const auto& t : order_) {
            if (countLocked(t) > 0) {
              selected_ = t;
              break;
            }
          }
        }
      }
    }
    listeners = listeners_;
    selected = selected_;
  }
  notifyToolListeners(listeners, selected);
  if (changed) rebroadcastSelected();
}

SelectStatus State::SelectTool(const std::string& tool) {
  listenerList listeners;
  std::string selected;
  SelectStatus status;
  {
    std::unique_lock lock(mu_);
    // The wish is kept even for an absent tool, so RegisterTool can select it on arrival.
    desiredTool_ = tool;
    // An empty wish puts the state back into automatic choice.
    explicit_ = !tool.empty();
    if (countLocked(tool) > 0) {
      status = SelectStatus::Streaming;
      // Reselecting the current tool notifies nobody.
      if (selected_ == tool) return status;
      selected_ = tool;
    } else {
      status = SelectStatus::Waiting;
      if (selected_.empty()) return status;
      // The previous tool is dropped rather than kept while the wished one is absent.
      selected_.clear();
    }
    listeners = listeners_;
    selected = selected_;
  }
  notifyToolListeners(listeners, selected);
  rebroadcastSelected();
  return status;
}

std::string State::ActiveTool() const {
  std::shared_lock lock(mu_);
  return selected_;
}

std::vector<std::string> State::ConnectedTools() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& t : order_) {
    if (countLocked(t) > 0) out.push_back(t);
  }
  return out;
}

std::vector<Artboard> State::ToolArtboards(const std::string& tool) const {
  std::shared_lock lock(mu_);
  auto it = views_.find(tool);
  if (it == views_.end()) return {};
  return it->second.artboards;
}

bool State::SetDocument(const std::string& tool, const std::string& documentID) {
  if (documentID.empty()) return false;
  std::unique_lock lock(mu_);
  toolView& v = viewLocked(tool);
  // An empty or unchanged id returns false. The first document is recorded without clearing and
  // also returns false, and no listener is told here.
  if (v.document == documentID) return false;
  bool switched = !v.document.empty();
  v.document = documentID;
  if (switched) {
    // Images and the active id of another document must not leak into this one.
    v.images.clear();
    v.activeArtboard.clear();
  }
  return switched;
}

void State::SetArtboards(const std::string& tool, const std::vector<Artboard>& artboards,
                         const std::string& preferredActive) {
  listenerList listeners;
  std::vector<Artboard> copy;
  std::string active;
  {
    std::unique_lock lock(mu_);
    toolView& v = viewLocked(tool);
    v.artboards = artboards;
    // The active artboard is, in order, the preferred id if listed, the current one if still
    // listed, the first artboard, or none. Example: list [a, b], preferred x, current b keeps b.
    if (!preferredActive.empty() && hasArtboard(v.artboards, preferredActive)) {
      v.activeArtboard = preferredActive;
    } else if (!v.activeArtboard.empty() && hasArtboard(v.artboards, v.activeArtboard)) {
      // keep it
    } else if (!v.artboards.empty()) {
      v.activeArtboard = v.artboards.front().ID;
    } else {
      v.activeArtboard.clear();
    }
    // Changes to a tool that is not selected update its view silently.
    if (tool != selected_ || selected_.empty()) return;
    copy = v.artboards;
    active = v.activeArtboard;
    listeners = listeners_;
  }
  forEach(listeners, [&](const listenerEntry& l) { l.listener->OnArtboardListChanged(copy, active); });
}

bool State::SetActiveArtboard(const std::string& tool, const std::string& artboardID) {
  listenerList listeners;
  {
    std::unique_lock lock(mu_);
    auto it = views_.find(tool);
    // A missing view has no artboards; creating one here would only leave an empty entry behind.
    if (it == views_.end() || !hasArtboard(it->second.artboards, artboardID)) return false;
    it->second.activeArtboard = artboardID;
    if (tool != selected_ || selected_.empty()) return true;
    listeners = listeners_;
  }
  forEach(listeners, [&](const listenerEntry& l) { l.listener->OnActiveArtboardChanged(artboardID); });
  return true;
}

void State::UpdateImage(const std::string& tool, const ImagePtr& image,
                        const std::shared_ptr<const Predecoded>& decoded) {
  if (!image || image->ArtboardID.empty()) return;
  listenerList listeners;
  bool isSelected;
  {
    std::unique_lock lock(mu_);
    // Each artboard keeps its latest image, active or not, so a later SetActiveArtboard or
    // snapshot finds it.
    viewLocked(tool).images[image->ArtboardID] = image;
    isSelected = !selected_.empty() && tool == selected_;
    listeners = listeners_;
  }
  // ToolImage listeners hear every tool's image first; a listener with both interfaces gets two
  // calls for an image of the selected tool.
  forEach(listeners, [&](const listenerEntry& l) {
    if (l.toolImage != nullptr) l.toolImage->OnToolImageChanged(tool, image);
  });
  if (!isSelected) return;
  forEach(listeners, [&](const listenerEntry& l) { l.listener->OnImageChanged(image, decoded); });
}

StateSnapshot State::snapshotLocked(const std::string& tool) const {
  StateSnapshot s;
  s.Tool = tool;
  for (const auto& t : order_) {
    if (countLocked(t) > 0) s.Tools.push_back(t);
  }
  if (tool.empty()) return s;  // nothing selected
  auto it = views_.find(tool);
  if (it == views_.end()) return s;
  s.Artboards = it->second.artboards;
  s.ActiveArtboard = it->second.activeArtboard;
  // Image stays null when no active artboard is set or it has no stored image.
  auto img = it->second.images.find(s.ActiveArtboard);
  if (img != it->second.images.end()) s.Image = img->second;
  return s;
}

StateSnapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  // selected_ is read under the same lock as the view, so the tool and its contents agree.
  return snapshotLocked(selected_);
}

StateSnapshot State::SnapshotForTool(const std::string& tool) const {
  std::shared_lock lock(mu_);
  return snapshotLocked(tool);
}

}  // namespace ovelis::sync
