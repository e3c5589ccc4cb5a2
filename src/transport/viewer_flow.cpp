#include "transport/viewer_flow.h"

namespace ovelis::transport {

viewerFlow::gate viewerFlow::Claim(clock::time_point now, clock::duration ackTimeout) {
  if (paused_) return gate::paused;
  if (inFlight_ && now < ackDeadline_) return gate::inFlight;
  inFlight_ = true;
  ackDeadline_ = now + ackTimeout;
  return gate::open;
}

viewerFlow::choice viewerFlow::Choose(const framePlan& plan) const {
  // A device that was just sent this very picture (its own keyframe racing the broadcast) needs
  // nothing; sending it again would only be dropped behind the frame in flight and lose its place.
  if (holds_.source && holds_ == plan.to) return choice::nothing;
  if (plan.keyframe || !holds_.source) return choice::keyframe;
  if (holds_ == plan.from) return plan.unchanged ? choice::nothing : choice::delta;
  return choice::since;
}

}  // namespace ovelis::transport
