// Frame delivery: which frame each session gets when an image changes, with per-session
// baselines so a delta only ever reaches a device that holds the image it applies to.
#include <boost/asio/post.hpp>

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
  asio::post(imageStrand_, [this] { runImageWork(); });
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
    log_.Info("transparency handling changed for broadcast", {{"matteOntoWhite", matte}, {"artboard", image->ArtboardID}});
  }
  return matte ? sync::FlattenOntoWhite(image) : image;
}

void LANServer::broadcastImage(const sync::ImagePtr& original) {
  auto image = mattedForBroadcast(original);
  if (!image) return;
  auto d = delta_.Decide(image);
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
  }
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    bool switched = false, sizeDiffers = false;
    {
      std::lock_guard l(s->mu);
      switched = s->baselineArtboard != image->ArtboardID;
      sizeDiffers = s->baselineW != image->Width || s->baselineH != image->Height;
    }
    if (d.Keyframe || switched || sizeDiffers) {
      auto k = getKeyframe();
      if (!k) continue;
      bool ok = s->sendFrameReason(k, "keyframe", switched && !d.Keyframe);
      std::lock_guard l(s->mu);
      if (ok) {
        s->setBaselineLocked(image->ArtboardID, image->Width, image->Height);
      } else {
        s->clearBaselineLocked();
      }
    } else if (delta) {
      if (!s->sendFrame(delta, "delta")) {
        std::lock_guard l(s->mu);
        s->clearBaselineLocked();
      }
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
      s->setBaselineLocked(image->ArtboardID, image->Width, image->Height);
    } else {
      s->clearBaselineLocked();
    }
  }
}

void LANServer::resendActiveKeyframe_(const std::shared_ptr<mobileSession>& s) {
  auto snap = s->snapshot();
  if (!snap.Image) return;
  bool alphaOK = false;
  {
    std::lock_guard l(s->mu);
    alphaOK = s->alphaOK;
  }
  auto view = snap.Image->HasAlpha && !alphaOK ? sync::FlattenOntoWhite(snap.Image) : snap.Image;
  auto r = sync::EncodeKeyframe(view);
  if (!r.Ok()) return;
  if (s->boundTool.empty()) delta_.Reset(snap.Image->ArtboardID);
  bool ok = s->sendFrame(std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value)), "keyframe");
  std::lock_guard l(s->mu);
  if (ok) {
    s->setBaselineLocked(snap.Image->ArtboardID, snap.Image->Width, snap.Image->Height);
  } else {
    s->clearBaselineLocked();
  }
}

}  // namespace ovelis::transport
