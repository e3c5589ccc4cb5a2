/*
 * Decodes what the signaling server sends and builds what the client sends, all as JSON through
 * nlohmann::json. ParseEnvelope splits a text frame into its type string and payload;
 * FindServerMessage maps that type to a table row; DispatchServerMessage decodes the payload with
 * reader into the message's struct and calls either the matching handler or HandleMalformed.
 * Lookups of incoming keys prefer an exact match and fall back to one that differs only in ASCII
 * case. Outgoing builders serialize compactly and replace invalid UTF-8 instead of throwing.
 */
#include "signaling/protocol.h"

#include <limits>

namespace ovelis::signaling {

using json = nlohmann::json;

namespace {

// Folds only ASCII A to Z, so other bytes compare as they are and no locale is involved. Example:
// "PeerID" and "peerid" match; strings of different lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact key first, then one that differs only in case.
const json* member(const json& obj, std::string_view key) {
  // A non-object, including a null payload, has no members, so every read leaves its field at the
  // default.
  if (!obj.is_object()) return nullptr;
  // An exact key wins even when another key differs only in case; among case-only matches, the
  // first in the object's iteration order is taken.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Reads members into typed fields; the first mistyped member is the error. Missing and null
// members leave the field as it is.
class reader {
 public:
  // Holds a reference: the JSON must outlive the reader.
  explicit reader(const json& obj) : obj_(obj) {}

  void text(std::string_view key, std::string& out) {
    if (auto* v = get(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "a string");
      }
    }
  }
  template <class Int>
  void integer(std::string_view key, Int& out) {
    if (auto* v = get(key)) {
      // Range is checked before converting, so an out-of-range integer is an error rather than a
      // wrapped value. Example: 3000000000 read into int fails fits, is not a float, and becomes
      // the error.
      if (v->is_number_integer() && fits<Int>(*v)) {
        out = v->is_number_unsigned() ? static_cast<Int>(v->get<std::uint64_t>()) : static_cast<Int>(v->get<std::int64_t>());
      } else if (v->is_number_float() && isWhole<Int>(v->get<double>())) {
        out = static_cast<Int>(v->get<double>());
      } else {
        fail(key, "an integer");
      }
    }
  }
  // Built into a temporary, so an array with a bad element leaves out untouched; a valid empty
  // array replaces out with an empty list.
  void texts(std::string_view key, std::vector<std::string>& out) {
    auto* v = get(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list of strings");
    std::vector<std::string> got;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail(key, "a list of strings");
      got.push_back(e.get<std::string>());
    }
    out = std::move(got);
  }
  // Takes any JSON type without checking; the value is validated later by whoever uses it.
  void any(std::string_view key, json& out) {
    if (auto* v = get(key)) out = *v;
  }
  // nullptr means either missing or null, with no error, or the wrong type, with err set; callers
  // that care check err.
  const json* list(std::string_view key) {
    auto* v = get(key);
    if (v && !v->is_array()) {
      fail(key, "a list");
      return nullptr;
    }
    return v;
  }

  base::Error err;

 private:
  // Once err is set, every later read finds nothing, so the remaining fields are skipped and the
  // first error is the one reported.
  const json* get(std::string_view key) {
    if (err) return nullptr;
    const json* v = member(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(std::string_view key, const char* want) {
    // Only the first failure is kept.
    if (!err) err = base::Error::New("payload member \"" + std::string(key) + "\" is not " + want);
  }
  template <class Int>
  static bool fits(const json& v) {
    // An unsigned value is compared only with the maximum; a signed one is checked against both
    // bounds. Example for int: -5 fits, while unsigned 2147483648 does not.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    auto n = v.get<std::int64_t>();
    return n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max();
  }
  template <class Int>
  static bool isWhole(double d) {
    // Wholeness is checked by a round trip through long long: 720.0 survives unchanged, while
    // 720.25 becomes 720 and does not compare equal.
    return d == static_cast<double>(static_cast<long long>(d)) && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
           d <= static_cast<double>(std::numeric_limits<Int>::max());
  }
  const json& obj_;
};

// Each app entry must be an object; its members are read with the same typing rules as any
// payload.
base::Result<RelayDevice> decodeApp(const json& v) {
  if (!v.is_object()) return base::Error::New("payload member \"apps\" holds an entry that is not an object");
  reader r(v);
  RelayDevice d;
  r.text("peerId", d.ID);
  r.text("deviceName", d.Name);
  r.text("platform", d.Platform);
  r.texts("localIPs", d.LocalIPs);
  r.integer("listenPort", d.ListenPort);
  r.text("connectNonce", d.Nonce);
  // One mistyped member rejects the app, and the caller then rejects the whole peer list.
  if (r.err) return r.err;
  return d;
}

}  // namespace

const serverMessageInfo* FindServerMessage(std::string_view type) {
  // A cheap length filter before the exact row lookup; an empty type, as from ParseEnvelope, fails
  // here.
  if (type.size() < kMinTypeLength || type.size() > kMaxTypeLength) return nullptr;
  return base::FindRow(kServerMessages, type);
}

void DispatchServerMessage(serverHandlers& h, serverMessage id, const json& payload) {
  // A null payload passes and reads as empty; arrays, strings and numbers are malformed.
  if (!payload.is_null() && !payload.is_object()) {
    h.HandleMalformed(id, base::Error::New("payload is not an object"));
    return;
  }
  reader r(payload);
  // Each case decodes into its struct; one check below decides whether the handler runs.
  auto done = [&](auto&& call) {
    if (r.err) {
      h.HandleMalformed(id, r.err);
    } else {
      call();
    }
  };
  switch (id) {
    // Messages without payload fields call their handler directly and never reach HandleMalformed,
    // whatever the object holds.
    case serverMessage::ping:
      h.HandlePing();
      return;
    case serverMessage::pong:
      // Received pongs are accepted and need no handler.
      return;
    case serverMessage::error: {
      ErrorPayload p;
      r.text("code", p.code);
      r.text("message", p.message);
      done([&] { h.HandleError(p); });
      return;
    }
    case serverMessage::peerList: {
      PeerListPayload p;
      // A missing or null apps member yields an empty list. A bad entry stops the loop, and the
      // whole message goes to HandleMalformed with none of the apps delivered.
      if (const json* apps = r.list("apps")) {
        for (const auto& a : *apps) {
          auto d = decodeApp(a);
          if (d.err) {
            // Reusing the reader's error routes the message through done to HandleMalformed.
            r.err = d.err;
            break;
          }
          p.apps.push_back(std::move(d.value));
        }
      }
      done([&] { h.HandlePeerList(std::move(p)); });
      return;
    }
    case serverMessage::relayAck: {
      RelayAckPayload p;
      r.integer("seq", p.seq);
      done([&] { h.HandleRelayAck(p); });
      return;
    }
    case serverMessage::relayStop: {
      RelayStopPayload p;
      r.text("relaySessionId", p.relaySessionId);
      r.text("reason", p.reason);
      done([&] { h.HandleRelayStop(p); });
      return;
    }
    case serverMessage::relayGrant: {
      RelayGrantPayload p;
      r.text("relaySessionId", p.relaySessionId);
      // Grants are kept as raw JSON here; relay.cpp's decodeGrants checks them.
      r.any("grants", p.grants);
      r.integer("expiresInSec", p.expiresInSec);
      done([&] { h.HandleRelayGrant(p); });
      return;
    }
    case serverMessage::relayStart: {
      RelayStartPayload p;
      r.text("relaySessionId", p.relaySessionId);
      r.text("peerId", p.peerId);
      r.integer("appScreenWidth", p.appScreenWidth);
      done([&] { h.HandleRelayStart(p); });
      return;
    }
    case serverMessage::relayNeedKeyframe:
      h.HandleRelayNeedKeyframe();
      return;
    case serverMessage::requestUSB: {
      RequestUSBPayload p;
      r.text("peerId", p.peerId);
      done([&] { h.HandleRequestUSB(p); });
      return;
    }
    case serverMessage::requestReverseConnect: {
      ReverseConnectPayload p;
      r.text("peerId", p.peerId);
      r.text("tool", p.tool);
      r.texts("localIPs", p.localIPs);
      r.integer("listenPort", p.listenPort);
      r.text("connectNonce", p.connectNonce);
      r.text("deviceName", p.deviceName);
      r.text("platform", p.platform);
      done([&] { h.HandleReverseConnect(p); });
      return;
    }
    case serverMessage::p2pRequest: {
      P2PRequestPayload p;
      r.text("peerId", p.peerId);
      r.texts("candidates", p.candidates);
      r.text("nonce", p.nonce);
      r.text("deviceName", p.deviceName);
      done([&] { h.HandleP2PRequest(p); });
      return;
    }
    case serverMessage::collectLogs:
      h.HandleCollectLogs();
      return;
    case serverMessage::serverRestart:
      h.HandleServerRestart();
      return;
    // Not a message; listing it keeps the switch covering every enumerator, so the compiler can
    // name a newly added one that has no case.
    case serverMessage::count_:
      return;
  }
}

base::Result<Envelope> ParseEnvelope(std::string_view text) {
  // With exceptions off, bad text yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("not JSON");
  if (!doc.is_object()) return base::Error::New("not a JSON object");
  Envelope e;
  // A missing or null type leaves type empty, which FindServerMessage then rejects by length.
  if (const json* t = member(doc, "type"); t && !t->is_null()) {
    if (!t->is_string()) return base::Error::New("\"type\" is not a string");
    e.type = t->get<std::string>();
  }
  // doc is local and not used again, so the payload is moved out rather than copied.
  if (const json* p = member(doc, "payload")) e.payload = std::move(*const_cast<json*>(p));
  return e;
}

namespace {

// dump(-1) writes compact JSON; replace turns invalid UTF-8 into U+FFFD instead of throwing.
std::string message(const char* type, json payload) {
  json m = json::object();
  m["type"] = type;
  m["payload"] = std::move(payload);
  return m.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string RegisterMessage(const Registration& r) {
  // Key order as the server's reference client writes it.
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  // An empty tool registers as "helper".
  p["tool"] = r.tool.empty() ? "helper" : r.tool;
  p["toolVersion"] = "";
  // An empty address list is sent as null, not as [].
  p["localIPs"] = r.localIPs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.localIPs);
  p["port"] = r.port;
  auto boards = nlohmann::ordered_json::array();
  for (const auto& a : r.artboards) {
    boards.push_back({{"id", a.id}, {"name", a.name}, {"width", a.width}, {"height", a.height}});
  }
  p["artboards"] = std::move(boards);
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = r.capabilities;
  // nat is sent only when set, so the key is absent rather than empty.
  if (!r.nat.empty()) p["nat"] = r.nat;
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["type"] = "register_plugin";
  m["payload"] = std::move(p);
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A fixed literal: a pong carries no payload member.
std::string PongMessage() { return R"({"type":"pong"})"; }

std::string USBFailedMessage(const std::string& peerID, const std::string& code, const std::string& msg,
                             const std::string& detail) {
  return message("usb_failed", {{"peerId", peerID}, {"code", code}, {"message", msg}, {"detail", detail}});
}

std::string P2PAnswerMessage(const std::string& peerID, const std::vector<std::string>& candidates,
                             const std::string& fingerprint, const std::string& nonce) {
  return message("p2p_answer",
                 {{"peerId", peerID}, {"candidates", candidates}, {"fingerprint", fingerprint}, {"nonce", nonce}});
}

std::string RelayGrantRequestMessage(int count) { return message("relay_grant_request", {{"count", count}}); }

std::string RelayFrameReadyMessage(std::int64_t seq, const std::string& kind, const std::string& key,
                                   std::int64_t bytes, const std::string& artboardID) {
  return message("relay_frame_ready",
                 {{"seq", seq}, {"kind", kind}, {"key", key}, {"bytes", bytes}, {"artboardId", artboardID}});
}

}  // namespace ovelis::signaling
