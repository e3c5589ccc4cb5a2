// The registry of sessions (one current session per tool) and what the rest of the helper sends
// the plug-ins through it.
#include <future>

#include "pluginbus/session.h"

namespace ovelis::pluginbus {

// ---- registry ----

void Server::register_(const std::shared_ptr<session>& s) {
  // Makes `s` the current session of its tool. Any earlier session of that tool is picked out
  // under the lock but only notified after the lock is released, since mu_ is never held across a
  // write. Registering the same ID again finds itself and supersedes nothing.
  std::shared_ptr<session> old;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = byTool_.find(s->Tool);
    if (it != byTool_.end() && it->second->ID != s->ID) old = it->second;
    sessions_[s->ID] = s;
    byTool_[s->Tool] = s;
  }
  // The "superseded" frame is queued first and the 4005 close queues behind it, so the plug-in can
  // read the notice before the close. The old session stays in sessions_ until its own unregister.
  if (old) {
    log_.Info("superseding earlier session for tool", {{"tool", s->Tool}, {"oldSession", old->ID}, {"newSession", s->ID}});
    old->writeMessage(SupersededMessage());
    old->closeWith(4005, "superseded by newer session");
  }
}

void Server::unregister(const session& s) {
  std::unique_lock<std::shared_mutex> l(mu_);
  sessions_.erase(s.ID);
  // byTool_ is erased only while it still points at this session, so a superseded session that
  // unregisters late does not remove its successor.
  auto it = byTool_.find(s.Tool);
  if (it != byTool_.end() && it->second->ID == s.ID) byTool_.erase(it);
}

// Copies the pointers under a shared lock so callers can write to each session without holding
// mu_. A session that unregisters after the copy may still be written to.
std::vector<std::shared_ptr<session>> Server::snapshotSessions() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::shared_ptr<session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// ---- broadcasts and requests ----

void Server::broadcast(const Outgoing& m) {
  for (auto& s : snapshotSessions()) s->writeMessage(m);
}

void Server::broadcastSettingsChanged() {
  if (settingsStore_) broadcast(SettingsChangedMessage(settingsStore_->Snapshot()));
}

void Server::broadcastShutdown() {
  for (auto& s : snapshotSessions()) s->closeWith(4003, "helper shutting down");
}

// The list is stored under the lock and broadcast after the lock is released, so no write happens
// while mu_ is held.
void Server::UpdateDevices(std::vector<Device> devices) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    currentDevices_ = devices;
  }
  broadcast(DevicesStatusMessage(devices));
}

void Server::SetQRPayload(const std::string& payload) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // An unchanged payload returns while still under the lock, so repeating the same QR payload
    // sends no "status".
    if (qrPayload_ == payload) return;
    qrPayload_ = payload;
  }
  broadcast(QRStatusMessage(payload));
}

void Server::RequestCapture(const std::string& artboardID) {
  auto list = snapshotSessions();
  // With no sessions nothing is sent. Otherwise each write failure is logged with that session's
  // own logger.
  if (list.empty()) {
    log_.Warn("request_capture: no plugin sessions to ask");
    return;
  }
  auto m = RequestCaptureMessage(artboardID);
  for (auto& s : list) {
    s->writeMessage(m, [log = s->Log](base::Error err) {
      if (err) log.Warn("request_capture write failed", {{"err", err}});
    });
  }
}

void Server::SelectArtboard(const std::string& artboardID) {
  // An empty artboard ID sends nothing.
  if (artboardID.empty()) return;
  auto m = SelectArtboardMessage(artboardID);
  for (auto& s : snapshotSessions()) {
    s->writeMessage(m, [log = s->Log](base::Error err) {
      if (err) log.Warn("select_artboard write failed", {{"err", err}});
    });
  }
}

bool Server::OpenImage(const std::string& tool, const std::string& uploadID, const std::string& fileName,
                       const std::string& mimeType, const std::string& path, const std::string& data) {
  // Prefers the tool's current session, otherwise the first session in ID order (std::map order).
  // It then blocks on a promise that the write callback fulfils.
  std::shared_ptr<session> target;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (auto it = byTool_.find(tool); it != byTool_.end()) target = it->second;
    else if (!sessions_.empty()) target = sessions_.begin()->second;
  }
  if (!target) return false;
  // Sandboxed plug-ins cannot read the file: they get the image itself.
  std::optional<std::string_view> inlined;
  if (IsSandboxedTool(target->Tool)) inlined = data;
  // The promise is shared with the callback, so it outlives this call even when the wait below
  // gives up first.
  auto done = std::make_shared<std::promise<base::Error>>();
  auto fut = done->get_future();
  target->writeMessage(OpenImageMessage(uploadID, fileName, mimeType, path, inlined),
                       [done](base::Error err) { done->set_value(std::move(err)); });
  base::Error err;
  // The write queue answers within the write time limit; the margin only guards a stopped bus.
  if (fut.wait_for(timing.writeTimeout + std::chrono::seconds(1)) != std::future_status::ready) {
    err = base::Error::New("write timeout");
  } else {
    try {
      err = fut.get();
    } catch (const std::future_error&) {  // the frame was dropped with a stopped bus
      err = base::Error::New("connection closed");
    }
  }
  if (err) {
    log_.Warn("open_image write failed", {{"err", err}, {"uploadId", uploadID}});
    return false;
  }
  log_.Info("open_image sent", {{"uploadId", uploadID}, {"tool", target->Tool}, {"name", fileName}});
  return true;
}

}  // namespace ovelis::pluginbus
