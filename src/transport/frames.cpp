// Frame delivery: which frame each session gets when an image changes, with per-session
// baselines so a delta only ever reaches a device that holds the image it applies to.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "sync/encoder.h"
#include "transport/lan_server.h"
#include "transport/mobile_session.h"

namespace ovelis::transport {

namespace {
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
}

void LANServer::OnImageChanged(const sync::ImagePtr& image) {
  if (!image) return;
  {
    std::lock_guard l(workMu_);
    pendingBroadcast_ = image;
  }
  scheduleImageWork();
}

void LANServer::OnToolImageChanged(const std::string& tool, const sync::ImagePtr& image) {
  if (!image || tool.empty()) return;
  {
    std::lock_guard l(workMu_);
    pendingTool_[tool] = image;
  }
  scheduleImageWork();
}

void LANServer::resendActiveKeyframe(const std::shared_ptr<mobileSession>& s) {
  {
    std::lock_guard l(workMu_);
    for (auto& w : pendingResend_) {
      if (w.lock() == s) return;
    }
    pendingResend_.push_back(s);
  }
  scheduleImageWork();
}

void LANServer::scheduleImageWork() {
  {
    std::lock_guard l(workMu_);
    if (workScheduled_) return;
    workScheduled_ = true;
  }
  tasks_.Post(imageStrand_, [this] { runImageWork(); });
}

void LANServer::runImageWork() {
  for (;;) {
    std::vector<std::weak_ptr<mobileSession>> resends;
    sync::ImagePtr broadcast;
    std::map<std::string, sync::ImagePtr> tools;
    {
      std::lock_guard l(workMu_);
      resends.swap(pendingResend_);
      broadcast = std::move(pendingBroadcast_);
      pendingBroadcast_.reset();
      tools.swap(pendingTool_);
      if (resends.empty() && !broadcast && tools.empty()) {
        workScheduled_ = false;
        return;
      }
    }
    for (auto& [tool, image] : tools) toolImage(tool, image);
    if (broadcast) broadcastImage(broadcast);
    for (auto& w : resends) {
      if (auto s = w.lock()) resendActiveKeyframe_(s);
    }
  }
}

bool LANServer::broadcastTakesAlpha() const {
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    std::lock_guard l(s->mu);
    if (s->handshaked && !s->alphaOK) return false;
  }
  return true;
}

sync::ImagePtr LANServer::mattedForBroadcast(const sync::ImagePtr& image) {
  if (!image) return nullptr;
  bool matte = image->HasAlpha && !broadcastTakesAlpha();
  bool prev = false;
  {
    std::unique_lock l(mu_);
    prev = alphaMatted_;
    alphaMatted_ = matte;
  }
  if (matte != prev) {
    delta_.Reset(image->ArtboardID);
    std::erase_if(decided_, [&](const auto& d) { return d.first.artboard == image->ArtboardID; });
    log_.Info("transparency handling changed for broadcast", {{"matteOntoWhite", matte}, {"artboard", image->ArtboardID}});
  }
  return matte ? sync::FlattenOntoWhite(image) : image;
}

// Each device holds one picture; a delta goes only to a device that holds the very picture the
// encoder's baseline was made from, everyone else gets the keyframe. So a device that asks for a
// keyframe of its own never costs the others their deltas.
void LANServer::broadcastImage(const sync::ImagePtr& original) {
  auto image = mattedForBroadcast(original);
  if (!image) return;
  auto d = delta_.Decide(image);
  framePlan plan;
  plan.to = picture{original, image != original};
  plan.keyframe = d.Keyframe;
  plan.unchanged = d.Unchanged;
  decidedKey key{image->ArtboardID, image->Width, image->Height};
  if (auto it = std::find_if(decided_.begin(), decided_.end(), [&](const auto& e) { return e.first == key; });
      it != decided_.end()) {
    plan.from = it->second;
    decided_.erase(it);
  }
  decided_.push_back({key, plan.to});
  if (decided_.size() > kDecidedPictures) decided_.erase(decided_.begin());

  Bytes keyframe;
  auto getKeyframe = [&]() -> Bytes {
    if (!keyframe) {
      auto r = sync::EncodeKeyframe(image);
      if (!r.Ok()) {
        log_.Error("encode keyframe failed", {{"err", r.err}});
        return nullptr;
      }
      keyframe = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value));
    }
    return keyframe;
  };
  Bytes delta;
  if (!d.Keyframe && !d.Unchanged && !d.Delta.empty()) {
    delta = std::make_shared<const std::vector<std::uint8_t>>(std::move(d.Delta));
  } else if (!d.Keyframe && !d.Unchanged) {
    plan.keyframe = true;  // an empty delta is no delta
  }
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    viewerFlow::choice c;
    bool switched = false;
    {
      std::lock_guard l(s->mu);
      c = s->flow.Choose(plan);
      const auto& held = s->flow.Holds().source;
      switched = !held || held->ArtboardID != image->ArtboardID;
      if (c == viewerFlow::choice::nothing) s->flow.Keep(plan);
    }
    if (c == viewerFlow::choice::nothing) continue;
    Bytes frame = c == viewerFlow::choice::keyframe ? getKeyframe() : delta;
    if (!frame) continue;
    bool isKey = c == viewerFlow::choice::keyframe;
    bool ok = s->sendFrameReason(frame, isKey ? "keyframe" : "delta", isKey && switched && !d.Keyframe);
    std::lock_guard l(s->mu);
    if (ok) {
      s->flow.Got(plan.to);
    } else {
      s->flow.Lost();
    }
  }
}

void LANServer::toolImage(const std::string& tool, const sync::ImagePtr& image) {
  Bytes asIs, flattened;
  for (auto& s : snapshotSessions()) {
    if (s->boundTool != tool) continue;
    bool alphaOK = false;
    {
      std::lock_guard l(s->mu);
      alphaOK = s->alphaOK;
    }
    bool flatten = image->HasAlpha && !alphaOK;
    Bytes& slot = flatten ? flattened : asIs;
    if (!slot) {
      auto view = flatten ? sync::FlattenOntoWhite(image) : image;
      auto r = sync::EncodeKeyframe(view);
      if (!r.Ok()) {
        log_.Error("encode keyframe failed", {{"err", r.err}, {"tool", tool}});
        return;
      }
      slot = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value));
    }
    bool ok = s->sendFrame(slot, "keyframe");
    std::lock_guard l(s->mu);
    if (ok) {
      s->flow.Got(picture{image, flatten});
    } else {
      s->flow.Lost();
    }
  }
}

// The shared encoder is left alone: the device that asked now holds a picture of its own, and
// the next broadcast sends it a keyframe only if that picture is not the encoder's baseline.
void LANServer::resendActiveKeyframe_(const std::shared_ptr<mobileSession>& s) {
  auto snap = s->snapshot();
  if (!snap.Image) return;
  bool alphaOK = false;
  {
    std::lock_guard l(s->mu);
    alphaOK = s->alphaOK;
  }
  bool flatten = snap.Image->HasAlpha && !alphaOK;
  auto view = flatten ? sync::FlattenOntoWhite(snap.Image) : snap.Image;
  auto r = sync::EncodeKeyframe(view);
  if (!r.Ok()) return;
  bool ok = s->sendFrame(std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value)), "keyframe");
  std::lock_guard l(s->mu);
  if (ok) {
    s->flow.Got(picture{snap.Image, flatten});
  } else {
    s->flow.Lost();
  }
}

}  // namespace ovelis::transport
