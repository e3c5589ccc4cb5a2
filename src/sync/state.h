// The in-memory picture of what the connected design tools show, and the subscriber interfaces
// through which the servers, discovery, relay and history follow it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sync/image_data.h"

namespace ovelis::sync {

struct Predecoded;

// Every subscriber implements Listener. Calls arrive after the state's lock is released, on the
// thread that made the change, so they may come from several threads at once and may call back
// into the state.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnActiveArtboardChanged(const std::string& artboardID) = 0;
  virtual void OnArtboardListChanged(const std::vector<Artboard>& artboards, const std::string& activeArtboard) = 0;
  // The image need not show the active artboard; listeners filter as they need. `decoded` is the
  // image's decoded form when its publisher made one (else null); the state keeps none, so a
  // listener that wants it holds it only as long as its work on this image lasts.
  virtual void OnImageChanged(const ImagePtr& image, const std::shared_ptr<const Predecoded>& decoded) = 0;
};

// Optional: implemented by a Listener that wants to hear which tool is selected.
class ToolListener {
 public:
  virtual ~ToolListener() = default;
  virtual void OnActiveToolChanged(const std::string& tool) = 0;
};

// Optional: implemented by a Listener that wants every tool's images, selected or not.
class ToolImageListener {
 public:
  virtual ~ToolImageListener() = default;
  virtual void OnToolImageChanged(const std::string& tool, const ImagePtr& image) = 0;
};

enum class SelectStatus { Streaming = 0, Waiting = 1 };

struct StateSnapshot {
  std::string Tool;
  std::vector<std::string> Tools;
  std::vector<Artboard> Artboards;
  std::string ActiveArtboard;
  ImagePtr Image;  // null when no image of the active artboard is stored
};

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A null pointer is ignored. The optional interfaces are discovered here, once.
  void AddListener(Listener* listener);
  // Once this returns, the listener is not called again and no call to it is still running, so
  // it may be destroyed. Must not be called from inside one of its own notifications.
  void RemoveListener(Listener* listener);

  void RegisterTool(const std::string& tool);
  void UnregisterTool(const std::string& tool);
  SelectStatus SelectTool(const std::string& tool);

  std::string ActiveTool() const;
  std::vector<std::string> ConnectedTools() const;
  std::vector<Artboard> ToolArtboards(const std::string& tool) const;

  // True only when the tool switched from one known document to another; the tool's images and
  // active artboard are then forgotten.
  bool SetDocument(const std::string& tool, const std::string& documentID);
  void SetArtboards(const std::string& tool, const std::vector<Artboard>& artboards,
                    const std::string& preferredActive);
  bool SetActiveArtboard(const std::string& tool, const std::string& artboardID);
  // A null image or one without an artboard id is ignored. `decoded`, the image's decoded form if
  // the caller has it, goes to the listeners with this one notification and is not stored.
  void UpdateImage(const std::string& tool, const ImagePtr& image,
                   const std::shared_ptr<const Predecoded>& decoded = nullptr);

  StateSnapshot Snapshot() const;
  StateSnapshot SnapshotForTool(const std::string& tool) const;

 private:
  struct toolView {
    std::vector<Artboard> artboards;
    std::string activeArtboard;
    std::map<std::string, ImagePtr> images;
    std::string document;
  };
  // Notifications run outside the state's lock on copies of the list; the gate lets a removal
  // wait for the calls already under way.
  struct listenerGate {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;       // guarded by mu
    bool removed = false;  // guarded by mu
  };
  struct listenerEntry {
    Listener* listener = nullptr;
    ToolListener* tool = nullptr;            // null when the listener lacks the capability
    ToolImageListener* toolImage = nullptr;  // likewise
    std::shared_ptr<listenerGate> gate;
  };
  using listenerList = std::vector<listenerEntry>;
  // Calls fn(entry) for each listener not removed meanwhile.
  template <class Fn>
  static void forEach(const listenerList& listeners, Fn&& fn);

  toolView& viewLocked(const std::string& tool);
  int countLocked(const std::string& tool) const;
  StateSnapshot snapshotLocked(const std::string& tool) const;
  void rebroadcastSelected();
  static void notifyToolListeners(const listenerList& listeners, const std::string& tool);

  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, toolView> views_;
  std::map<std::string, int> connected_;  // an entry exists only while its count is above 0
  std::vector<std::string> order_;        // tools in the order they became connected
  std::string selected_;
  std::string desiredTool_;
  bool explicit_ = false;  // the selection (or pending wish) came from SelectTool
  listenerList listeners_;
};

}  // namespace ovelis::sync
