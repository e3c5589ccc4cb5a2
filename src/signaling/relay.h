// The cloud relay's bookkeeping: one session per client while an app that can reach nothing else
// watches through object storage. The upload task (client.h, relay.cpp) takes the newest image,
// turns it into a keyframe or a delta of the session's own encoder, PUTs it with a grant from the
// bank and tells the app which object to fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.h"
#include "base/error.h"
#include "base/stop.h"
#include "logging/logger.h"
#include "sync/delta.h"
#include "sync/image_data.h"

namespace ovelis::signaling {

inline constexpr int kRelayGrantBatch = 20;
inline constexpr std::size_t kRelayGrantLowWater = 5;
inline constexpr std::chrono::seconds kRelayGrantMargin{60};
inline constexpr std::chrono::seconds kRelayGrantDefaultLife{840};
inline constexpr std::chrono::seconds kRelayUploadInterval{2};
inline constexpr std::size_t kRelayErrorBodyBytes = 512;

// Twice the app's screen width, the width clamped to 720..1600 first; 2160 when it is unknown.
int relayWidthFor(std::int64_t appScreenWidth);

struct relayGrant {
  std::int64_t Seq = 0;
  std::string Key;
  std::string PutURL;
  base::Clock::time_point expires{};
};

// Grants of one "relay_grant" message, checked: every entry an object with a whole "seq", a
// non-empty "key" and an https "putUrl". One bad entry refuses the whole batch.
base::Result<std::vector<relayGrant>> decodeGrants(const nlohmann::json& grants);

// When grants handed out with this "expiresInSec" stop being used: 60 s early, 840 s when the
// server gave no lifetime. An error when the lifetime cannot be represented from `now`.
base::Result<base::Clock::time_point> grantExpiry(std::int64_t expiresInSec, base::Clock::time_point now);

// The state one relay session shares between the reader (grants, keyframe requests), the state's
// listener threads (images) and its upload task. mu_ is never held during encoding or I/O.
class relaySession {
 public:
  // `images`: the pool the encoder shares one image's work with (none: all on the upload task).
  relaySession(std::string id, std::string peerID, int maxWidth, base::Stop stop, asio::any_io_executor ex,
               asio::any_io_executor images = {});
  ~relaySession();
  relaySession(const relaySession&) = delete;
  relaySession& operator=(const relaySession&) = delete;

  const std::string id;
  const std::string peerID;
  const int maxWidth;
  const base::Stop stop;   // fired by stopRelay and with the connection
  sync::DeltaEncoder enc;  // the upload task's alone

  void setLatest(sync::ImagePtr image);
  void setLatestIfEmpty(sync::ImagePtr image);
  sync::ImagePtr takeLatest();
  void addGrants(std::vector<relayGrant> grants, base::Clock::time_point expires);
  // The oldest grant and how many remain after it; nothing when the bank is empty.
  std::optional<relayGrant> takeGrant(std::size_t& remaining);
  std::size_t discardExpiredGrants(base::Clock::time_point now);
  std::size_t dropGrants();
  // "keyframe", "delta" or "" (nothing to send).
  std::string frameKind(bool needsKeyframe, bool hasDelta, bool unchanged, const std::string& artboardID);
  void clearBaseline();
  void setBaseline(const std::string& artboardID);
  void forceKeyframe();
  // Reads and clears the forced-keyframe flag; a set flag clears the baseline too.
  bool takeForceKeyframe();

  // Wakes the upload task; a pending wake-up absorbs further ones.
  void wake();
  // Until a wake-up or the stop; true when the stop fired.
  asio::awaitable<bool> waitWake();

  // Sessions alive in this process (tests: a stopped session frees its encoder).
  static std::size_t Live();

 private:
  struct kick;
  std::shared_ptr<kick> kick_;
  base::Stop::Registration onStop_;

  std::mutex mu_;  // guards the four below
  std::vector<relayGrant> grants_;
  sync::ImagePtr latest_;
  bool forceKeyframe_ = false;
  std::string baselineArtboard_;
};

struct relayFrame {
  sync::ImagePtr image;  // as uploaded: flattened, scaled and compacted
  std::string kind;      // "keyframe", "delta", or "" for nothing to send
  std::vector<std::uint8_t> body;
  bool failed = false;  // the keyframe could not be made
};

// Everything that touches pixels, for the image pool: the image flattened onto white, scaled to
// the session's width and compacted, then decided by the session's encoder (grants expired by
// `now` are discarded first, and force a keyframe).
relayFrame makeRelayFrame(relaySession& s, const sync::ImagePtr& image, base::Clock::time_point now,
                          const logging::Logger& log);

}  // namespace ovelis::signaling
