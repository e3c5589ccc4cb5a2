/*
 * Turns device text into parsed envelopes and typed handler calls, and builds every message the
 * service sends back. Device payloads are read leniently: the member readers turn a missing or
 * mistyped member into zero. DispatchDeviceMessage uses those readers to fill the structs each
 * deviceHandlers callback takes. Outgoing messages are assembled as ordered JSON with their keys
 * inserted alphabetically, then written by EncodeMessage, so the same state always encodes to the
 * same text.
 */
#include "transport/viewer_protocol.h"

#include "base/json_fields.h"
#include "sync/artboard_json.h"

namespace ovelis::transport {

std::optional<base::Envelope> ParseEnvelope(std::string_view text) {
  auto e = base::ParseEnvelope(text);
  // No device message has an empty type: a missing or mistyped one is no message at all.
  if (e.err || e.value.type.empty()) return std::nullopt;
  return std::move(e.value);
}

std::string EncodeMessage(const std::string& type, nlohmann::ordered_json payload) {
  // ordered_json keeps insertion order, so inserting "payload" before "type" gives the
  // alphabetical order, for example {"payload":{},"type":"x"}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["payload"] = std::move(payload);
  j["type"] = type;
  // Compact output, with no indentation; invalid UTF-8 in any text is replaced with U+FFFD instead
  // of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string StringMember(const nlohmann::json& obj, const char* key) { return base::StringMember(obj, key); }

int IntMember(const nlohmann::json& obj, const char* key) { return base::IntegralMember<int>(obj, key); }

double NumberMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  // Any JSON number counts, so an integer 3 reads as 3.0, while a numeric string such as "3" reads
  // as 0.0.
  return m && m->is_number() ? m->get<double>() : 0.0;
}

bool BoolMember(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  // No conversion is made: 1 or "true" reads as false.
  return m && m->is_boolean() ? m->get<bool>() : false;
}

namespace {
// A text member taken out of the payload; empty when missing or not text.
std::string takeString(nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  // The string is moved out, leaving the payload's member moved-from, so a large image is never
  // copied.
  return std::move(*it->get_ptr<std::string*>());
}
}  // namespace

void DispatchDeviceMessage(deviceHandlers& h, deviceMessage id, nlohmann::json p) {
  switch (id) {
    case deviceMessage::sessionAck:
      // A member the device leaves out is read as zero, for example pixelRatio 0.0 when none is
      // sent.
      h.OnSessionAck({StringMember(p, "deviceName"), StringMember(p, "deviceId"), IntMember(p, "screenWidth"),
                      IntMember(p, "screenHeight"), NumberMember(p, "pixelRatio"), StringMember(p, "viewMode"),
                      BoolMember(p, "alpha")});
      return;
    case deviceMessage::selectTool:
      if (auto t = StringMember(p, "tool"); !t.empty()) h.OnSelectTool(t);
      return;
    case deviceMessage::artboardSelect:
      if (auto a = StringMember(p, "artboardId"); !a.empty()) h.OnArtboardSelect(a);
      return;
    case deviceMessage::refreshCapture:
      return h.OnRefreshCapture();
    case deviceMessage::pausePreview:
      return h.OnPausePreview();
    case deviceMessage::resumePreview:
      return h.OnResumePreview();
    case deviceMessage::frameAck:
      return h.OnFrameAck();
    case deviceMessage::frameNack:
      return h.OnFrameNack();
    case deviceMessage::imageUpload: {
      imageUpload up{StringMember(p, "uploadId"), StringMember(p, "fileName"), StringMember(p, "mimeType"),
                     takeString(p, "data")};
      std::string malformed;
      // A non-object payload is reported first; such a payload also has no upload id, so checking
      // the id first would give a less precise reason.
      if (!p.is_object()) {
        malformed = "payload is not an object";
      } else if (up.uploadID.empty()) {
        malformed = "missing uploadId";
      }
      return h.OnImageUpload(std::move(up), malformed);
    }
    case deviceMessage::ping:
      return h.OnPing();
    // count_ is not a message; listing it keeps the switch covering every enumerator.
    case deviceMessage::count_:
      return;
  }
}

std::string SessionInitMessage(const sync::StateSnapshot& snap, const std::string& connectNonce) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["activeArtboard"] = snap.ActiveArtboard;
  p["artboards"] = sync::ArtboardsToJSON(snap.Artboards);
  // Left out when empty rather than sent as "".
  if (!connectNonce.empty()) p["connectNonce"] = connectNonce;
  // Keys are inserted alphabetically so the written object is in order.
  p["protocolVersion"] = 4;
  p["tool"] = snap.Tool;
  p["toolVersion"] = "";
  p["tools"] = snap.Tools;
  return EncodeMessage("session_init", std::move(p));
}

std::string ToolStatusMessage(const std::string& tool, const std::string& status,
                              const std::vector<std::string>& tools) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["status"] = status;
  p["tool"] = tool;
  p["tools"] = tools;
  return EncodeMessage("tool_status", std::move(p));
}

std::string ArtboardListMessage(const std::vector<sync::Artboard>& artboards, const std::string& active) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["activeArtboard"] = active;
  // An empty list is written as null rather than [].
  p["artboards"] = artboards.empty() ? nlohmann::ordered_json(nullptr) : sync::ArtboardsToJSON(artboards);
  return EncodeMessage("artboard_list", std::move(p));
}

std::string ArtboardChangedMessage(const sync::Artboard& a) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["artboardId"] = a.ID;
  p["height"] = a.Height;
  p["name"] = a.Name;
  p["width"] = a.Width;
  return EncodeMessage("artboard_changed", std::move(p));
}

std::string ImageUploadAckMessage(const std::string& uploadID, const std::string& status, const std::string& message) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["message"] = message;
  p["status"] = status;
  p["uploadId"] = uploadID;
  return EncodeMessage("image_upload_ack", std::move(p));
}

}  // namespace ovelis::transport
