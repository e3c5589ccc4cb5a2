// The per-device half of frame delivery, free of I/O: whether a device can take a frame now
// (paused, one frame in flight until acknowledged or its deadline passes) and which picture it
// holds, so that a delta only ever goes to a device holding the exact picture it applies to.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sync/image_data.h"

namespace ovelis::transport {

// One picture a device can hold: a design-state image as it was sent (flattened onto white or
// not). Holding the image itself keeps its identity from being reused by a newer one.
struct picture {
  sync::ImagePtr source;
  bool matted = false;
  bool operator==(const picture& o) const { return source == o.source && matted == o.matted; }
};

// What the image work found for one image, handed to every device that follows it; each device
// picks its frame from it.
struct framePlan {
  picture from;             // what a delta applies to; empty when there is no delta
  picture to;               // what the device holds after either frame
  bool keyframe = false;    // the encoder wants a keyframe for everyone
  bool unchanged = false;   // nothing to send to a device that holds `from`
};

class viewerFlow {
 public:
  using clock = std::chrono::steady_clock;
  enum class gate { open, paused, inFlight };
  // since: the device holds an older picture than the plan's baseline; a delta from it may do.
  enum class choice { keyframe, delta, since, nothing };

  // Whether a frame may go now; when open, the frame counts as in flight until Acked or until
  // `ackTimeout` has passed.
  gate Claim(clock::time_point now, clock::duration ackTimeout);
  // The claimed frame did not go out after all.
  void Unclaim() { inFlight_ = false; }
  // True when the device was owed a frame meanwhile (see Missed).
  bool Acked() {
    inFlight_ = false;
    bool owed = missed_;
    missed_ = false;
    return owed;
  }
  void SetPaused(bool p) { paused_ = p; }
  bool Paused() const { return paused_; }
  // A new handshake: nothing in flight, not paused.
  void Restart() {
    inFlight_ = false;
    paused_ = false;
    missed_ = false;
  }

  choice Choose(const framePlan& plan) const;
  // The device was sent a frame that leaves it holding `p`.
  void Got(picture p) { holds_ = std::move(p); }
  // A newer picture could not go out (a frame in flight, the writer busy): the device keeps what
  // it holds and is owed the newest once it acknowledges.
  void Missed() { missed_ = true; }
  // A plan that sends nothing still moves a device that held `from` on to `to`.
  void Keep(const framePlan& plan) {
    if (holds_ == plan.from) holds_ = plan.to;
  }
  const picture& Holds() const { return holds_; }

 private:
  bool paused_ = false;
  bool inFlight_ = false;
  bool missed_ = false;
  clock::time_point ackDeadline_{};
  picture holds_;
};

}  // namespace ovelis::transport
