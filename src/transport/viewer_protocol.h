// The viewer protocol in one place: every message a device may send with what it costs and how it
// is read, the handlers a session must provide for them, and every message the service sends.
// To add a message from devices: an enumerator (before count_), its row in the same place, a
// handler and a case in DispatchDeviceMessage; the compiler names each place that is still missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/envelope.h"
#include "base/message_table.h"
#include "sync/state.h"

namespace ovelis::transport {

enum class deviceMessage {
  sessionAck,
  selectTool,
  artboardSelect,
  refreshCapture,
  pausePreview,
  resumePreview,
  frameAck,
  frameNack,
  imageUpload,
  ping,
  count_,  // not a message: how many there are
};

struct deviceMessageInfo {
  std::string_view type;
  deviceMessage id;
  // Free messages touch only the device's own session and are answered at once; the others come
  // out of the device's budget (see LANServerOptions) and, beyond it, wait.
  bool free;
  // Waiting messages of one kind collapse into the newest.
  std::string_view kind;
};

inline constexpr deviceMessageInfo kDeviceMessages[] = {
    {"session_ack", deviceMessage::sessionAck, false, "session_ack"},
    {"select_tool", deviceMessage::selectTool, false, "select_tool"},
    {"artboard_select", deviceMessage::artboardSelect, false, "artboard_select"},
    {"refresh_capture", deviceMessage::refreshCapture, false, "refresh_capture"},
    {"pause_preview", deviceMessage::pausePreview, false, "pause"},  // pause and resume cancel out
    {"resume_preview", deviceMessage::resumePreview, false, "pause"},
    {"frame_ack", deviceMessage::frameAck, true, "frame_ack"},
    {"frame_nack", deviceMessage::frameNack, false, "frame_nack"},
    {"image_upload", deviceMessage::imageUpload, false, "image_upload"},
    {"ping", deviceMessage::ping, true, "ping"},
};
static_assert(base::RowsFollowEnum<deviceMessage>(kDeviceMessages),
              "kDeviceMessages needs one row per deviceMessage, in the enum's order");

// The row of a type; nothing for a type devices do not send (matched exactly, case included).
inline const deviceMessageInfo* FindDeviceMessage(std::string_view type) {
  return base::FindRow(kDeviceMessages, type);
}

struct sessionAck {
  std::string deviceName;
  std::string deviceID;
  int screenWidth = 0;
  int screenHeight = 0;
  double pixelRatio = 0;
  std::string viewMode;
  bool alpha = false;
};

struct imageUpload {
  std::string uploadID;
  std::string fileName;
  std::string mimeType;
  std::string data;
};

// What a session does with each message from its device.
class deviceHandlers {
 public:
  virtual ~deviceHandlers() = default;
  virtual void OnSessionAck(const sessionAck& ack) = 0;
  virtual void OnSelectTool(const std::string& tool) = 0;        // never empty
  virtual void OnArtboardSelect(const std::string& artboard) = 0;  // never empty
  virtual void OnRefreshCapture() = 0;
  virtual void OnPausePreview() = 0;
  virtual void OnResumePreview() = 0;
  virtual void OnFrameAck() = 0;
  virtual void OnFrameNack() = 0;
  // A payload without an upload id arrives with `malformed` saying why. The image text is large:
  // it is handed over, never copied.
  virtual void OnImageUpload(imageUpload up, const std::string& malformed) = 0;
  virtual void OnPing() = 0;
};

// Reads the payload the way its type asks (missing or mistyped members read as zero) and calls
// the handler; empty tool and artboard ids are ignored. An upload's data is moved out of the
// payload.
void DispatchDeviceMessage(deviceHandlers& h, deviceMessage id, nlohmann::json payload);

// Messages to devices. Objects are written with their keys in lexicographic order.
std::string SessionInitMessage(const sync::StateSnapshot& snap, const std::string& connectNonce);
std::string ToolStatusMessage(const std::string& tool, const std::string& status,
                              const std::vector<std::string>& tools);
std::string ArtboardListMessage(const std::vector<sync::Artboard>& artboards, const std::string& active);
std::string ArtboardChangedMessage(const sync::Artboard& artboard);
std::string ImageUploadAckMessage(const std::string& uploadID, const std::string& status, const std::string& message);
inline constexpr std::string_view kPongMessage = R"({"type":"pong"})";
inline constexpr std::string_view kSupersededMessage = R"({"payload":{},"type":"superseded"})";

// Nothing for malformed JSON, a non-object, or a missing, non-text or empty "type".
std::optional<base::Envelope> ParseEnvelope(std::string_view text);

// {"payload":<payload>,"type":<type>}; the payload's own keys must already be in order.
std::string EncodeMessage(const std::string& type, nlohmann::ordered_json payload);

// Members of an object payload; a missing or mistyped member (or a payload that is not an
// object) reads as zero.
std::string StringMember(const nlohmann::json& obj, const char* key);
int IntMember(const nlohmann::json& obj, const char* key);
double NumberMember(const nlohmann::json& obj, const char* key);
bool BoolMember(const nlohmann::json& obj, const char* key);

}  // namespace ovelis::transport
