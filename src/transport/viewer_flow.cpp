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
  if (plan.keyframe || !plan.from.source || !(holds_ == plan.from)) return choice::keyframe;
  return plan.unchanged ? choice::nothing : choice::delta;
}

}  // namespace ovelis::transport
