/*
 * Keeps the state of one relay session and does the pixel work of its upload task. Server grants
 * are checked by decodeGrants, stamped with a time from grantExpiry, banked in the session and
 * taken oldest first. Images arrive through setLatest, which keeps only the newest and wakes the
 * task through a one-slot channel that the session's stop also signals. makeRelayFrame flattens
 * and scales an image, then chooses keyframe, delta or nothing against the session's baseline
 * artboard. A process-wide atomic counts live sessions.
 */
#include "signaling/relay.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sync/encoder.h"
#include "sync/scale.h"

namespace ovelis::signaling {

namespace {

// Atomic because sessions are created and destroyed on different threads; it rises in the
// constructor and falls in the destructor.
std::atomic<std::size_t> liveSessions{0};

}  // namespace

int relayWidthFor(std::int64_t appScreenWidth) {
  // Examples: 0 or a negative width gives 2160; 390 clamps to 720, giving 1440; 1170 gives 2340;
  // 2000 clamps to 1600, giving 3200.
  if (appScreenWidth <= 0) return 2160;
  return 2 * static_cast<int>(std::clamp<std::int64_t>(appScreenWidth, 720, 1600));
}

base::Result<std::vector<relayGrant>> decodeGrants(const nlohmann::json& grants) {
  if (!grants.is_array()) return base::Error::New("grants is not a list");
  std::vector<relayGrant> out;
  for (const auto& g : grants) {
    if (!g.is_object()) return base::Error::New("a grant is not an object");
    relayGrant r;
    // find matches keys exactly, unlike the protocol reader's case-insensitive lookup; a float seq
    // is refused.
    auto seq = g.find("seq");
    if (seq == g.end() || !seq->is_number_integer()) return base::Error::New("a grant has no whole seq");
    r.Seq = seq->get<std::int64_t>();
    auto key = g.find("key");
    auto url = g.find("putUrl");
    if (key == g.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
      return base::Error::New("grant " + std::to_string(r.Seq) + " has no key");
    }
    if (url == g.end() || !url->is_string()) return base::Error::New("grant " + std::to_string(r.Seq) + " has no putUrl");
    r.Key = key->get<std::string>();
    r.PutURL = url->get<std::string>();
    // The frames go to whoever the URL names: never in the clear.
    std::string scheme = r.PutURL.substr(0, 8);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https://") return base::Error::New("grant " + std::to_string(r.Seq) + " is not an https URL");
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<base::Clock::time_point> grantExpiry(std::int64_t expiresInSec, base::Clock::time_point now) {
  // Zero or negative means no lifetime was given: now plus 840 s, with no margin taken off.
  if (expiresInSec <= 0) return now + kRelayGrantDefaultLife;
  // The whole seconds left before the clock's maximum; a larger lifetime would overflow the
  // addition below.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::time_point::max() - now);
  if (expiresInSec > room.count()) return base::Error::New("expiresInSec " + std::to_string(expiresInSec) + " out of range");
  // Example: 900 gives now plus 840 s. A lifetime under 60 s, such as 30, gives a time 30 s in the
  // past, so those grants are discarded before the next frame.
  return now + std::chrono::seconds(expiresInSec) - kRelayGrantMargin;
}

struct relaySession::kick {
  // Capacity 1: try_send fails while a signal is pending, so repeated wake-ups collapse into one.
  explicit kick(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// kick_ is a shared_ptr so the stop callback holds its own reference to the channel.
relaySession::relaySession(std::string id_, std::string peerID_, int maxWidth_, base::Stop stop_,
                           asio::any_io_executor ex, asio::any_io_executor images)
    : id(std::move(id_)),
      peerID(std::move(peerID_)),
      maxWidth(maxWidth_),
      stop(std::move(stop_)),
      enc(sync::kMaxDecodePixels, std::move(images)),
      kick_(std::make_shared<kick>(std::move(ex))) {
  liveSessions.fetch_add(1);
  // The stop wakes the task like an image would; the task then sees the stop.
  onStop_ = stop.OnFire([k = kick_] { k->ch.try_send(boost::system::error_code{}); });
}

relaySession::~relaySession() { liveSessions.fetch_sub(1); }

std::size_t relaySession::Live() { return liveSessions.load(); }

void relaySession::wake() { kick_->ch.try_send(boost::system::error_code{}); }

asio::awaitable<bool> relaySession::waitWake() {
  // Checked first so that a stop already fired returns at once, without waiting.
  if (stop.Fired()) co_return true;
  co_await kick_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  // False means an image or grants arrived; true means the stop fired.
  co_return stop.Fired();
}

// Replaces any image not yet taken; only the newest is kept.
void relaySession::setLatest(sync::ImagePtr image) {
  {
    std::lock_guard l(mu_);
    latest_ = std::move(image);
  }
  wake();
}

// Does not wake the task and never displaces an image already waiting.
void relaySession::setLatestIfEmpty(sync::ImagePtr image) {
  std::lock_guard l(mu_);
  if (!latest_) latest_ = std::move(image);
}

sync::ImagePtr relaySession::takeLatest() {
  std::lock_guard l(mu_);
  // Leaves the slot empty, so the next take returns null until a new image is set.
  return std::exchange(latest_, nullptr);
}

void relaySession::addGrants(std::vector<relayGrant> grants, base::Clock::time_point expires) {
  {
    std::lock_guard l(mu_);
    for (auto& g : grants) {
      // Every grant in a batch shares the batch's single expiry.
      g.expires = expires;
      grants_.push_back(std::move(g));
    }
  }
  wake();
}

std::optional<relayGrant> relaySession::takeGrant(std::size_t& remaining) {
  std::lock_guard l(mu_);
  if (grants_.empty()) {
    remaining = 0;
    return std::nullopt;
  }
  // First in, first out: the oldest grant is used first.
  relayGrant g = std::move(grants_.front());
  grants_.erase(grants_.begin());
  remaining = grants_.size();
  return g;
}

std::size_t relaySession::discardExpiredGrants(base::Clock::time_point now) {
  std::lock_guard l(mu_);
  auto n = grants_.size();
  // A default time point means no expiry, and such grants are kept; the return value is how many
  // were removed.
  std::erase_if(grants_, [&](const relayGrant& g) { return g.expires != base::Clock::time_point{} && g.expires <= now; });
  return n - grants_.size();
}

std::size_t relaySession::dropGrants() {
  std::lock_guard l(mu_);
  // Empties the bank and reports how many grants were dropped.
  return std::exchange(grants_, {}).size();
}

std::string relaySession::frameKind(bool needsKeyframe, bool hasDelta, bool unchanged, const std::string& artboardID) {
  std::lock_guard l(mu_);
  // A keyframe is sent when the encoder asks for one or the artboard differs from the baseline; a
  // cleared baseline differs from any non-empty ID. Example: baseline "A" with an image on "B"
  // gives "keyframe".
  if (needsKeyframe || baselineArtboard_ != artboardID) return "keyframe";
  if (unchanged || !hasDelta) return "";
  return "delta";
}

void relaySession::clearBaseline() {
  std::lock_guard l(mu_);
  baselineArtboard_.clear();
}

void relaySession::setBaseline(const std::string& artboardID) {
  std::lock_guard l(mu_);
  baselineArtboard_ = artboardID;
}

void relaySession::forceKeyframe() {
  std::lock_guard l(mu_);
  forceKeyframe_ = true;
}

bool relaySession::takeForceKeyframe() {
  std::lock_guard l(mu_);
  // When the flag was clear, the baseline is left untouched.
  if (!std::exchange(forceKeyframe_, false)) return false;
  baselineArtboard_.clear();
  return true;
}

relayFrame makeRelayFrame(relaySession& s, const sync::ImagePtr& image, base::Clock::time_point now,
                          const logging::Logger& log) {
  relayFrame f;
  // Order: flatten onto white, scale down to maxWidth, then compact, so the encoder only sees the
  // image in the form that is uploaded.
  f.image = sync::CompactOpaquePNG(sync::ScaleDown(sync::FlattenOntoWhite(image), s.maxWidth));
  // Expired grants are discarded before the decision; the forced keyframe is consumed just below,
  // in this same call.
  if (auto n = s.discardExpiredGrants(now); n > 0) {
    log.Info("relay grants expired unused; discarded", {{"count", static_cast<std::int64_t>(n)}});
    s.forceKeyframe();
  }
  const std::string& artboard = f.image->ArtboardID;
  // Resetting the encoder before Decide makes the decision start from a fresh state for this
  // artboard.
  if (s.takeForceKeyframe()) s.enc.Reset(artboard);
  auto d = s.enc.Decide(f.image);
  f.kind = s.frameKind(d.Keyframe, !d.Delta.empty(), d.Unchanged, artboard);
  if (f.kind == "keyframe") {
    auto k = sync::EncodeKeyframe(f.image);
    // On failure the kind is empty and failed is set, so nothing is sent; this function never
    // calls setBaseline.
    if (k.err) {
      log.Warn("relay encode keyframe failed", {{"err", k.err}});
      f.kind.clear();
      f.failed = true;
    } else {
      f.body = std::move(k.value);
    }
  } else if (f.kind == "delta") {
    // The delta bytes are moved out of the decision into the frame body.
    f.body = std::move(d.Delta);
  }
  return f;
}

}  // namespace ovelis::signaling
