// Frame delivery: which frame each session gets when an image changes, with per-session
// baselines so a delta only ever reaches a device that holds the image it applies to.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "sync/encoder.h"
#include "transport/lan_server.h"
#include "transport/mobile_session.h"

namespace ovelis::transport {

void LANServer::OnImageChanged(const sync::ImagePtr& image, const std::shared_ptr<const sync::Predecoded>& decoded) {
  if (!image) return;
  {
    std::lock_guard l(workMu_);
    // A newer image lets the older one's pixels go at once; the same image announced again without
    // them (a selection) keeps those waiting.
    if (image != pendingBroadcast_ || decoded) pendingDecoded_ = decoded;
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

void LANServer::queueFor(std::vector<std::weak_ptr<mobileSession>>& queue, const std::shared_ptr<mobileSession>& s) {
  {
    std::lock_guard l(workMu_);
    for (auto& w : queue) {
      if (w.lock() == s) return;
    }
    queue.push_back(s);
  }
  scheduleImageWork();
}

void LANServer::resendActiveKeyframe(const std::shared_ptr<mobileSession>& s) { queueFor(pendingResend_, s); }

void LANServer::catchUp(const std::shared_ptr<mobileSession>& s) { queueFor(pendingCatchUp_, s); }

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
    std::vector<std::weak_ptr<mobileSession>> resends, catchUps;
    sync::ImagePtr broadcast;
    std::shared_ptr<const sync::Predecoded> decoded;
    std::map<std::string, sync::ImagePtr> tools;
    {
      std::lock_guard l(workMu_);
      resends.swap(pendingResend_);
      catchUps.swap(pendingCatchUp_);
      broadcast = std::move(pendingBroadcast_);
      pendingBroadcast_.reset();
      decoded = std::move(pendingDecoded_);
      pendingDecoded_.reset();
      tools.swap(pendingTool_);
      if (resends.empty() && catchUps.empty() && !broadcast && tools.empty()) {
        workScheduled_ = false;
        return;
      }
    }
    for (auto& [tool, image] : tools) toolImage(tool, image);
    // A newer image makes the catch-ups moot: the broadcast itself brings every device to it.
    if (broadcast) {
      broadcastImage(broadcast, std::move(decoded));
    } else {
      for (auto& w : catchUps) {
        if (auto s = w.lock()) catchUp_(s);
      }
    }
    for (auto& w : resends) {
      if (auto s = w.lock()) resendActiveKeyframe_(s);
    }
  }
}

bool LANServer::broadcastTakesAlpha() const {
  for (auto& s : snapshotSessions()) {
    if (!s->boundTool.empty()) continue;
    if (s->RefusesAlpha()) return false;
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
    std::erase_if(recent_, [&](const auto& r) { return r.second->ArtboardID == image->ArtboardID; });
    log_.Info("transparency handling changed for broadcast", {{"matteOntoWhite", matte}, {"artboard", image->ArtboardID}});
  }
  return matte ? sync::FlattenOntoWhite(image) : image;
}

// The frames of the newest broadcast picture, each made once for every device that needs it.
struct LANServer::pictureFrames final : frameSource {
  LANServer& server;
  bytes deltaFrame;  // from the plan's baseline, when there is one
  std::vector<std::pair<picture, since>> sinceFrames;
  explicit pictureFrames(LANServer& srv) : server(srv) {}
  bytes keyframe() override { return server.newestKeyframe(); }
  bytes delta() override { return deltaFrame; }
  since from(const picture& held) override {
    auto it = std::find_if(sinceFrames.begin(), sinceFrames.end(), [&](const auto& e) { return e.first == held; });
    if (it == sinceFrames.end()) it = sinceFrames.insert(sinceFrames.end(), {held, server.frameSince(held)});
    return it->second;
  }
};

// Each device holds one picture. A device holding the encoder's baseline gets the shared delta;
// one holding an older picture the encoder still keeps gets a delta from that picture (shared by
// every device holding it); the rest get the keyframe. So a slow device, which skips pictures,
// still gets deltas, and a device that asks for a keyframe of its own never costs the others theirs.
void LANServer::broadcastImage(const sync::ImagePtr& original, std::shared_ptr<const sync::Predecoded> decoded) {
  auto image = mattedForBroadcast(original);
  if (!image) return;
  // A matted image is another file: the decoded form is the original's.
  if (image != original) decoded = nullptr;
  auto d = delta_.Decide(image, std::move(decoded));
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

  // An unchanged file was not taken as the new baseline: the picture's pixels are its baseline's.
  sync::ImagePtr encoded = image;
  if (d.Unchanged && plan.from.source) {
    if (auto e = encoderImage(plan.from)) encoded = e;
  }
  recent_.push_back({plan.to, encoded});
  if (recent_.size() > kRecentPictures) recent_.erase(recent_.begin());
  newest_.to = plan.to;
  newest_.view = image;
  newest_.encoded = encoded;
  newest_.keyframe = nullptr;

  // The frames of this picture, each made once for every device that needs it.
  pictureFrames source(*this);
  if (!d.Keyframe && !d.Unchanged && !d.Delta.empty()) {
    source.deltaFrame = std::make_shared<const std::vector<std::uint8_t>>(std::move(d.Delta));
  } else if (!d.Keyframe && !d.Unchanged) {
    plan.keyframe = true;  // an empty delta is no delta
  }
  for (auto& s : snapshotSessions()) {
    if (s->boundTool.empty()) s->Offer(plan, source, d.Keyframe);
  }
}

sync::ImagePtr LANServer::encoderImage(const picture& p) const {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->first == p) return it->second;
  }
  return nullptr;
}

LANServer::frameBytes LANServer::newestKeyframe() {
  if (!newest_.keyframe && newest_.view) {
    auto r = sync::EncodeKeyframe(newest_.view);
    if (!r.Ok()) {
      log_.Error("encode keyframe failed", {{"err", r.err}});
      return nullptr;
    }
    newest_.keyframe = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value));
  }
  return newest_.keyframe;
}

frameSource::since LANServer::frameSince(const picture& held) {
  frameSource::since out;
  auto from = encoderImage(held);
  auto d = from ? delta_.Since(from, newest_.encoded) : sync::Decision{true, {}, false};
  if (d.Unchanged) {
    out.unchanged = true;
  } else if (!d.Keyframe && !d.Delta.empty()) {
    out.frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(d.Delta));
  } else {
    out.keyframe = true;
  }
  return out;
}

// A plan without a baseline: the device gets a delta from the picture it holds, or the keyframe.
void LANServer::catchUp_(const std::shared_ptr<mobileSession>& s) {
  if (!s->boundTool.empty() || !newest_.to.source) return;
  framePlan plan;
  plan.to = newest_.to;
  pictureFrames source(*this);
  s->Offer(plan, source, false);
}

void LANServer::toolImage(const std::string& tool, const sync::ImagePtr& image) {
  frameBytes asIs, flattened;
  for (auto& s : snapshotSessions()) {
    if (s->boundTool != tool) continue;
    bool alphaOK = s->TakesAlpha();
    bool flatten = image->HasAlpha && !alphaOK;
    frameBytes& slot = flatten ? flattened : asIs;
    if (!slot) {
      auto view = flatten ? sync::FlattenOntoWhite(image) : image;
      auto r = sync::EncodeKeyframe(view);
      if (!r.Ok()) {
        log_.Error("encode keyframe failed", {{"err", r.err}, {"tool", tool}});
        return;
      }
      slot = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value));
    }
    s->Deliver(slot, "keyframe", false, picture{image, flatten});
  }
}

// The shared encoder is left alone: the device that asked now holds a picture of its own, and
// the next broadcast sends it a keyframe only if that picture is not the encoder's baseline.
void LANServer::resendActiveKeyframe_(const std::shared_ptr<mobileSession>& s) {
  auto snap = s->snapshot();
  if (!snap.Image) return;
  bool alphaOK = s->TakesAlpha();
  bool flatten = snap.Image->HasAlpha && !alphaOK;
  if (s->FirstPictureAlreadySent(picture{snap.Image, flatten})) return;
  auto view = flatten ? sync::FlattenOntoWhite(snap.Image) : snap.Image;
  auto r = sync::EncodeKeyframe(view);
  if (!r.Ok()) return;
  s->Deliver(std::make_shared<const std::vector<std::uint8_t>>(std::move(r.value)), "keyframe", false,
             picture{snap.Image, flatten});
}

}  // namespace ovelis::transport
