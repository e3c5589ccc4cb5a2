// A client's cloud relay: the relay messages from the server, and the upload task of a session.
#include "apiclient/http.h"
#include "signaling/client.h"

namespace ovelis::signaling {

namespace {

// Result of one relayPut: an empty error means the store answered 200. The status lets
// uploadRelayFrame tell a 403 refusal, which discards the whole grant bank, apart from other
// failures.
struct putOutcome {
  base::Error err;
  long status = 0;  // the store's answer; 0 when none came
};

// One upload. Only 200 counts; any other answer is "oss put status %d: <first 512 bytes>".
putOutcome relayPut(const base::Stop& stop, const std::string& url, const std::vector<std::uint8_t>& body,
                    std::chrono::milliseconds limit, const std::string& caFile) {
  apiclient::HTTPRequest req;
  req.url = url;
  req.timeout = limit;
  // Caps how much of the answer's body is kept; only the error text below uses it.
  req.maxBody = kRelayErrorBodyBytes;
  req.caFile = caFile;
  auto r = apiclient::Put(req, body, stop);
  // A transport failure reports status 0, so it can never take the 403 branch in uploadRelayFrame.
  if (r.err) return {r.err, 0};
  if (r.value.status == 200) return {};
  return {base::Error::New("oss put status " + std::to_string(r.value.status) + ": " + r.value.body), r.value.status};
}

}  // namespace

// Returns a copy of the pointer taken under mu_, so a caller keeps the session alive even if
// stopRelay clears relay_ meanwhile.
std::shared_ptr<relaySession> Client::activeRelay() {
  std::lock_guard l(mu_);
  return relay_;
}

void Client::notifyRelayChanged() {
  if (OnRelayChanged) OnRelayChanged();
}

void Client::startRelay(const RelayStartPayload& p) {
  // Stopping first keeps at most one session published; the old session's stop fires before the
  // new one replaces it.
  stopRelay("superseded by new relay_start");
  // Ends at the latest with the connection it started on.
  auto s = std::make_shared<relaySession>(p.relaySessionId, p.peerId, relayWidthFor(p.appScreenWidth),
                                          connStop_.Child(), ex_.io, ex_.images);
  {
    std::lock_guard l(mu_);
    relay_ = s;
  }
  // The loop owns its own pointer to the session. Spawning it in relayTasks_ lets WaitRelayIdle
  // wait for it.
  relayTasks_.Spawn(ex_.io, relayUploadLoop(s));
  // Asks for grants at once. A frame made before any grant arrives is requeued until one does.
  requestGrants(kRelayGrantBatch);
  notifyRelayChanged();
}

void Client::stopRelay(const std::string& reason) {
  std::shared_ptr<relaySession> s;
  {
    std::lock_guard l(mu_);
    // The exchange under the lock hands the session to only one of several concurrent callers; the
    // others see null and return without firing or logging.
    s = std::exchange(relay_, nullptr);
  }
  if (!s) return;
  s->stop.Fire();
  log_.Info("relay stopped", {{"session", s->id}, {"reason", reason}});
  notifyRelayChanged();
}

void Client::RelayImage(sync::ImagePtr image) {
  if (!image) return;
  // Images that arrive while no relay is active are dropped.
  if (auto s = activeRelay()) s->setLatest(std::move(image));
}

std::optional<RelayDevice> Client::RelayWatcher() {
  std::lock_guard l(mu_);
  if (!relay_) return std::nullopt;
  RelayDevice d;
  if (auto it = peers_.find(relay_->peerID); it != peers_.end()) d = it->second;
  // A peer that is unknown, or known without a name, is shown with the session id and a fixed
  // name.
  if (d.Name.empty()) {
    d.ID = relay_->id;
    d.Name = "手机";
  }
  return d;
}

asio::awaitable<bool> Client::WaitRelayIdle(base::Clock::duration limit) { co_return co_await relayTasks_.Wait(limit); }

// Acks are only logged; they do not touch grants or the baseline.
void Client::HandleRelayAck(const RelayAckPayload& p) { log_.Debug("relay frame acked by app", {{"seq", p.seq}}); }

void Client::HandleRelayStop(const RelayStopPayload& p) { stopRelay("server: " + p.reason); }

void Client::HandleRelayGrant(const RelayGrantPayload& p) {
  auto s = activeRelay();
  // Grants for a stopped or superseded session are ignored.
  if (!s || s->id != p.relaySessionId) return;
  auto grants = decodeGrants(p.grants);
  auto expires = grantExpiry(p.expiresInSec, opts_.now());
  // A decode error wins over an expiry error, and either one rejects the whole batch; no grant of
  // it is added.
  base::Error err = grants.err ? grants.err : expires.err;
  if (err) {
    if (mayWarn()) log_.Warn("relay grants refused", {{"session", s->id}, {"err", err}});
    return;
  }
  s->addGrants(std::move(grants.value), expires.value);
}

void Client::HandleRelayStart(const RelayStartPayload& p) {
  // The session must exist before the snapshot below is offered, or RelayImage would find no
  // session and drop it.
  startRelay(p);
  log_.Info("relay started", {{"session", p.relaySessionId},
                              {"peer", p.peerId},
                              {"appScreenWidth", p.appScreenWidth},
                              {"scaleWidth", relayWidthFor(p.appScreenWidth)}});
  // The first frame can go out before the plug-in sends anything new.
  auto snap = state_.SnapshotForTool(tool_);
  // Only a snapshot of the current tool seeds the first frame; otherwise the loop waits for the
  // requested capture.
  if (snap.Tool == tool_ && snap.Image) RelayImage(snap.Image);
  if (OnRequestCapture) {
    log_.Info("requesting fresh capture from plugin (relay)");
    // Posting runs the plug-in callback on the io executor instead of inside this handler. The
    // init-capture copies the callback, so a later reassignment does not affect this call.
    tasks_.Post(ex_.io, [fn = OnRequestCapture] { fn(""); });
  }
}

void Client::HandleRelayNeedKeyframe() {
  auto s = activeRelay();
  if (!s) return;
  log_.Info("app requested relay keyframe resync");
  s->forceKeyframe();
  auto snap = state_.SnapshotForTool(tool_);
  if (snap.Tool == tool_ && snap.Image) s->setLatest(snap.Image);
  // Wakes the loop even when no snapshot was set, so a pending image is encoded under the forced
  // keyframe.
  s->wake();
}

asio::awaitable<void> Client::relayUploadLoop(std::shared_ptr<relaySession> s) {
  std::optional<base::Clock::time_point> last;  // when the last upload ended
  for (;;) {
    // A true result means the session stopped.
    if (co_await s->waitWake()) break;
    if (last) {
      auto since = opts_.now() - *last;
      // Uploads are spaced by kRelayUploadInterval measured from the end of the last one. If 200
      // ms have passed since then, the loop sleeps the interval minus 200 ms. A stop during the
      // sleep ends the loop.
      if (since < kRelayUploadInterval && co_await opts_.sleep(s->stop, kRelayUploadInterval - since)) break;
    }
    auto image = s->takeLatest();
    // Nothing pending; the loop goes back to waiting for the next wake.
    if (!image) continue;
    std::function<relayFrame()> work = [this, s, image] { return makeRelayFrame(*s, image, opts_.now(), log_); };
    // The lambda holds its own pointer to the session, so encoding on the image pool cannot
    // outlive the session.
    relayFrame f = co_await base::OnPool(ex_.images, std::move(work));
    // The session may have stopped while the frame was encoded; the frame is then dropped.
    if (s->stop.Fired()) break;
    if (f.kind.empty() || f.body.empty()) {
      if (!f.failed) log_.Debug("relay frame skipped: nothing changed");
      continue;
    }

    std::size_t remaining = 0;
    // A grant that expired while the frame was made is not used either.
    if (auto n = s->discardExpiredGrants(opts_.now()); n > 0) {
      log_.Info("relay grants expired unused; discarded", {{"count", static_cast<std::int64_t>(n)}});
    }
    // takeGrant reports through remaining how many grants are still banked after this one.
    auto grant = s->takeGrant(remaining);
    if (!grant) {
      // The encoder already holds this image as its reference: the cleared baseline makes the
      // retry a keyframe. The grants' arrival wakes the task.
      s->clearBaseline();
      // Requeues this image only if no newer one has arrived in the meantime.
      s->setLatestIfEmpty(f.image);
      requestGrants(kRelayGrantBatch);
      continue;
    }
    // Refilling below the low-water mark, before the bank is empty, keeps the next frame from
    // waiting on grants.
    if (remaining < kRelayGrantLowWater) requestGrants(kRelayGrantBatch);
    co_await uploadRelayFrame(*s, *grant, f, last);
    if (s->stop.Fired()) break;
  }
}

// The lambda captures f by reference. That holds because the caller awaits this coroutine to its
// end. last is set here whether the upload succeeds or fails.
asio::awaitable<void> Client::uploadRelayFrame(relaySession& s, const relayGrant& grant, relayFrame& f,
                                               std::optional<base::Clock::time_point>& last) {
  // The artboard id is copied before the upload, so every later log and reset uses the id this
  // frame was made from.
  const std::string artboard = f.image->ArtboardID;
  std::function<putOutcome()> put = [this, stop = s.stop, url = grant.PutURL, &f] {
    return relayPut(stop, url, f.body, opts_.relayPutLimit, opts_.relayCAFile);
  };
  // The PUT blocks, so it runs on the blocking pool rather than the image pool.
  putOutcome out = co_await base::OnPool(ex_.blocking, std::move(put));
  // Failures are paced like successes, so a refusing store and a server handing out fresh grants
  // cannot spin.
  last = opts_.now();
  if (s.stop.Fired()) co_return;
  if (out.err) {
    log_.Warn("relay frame upload failed", {{"seq", grant.Seq}, {"err", out.err}});
    // The store refused the grant, so the rest of the bank is discarded and a fresh batch is
    // requested.
    if (out.status == 403) {
      auto dropped = s.dropGrants();
      log_.Info("relay grant refused by OSS; discarded the bank", {{"dropped", static_cast<std::int64_t>(dropped)}});
      requestGrants(kRelayGrantBatch);
    }
    // The app never received this frame. Resetting the encoder and the baseline makes the retry a
    // keyframe that does not depend on it.
    s.enc.Reset(artboard);
    s.clearBaseline();
    s.setLatestIfEmpty(f.image);
    co_return;
  }
  auto c = current();
  std::string ready =
      RelayFrameReadyMessage(grant.Seq, f.kind, grant.Key, static_cast<std::int64_t>(f.body.size()), artboard);
  auto err = co_await writeJSON(std::move(c), std::move(ready), opts_.writeLimit);
  if (err) {
    log_.Warn("relay frame_ready notify failed", {{"seq", grant.Seq}, {"err", err}});
    // The frame is in the store but the app was not told of it, so the next frame must again be a
    // keyframe. The image is not requeued here.
    s.enc.Reset(artboard);
    s.clearBaseline();
    co_return;
  }
  // The baseline moves only once the app has been told of a keyframe; a delta frame leaves it
  // unchanged.
  if (f.kind == "keyframe") s.setBaseline(artboard);
  log_.Info("relay frame uploaded",
            {{"seq", grant.Seq},
             {"kind", f.kind},
             {"bytes", static_cast<std::int64_t>(f.body.size())},
             {"size", std::to_string(f.image->Width) + "x" + std::to_string(f.image->Height)}});
}

}  // namespace ovelis::signaling
