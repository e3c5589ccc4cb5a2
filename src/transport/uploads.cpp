// Images sent from devices: staged privately on disk, handed to the design tool, answered once.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "transport/lan_server.h"
#include "transport/viewer_protocol.h"
#include "transport/mobile_session.h"
#include "transport/upload_staging.h"
#include "platform/files.h"

namespace ovelis::transport {

namespace {
// Status is "ok" or "error". sendText only queues, so this never waits on the device; a full
// control queue refuses the acknowledgement.
void sendUploadAck(mobileSession& s, const std::string& uploadId, const std::string& status,
                   const std::string& message) {
  s.sendText(ImageUploadAckMessage(uploadId, status, message));
}
}  // namespace

void LANServer::handleImageUpload(const std::shared_ptr<mobileSession>& s, imageUpload up,
                                  const std::string& malformed, base::ByteBudget::Share held) {
  // A payload without an upload id is only logged, with no acknowledgement, and no slot is taken.
  if (!malformed.empty()) {
    s->log.Warn("image_upload: malformed payload", {{"err", malformed}});
    return;
  }
  bool full = false;
  {
    std::lock_guard l(uploadMu_);
    // operator[] starts an unseen session at zero. With maxUploadsPerDevice of 3, a fourth
    // concurrent upload finds n == 3 and is refused. The slot taken here is given back by
    // uploadDone on rejection, on completion, or when the same id replaces it.
    int& n = uploadsBySession_[s->id];
    full = n >= opts_.maxUploadsPerDevice;
    if (!full) ++n;
  }
  if (full) {
    // Each one holds a staged file and a request to the design tool until it is answered.
    s->log.Warn("image_upload rejected", {{"uploadId", up.uploadID}, {"reason", "too many uploads in progress"}});
    sendUploadAck(*s, up.uploadID, "error", "too many uploads in progress");
    return;
  }
  // Decoding, writing and handing over to the design tool is not work for an I/O thread. The
  // share of the incoming budget goes along with the data and is given back with it, once the
  // image is staged and handed on (or rejected).
  tasks_.Post(ex_.blocking, [this, s, up = std::move(up), held = std::move(held)]() mutable {
    const std::string& uploadId = up.uploadID;
    const std::string& fileName = up.fileName;
    const std::string& mimeType = up.mimeType;
    std::string& data = up.data;

    // Every failure after the slot was taken goes through here, so the slot is given back before
    // the device is told.
    auto reject = [&](const std::string& reason) {
      uploadDone(s->id);
      s->log.Warn("image_upload rejected", {{"uploadId", uploadId}, {"reason", reason}});
      sendUploadAck(*s, uploadId, "error", reason);
    };
    std::vector<std::uint8_t> bytes;
    // An empty decoded image is treated like undecodable data.
    if (!DecodeBase64(data, bytes) || bytes.empty()) return reject("image data could not be decoded");
    if (!OnImageUpload) return reject("this design tool cannot open uploaded images");
    // The folder is looked up and checked for each upload, so a folder removed or changed between
    // uploads is recreated or refused at that point.
    auto dir = UploadStagingDir(opts_.uploadParent);
    if (!dir.Ok()) {
      s->log.Warn("upload staging folder unusable", {{"err", dir.err}});
      return reject("could not stage the image on disk");
    }
    auto path = WriteUploadTemp(dir.value, UploadExtension(fileName, mimeType), bytes);
    if (!path.Ok()) {
      s->log.Warn("upload staging failed", {{"err", path.err}});
      return reject("could not stage the image on disk");
    }

    // The timer gets a strand of its own, so its wait and the cancels posted to it run one at a
    // time, even though completion can come from any thread.
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex_.io), opts_.uploadTimeout);
    std::optional<pendingUpload> replaced;
    std::uint64_t gen = 0;
    {
      std::lock_guard l(uploadMu_);
      // The generation tells this staging apart from an earlier or later one under the same upload
      // id.
      gen = ++uploadGen_;
      // The old entry is taken out and replaced under one lock, so no completion can see the id
      // half-updated.
      if (auto it = uploads_.find(uploadId); it != uploads_.end()) replaced = std::move(it->second);
      uploads_[uploadId] = pendingUpload{s->id, path.value, timer, gen};
    }
    if (replaced) {
      uploadDone(replaced->sessionID);
      // The same id again: the older staging is abandoned rather than leaked.
      asio::post(replaced->timer->get_executor(), [t = replaced->timer] { t->cancel(); });
      if (auto ec = platform::Remove(replaced->path); ec && ec != std::errc::no_such_file_or_directory) {
        log_.Debug("upload temp cleanup failed", {{"path", replaced->path}, {"err", base::Error::FromCode(ec)}});
      }
    }
    timer->async_wait([this, uploadId, gen](const boost::system::error_code& ec) {
      // Only an expiry completes the upload. The generation stops an older timer that had already
      // fired from completing a newer upload that reused the id: its gen no longer matches, and
      // completeUpload returns.
      if (!ec) completeUpload(uploadId, gen, false, "the design tool did not respond");
    });
    s->log.Info("image_upload staged", {{"uploadId", uploadId},
                                        {"name", fileName},
                                        {"bytes", static_cast<std::int64_t>(bytes.size())},
                                        {"path", path.value}});
    // The decoded copy is freed before waiting on the design tool. data still holds the base64
    // text, which is moved into the hand-over rather than copied.
    std::vector<std::uint8_t>().swap(bytes);  // on disk now
    ImageUpload handed{uploadId, fileName, mimeType, path.value, std::move(data)};
    // A false return means nothing took the request, so the device is answered at once instead of
    // after the timeout.
    if (!OnImageUpload(handed)) completeUpload(uploadId, gen, false, "no design tool is connected");
  });
}

void LANServer::uploadDone(const std::string& sessionID) {
  std::lock_guard l(uploadMu_);
  auto it = uploadsBySession_.find(sessionID);
  // The entry is erased at zero, so the map only holds sessions with uploads in flight.
  if (it != uploadsBySession_.end() && --it->second <= 0) uploadsBySession_.erase(it);
}

void LANServer::CompleteUpload(const std::string& uploadId, bool ok, const std::string& message) {
  // Without a generation, whichever staging is pending under this id is completed.
  completeUpload(uploadId, std::nullopt, ok, message);
}

void LANServer::completeUpload(const std::string& uploadId, std::optional<std::uint64_t> generation, bool ok,
                               const std::string& message) {
  pendingUpload u;
  {
    std::lock_guard l(uploadMu_);
    // An unknown id means this upload was already completed by the tool, the timeout or a refusal.
    // Only the first of these acts, so the device gets one acknowledgement and the file is removed
    // once.
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return;
    if (generation && it->second.generation != *generation) return;
    u = std::move(it->second);
    uploads_.erase(it);
  }
  uploadDone(u.sessionID);
  asio::post(u.timer->get_executor(), [t = u.timer] { t->cancel(); });
  // A file that is already gone is not logged.
  if (auto ec = platform::Remove(u.path); ec && ec != std::errc::no_such_file_or_directory) {
    log_.Debug("upload temp cleanup failed", {{"path", u.path}, {"err", base::Error::FromCode(ec)}});
  }
  std::string status = ok ? "ok" : "error";
  log_.Info("image_upload result", {{"uploadId", uploadId}, {"status", status}, {"message", message}});
  // The device may have disconnected meanwhile; the file is still removed, and only the
  // acknowledgement is skipped.
  if (auto s = findSession(u.sessionID)) sendUploadAck(*s, uploadId, status, message);
}

}  // namespace ovelis::transport
