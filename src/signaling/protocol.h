// The signaling protocol in one place: every message the server may send, the payload each is
// decoded into, the handlers a client must provide, and a builder for every message the client
// sends. To add a message from the server: an enumerator (before count_), a row in the table, a
// payload struct, a handler and a case in DispatchServerMessage; the compiler names each place
// that is still missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/message_table.h"

namespace ovelis::signaling {

enum class serverMessage {
  ping,
  pong,
  error,
  peerList,
  relayAck,
  relayStop,
  relayGrant,
  relayStart,
  relayNeedKeyframe,
  requestUSB,
  requestReverseConnect,
  p2pRequest,
  collectLogs,
  serverRestart,
  count_,  // not a message
};

struct serverMessageInfo {
  std::string_view type;
  serverMessage id;
};

inline constexpr serverMessageInfo kServerMessages[] = {
    {"ping", serverMessage::ping},
    {"pong", serverMessage::pong},
    {"error", serverMessage::error},
    {"peer_list", serverMessage::peerList},
    {"relay_ack", serverMessage::relayAck},
    {"relay_stop", serverMessage::relayStop},
    {"relay_grant", serverMessage::relayGrant},
    {"relay_start", serverMessage::relayStart},
    {"relay_need_keyframe", serverMessage::relayNeedKeyframe},
    {"request_usb", serverMessage::requestUSB},
    {"request_reverse_connect", serverMessage::requestReverseConnect},
    {"p2p_request", serverMessage::p2pRequest},
    {"collect_logs", serverMessage::collectLogs},
    {"server_restart", serverMessage::serverRestart},
};
static_assert(base::RowsFollowEnum<serverMessage>(kServerMessages), "one row per server message, in enum order");

// Types outside these lengths match no row and are skipped before any lookup.
inline constexpr std::size_t kMinTypeLength = 4;
inline constexpr std::size_t kMaxTypeLength = 23;

// The row of a type (matched exactly); nothing for a type the client does not handle.
const serverMessageInfo* FindServerMessage(std::string_view type);

// An app as the server announces it.
struct RelayDevice {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::vector<std::string> LocalIPs;
  int ListenPort = 0;
  std::string Nonce;  // the app's connect nonce
};

struct ErrorPayload {
  std::string code;
  std::string message;
};
struct PeerListPayload {
  std::vector<RelayDevice> apps;
};
struct RelayAckPayload {
  std::int64_t seq = 0;
};
struct RelayStopPayload {
  std::string relaySessionId;
  std::string reason;
};
struct RelayGrantPayload {
  std::string relaySessionId;
  nlohmann::json grants;
  std::int64_t expiresInSec = 0;
};
struct RelayStartPayload {
  std::string relaySessionId;
  std::string peerId;
  std::int64_t appScreenWidth = 0;
};
struct RequestUSBPayload {
  std::string peerId;
};
struct ReverseConnectPayload {
  std::string peerId;
  std::string tool;
  std::vector<std::string> localIPs;
  int listenPort = 0;
  std::string connectNonce;
  std::string deviceName;
  std::string platform;
};
struct P2PRequestPayload {
  std::string peerId;
  std::vector<std::string> candidates;
  std::string nonce;
  std::string deviceName;
};

// What a client does with each message from the server. Handlers run on the reader's task and
// must not block: long work goes to a task of its own.
class serverHandlers {
 public:
  virtual ~serverHandlers() = default;
  virtual void HandlePing() = 0;
  virtual void HandleError(const ErrorPayload& p) = 0;
  virtual void HandlePeerList(PeerListPayload p) = 0;
  virtual void HandleRelayAck(const RelayAckPayload& p) = 0;
  virtual void HandleRelayStop(const RelayStopPayload& p) = 0;
  virtual void HandleRelayGrant(const RelayGrantPayload& p) = 0;
  virtual void HandleRelayStart(const RelayStartPayload& p) = 0;
  virtual void HandleRelayNeedKeyframe() = 0;
  virtual void HandleRequestUSB(const RequestUSBPayload& p) = 0;
  virtual void HandleReverseConnect(const ReverseConnectPayload& p) = 0;
  virtual void HandleP2PRequest(const P2PRequestPayload& p) = 0;
  virtual void HandleCollectLogs() = 0;
  virtual void HandleServerRestart() = 0;
  // A payload that does not decode as its type asks; the handler was not called.
  virtual void HandleMalformed(serverMessage id, const base::Error& err) = 0;
};

// Decodes the payload the way its type asks and calls the handler. Keys are matched without
// regard to case; a null or missing payload is an empty one; a payload that is not an object, or
// a member of the wrong JSON type, is malformed.
void DispatchServerMessage(serverHandlers& h, serverMessage id, const nlohmann::json& payload);

// A received message: "type" and "payload" (keys matched without regard to case).
struct Envelope {
  std::string type;
  nlohmann::json payload;
};
base::Result<Envelope> ParseEnvelope(std::string_view text);

// Messages to the server.
struct Artboard {
  std::string id;
  std::string name;
  int width = 0;
  int height = 0;
};
struct Registration {
  std::string tool;
  std::vector<std::string> localIPs;  // null in JSON when empty
  int port = 0;
  std::vector<Artboard> artboards;
  std::vector<std::string> capabilities;
  std::string nat;  // left out when empty
};
inline constexpr int kProtocolVersion = 4;
std::string RegisterMessage(const Registration& r);
std::string PongMessage();
std::string USBFailedMessage(const std::string& peerID, const std::string& code, const std::string& message,
                             const std::string& detail);
std::string P2PAnswerMessage(const std::string& peerID, const std::vector<std::string>& candidates,
                             const std::string& fingerprint, const std::string& nonce);
std::string RelayGrantRequestMessage(int count);
std::string RelayFrameReadyMessage(std::int64_t seq, const std::string& kind, const std::string& key,
                                   std::int64_t bytes, const std::string& artboardID);

}  // namespace ovelis::signaling
