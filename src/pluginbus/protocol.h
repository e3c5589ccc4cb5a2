// The plug-in wire format: tool ids, the envelope every text frame carries, the payloads plug-ins
// send and the pieces the bus's messages share. Nothing here touches a socket, and nothing here
// throws. Which messages plug-ins send, how a session answers them and every message the bus
// sends is plugin_protocol.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/envelope.h"
#include "base/error.h"
#include "sync/device.h"
#include "sync/image_data.h"

namespace ovelis::pluginbus {

inline constexpr char kProtocolVersion[] = "1.0";
inline constexpr char kSubprotocol[] = "ovelis-plugin.v1";

// Design-tool ids, exact and case-sensitive.
bool IsValidTool(std::string_view tool);
// Tools whose plug-ins run in a sandbox: they may connect without the token and get uploaded
// images inline.
bool IsSandboxedTool(std::string_view tool);

// A device as the plug-ins see it.
// In JSON, Resolution and Status are left out when empty and PixelRatio when 0.
using Device = sync::Device;
nlohmann::ordered_json DeviceToJSON(const Device& d);
nlohmann::ordered_json DevicesToJSON(const std::vector<Device>& list);

// Received envelope (id and ts included); the payload stays undecoded until its handler reads it.
using base::Envelope;
using base::ParseEnvelope;
// One outgoing text frame: "type", "id" (left out when empty), "ts", "payload".
std::string EncodeEnvelope(std::string_view type, std::string_view id, std::int64_t ts,
                           const nlohmann::ordered_json& payload);

// A payload as an object: null counts as an empty object, anything else that is not an object
// is an error. Members are then read one by one, a mistyped member staying at its zero value.
base::Result<nlohmann::json> PayloadObject(const nlohmann::json& payload);

std::string StringMember(const nlohmann::json& obj, const char* key);
std::int64_t IntMember(const nlohmann::json& obj, const char* key);
double NumberMember(const nlohmann::json& obj, const char* key);
bool BoolMember(const nlohmann::json& obj, const char* key);

struct HelloAck {
  std::string pluginVersion;
  std::string build;
  std::int64_t pid = 0;
  std::string startedAt;
  std::string tool;
  std::string toolVersion;
  std::string os;
  std::string osVersion;
};
base::Result<HelloAck> DecodeHelloAck(const nlohmann::json& payload);

struct PixmapMeta {
  std::int64_t seq = 0;
  std::string artboardId;
  int width = 0;
  int height = 0;
  double scale = 0;
  std::string format;
  std::int64_t byteLength = 0;
};
base::Result<PixmapMeta> DecodePixmapMeta(const nlohmann::json& payload);

// The other payloads plug-ins send, one struct per message that carries one. Each decoder fails on
// a payload that is not an object (as above) and, where said, on a missing member the message
// means nothing without.
struct ClientLog {
  std::string level;  // "warn", "error"; anything else is info
  std::string msg;
  std::string source;
};
base::Result<ClientLog> DecodeClientLog(const nlohmann::json& payload);

struct ArtboardList {
  std::string documentId;
  std::string documentName;
  std::vector<sync::Artboard> artboards;
};
base::Result<ArtboardList> DecodeArtboardList(const nlohmann::json& payload);

struct CurrentArtboard {
  std::string artboardId;
};
base::Result<CurrentArtboard> DecodeCurrentArtboard(const nlohmann::json& payload);

// Fails ("missing uploadId") without an upload id.
struct ImageUploadResult {
  std::string uploadId;
  std::string status;  // "ok" when the design tool took the image
  std::string message;
};
base::Result<ImageUploadResult> DecodeImageUploadResult(const nlohmann::json& payload);

// Only the members present with a usable value change a setting.
struct SetSettings {
  std::optional<std::string> quality;
  std::optional<std::string> language;
  std::optional<int> exportScale;  // see ExportScaleFrom
};
base::Result<SetSettings> DecodeSetSettings(const nlohmann::json& payload);

struct SetUSBEnabled {
  bool enabled = false;
};
base::Result<SetUSBEnabled> DecodeSetUSBEnabled(const nlohmann::json& payload);

struct AddDeviceIP {
  std::string ip;  // as typed; see ParseDeviceIPv4
};
base::Result<AddDeviceIP> DecodeAddDeviceIP(const nlohmann::json& payload);

struct AuthLogin {
  std::string email;
  std::string password;
};
base::Result<AuthLogin> DecodeAuthLogin(const nlohmann::json& payload);

struct UploadLogs {
  std::string meta;
};
base::Result<UploadLogs> DecodeUploadLogs(const nlohmann::json& payload);

// The export scale a "set_settings" value asks for: a decimal integer string or an integral
// number, from 0 to 4.
std::optional<int> ExportScaleFrom(const nlohmann::json& value);

// The IPv4 address (dotted) of a manual-connect request: surrounding white space is dropped and
// IPv4-mapped IPv6 is unwrapped; anything else is nullopt.
std::optional<std::string> ParseDeviceIPv4(std::string_view text);

}  // namespace ovelis::pluginbus
