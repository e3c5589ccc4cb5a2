/*
 * Reads and writes the plug-in wire format: it checks design-tool ids, turns devices into JSON,
 * frames outgoing envelopes and decodes each payload a plug-in may send into its struct. Every
 * decoder first passes the payload through PayloadObject, then reads members one by one with the
 * typed readers, so a missing or mistyped member becomes its zero value and only a non-object
 * payload, or a missing upload id, fails. ExportScaleFrom and ParseDeviceIPv4 check user-typed
 * values more strictly than the other members.
 */
#include "pluginbus/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "base/json_fields.h"
#include "sync/artboard_json.h"

namespace ovelis::pluginbus {

namespace {
constexpr std::string_view kTools[] = {"photoshop", "sketch", "illustrator", "xd", "figma", "jsdesign", "mastergo"};
// Every entry here is also in kTools.
constexpr std::string_view kSandboxed[] = {"xd", "figma", "jsdesign", "mastergo"};

// Only the six ASCII white-space characters are tested, so the trimming in ParseDeviceIPv4 does
// not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Four decimal parts without leading zeros. Asio parses with the system, and Windows' parser also
// takes "1.2.3", "1.2.3.4:80" and octal parts.
bool dottedQuad(std::string_view s) {
  // Counts the dots seen and the digits of the current part; a part with no digits, as in
  // "1..2.3", fails at its closing dot.
  int dots = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (s[i] >= '0' && s[i] <= '9') {
      if (++digits > 3 || (digits == 2 && s[i - 1] == '0')) return false;
    } else {
      return false;
    }
  }
  // Refuses "1.2.3" (two dots) and a trailing dot as in "1.2.3.4." (no digits in the last part).
  return dots == 3 && digits > 0;
}

// Only what an IPv6 address is written with: no zone, port or brackets.
bool ipv6Characters(std::string_view s) {
  // An empty string passes; the IPv6 parser then refuses it.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}
}  // namespace

bool IsValidTool(std::string_view tool) {
  // A linear scan with exact comparison, so "Figma" is not a tool.
  for (auto t : kTools)
    if (t == tool) return true;
  return false;
}

bool IsSandboxedTool(std::string_view tool) {
  for (auto t : kSandboxed)
    if (t == tool) return true;
  return false;
}

// ordered_json keeps insertion order, so id, name, platform and transport always come first and
// the optional members follow in this order.
nlohmann::ordered_json DeviceToJSON(const Device& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["platform"] = d.Platform;
  j["transport"] = d.Transport;
  if (!d.Resolution.empty()) j["resolution"] = d.Resolution;
  if (!d.Status.empty()) j["status"] = d.Status;
  if (d.PixelRatio != 0) j["pixelRatio"] = d.PixelRatio;
  return j;
}

nlohmann::ordered_json DevicesToJSON(const std::vector<Device>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& d : list) a.push_back(DeviceToJSON(d));
  return a;
}

std::string StringMember(const nlohmann::json& obj, const char* key) { return base::StringMember(obj, key); }

std::int64_t IntMember(const nlohmann::json& obj, const char* key) {
  return base::IntegralMember<std::int64_t>(obj, key);
}

double NumberMember(const nlohmann::json& obj, const char* key) {
  // A non-object, a missing key or a non-number all give 0; integer members are accepted and
  // converted to double.
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

bool BoolMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  // Only a JSON true gives true: a string "true" or the number 1 reads as false.
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string EncodeEnvelope(std::string_view type, std::string_view id, std::int64_t ts,
                           const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = type;
  if (!id.empty()) j["id"] = id;
  j["ts"] = ts;
  // A null payload goes out as {} so plug-ins always find an object; any other value is written as
  // given.
  j["payload"] = payload.is_null() ? nlohmann::ordered_json::object() : payload;
  // Invalid UTF-8 in a relayed text must not throw: replace it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<nlohmann::json> PayloadObject(const nlohmann::json& payload) {
  if (payload.is_null()) return nlohmann::json::object();
  if (!payload.is_object()) return base::Error::New("payload is not a json object");
  return payload;
}

base::Result<HelloAck> DecodeHelloAck(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  HelloAck a;
  a.pluginVersion = StringMember(p, "pluginVersion");
  a.build = StringMember(p, "build");
  a.pid = IntMember(p, "pid");
  a.startedAt = StringMember(p, "startedAt");
  // The host members are read only when "host" is an object; otherwise tool, toolVersion, os and
  // osVersion stay empty.
  if (auto it = p.find("host"); it != p.end() && it->is_object()) {
    a.tool = StringMember(*it, "tool");
    a.toolVersion = StringMember(*it, "toolVersion");
    a.os = StringMember(*it, "os");
    a.osVersion = StringMember(*it, "osVersion");
  }
  return a;
}

base::Result<PixmapMeta> DecodePixmapMeta(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  // A value outside int's range becomes 0 rather than the nearest limit: a width of 3000000000
  // decodes as 0.
  auto clampInt = [](std::int64_t v) {
    return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? 0 : static_cast<int>(v);
  };
  PixmapMeta m;
  m.seq = IntMember(p, "seq");
  m.artboardId = StringMember(p, "artboardId");
  m.width = clampInt(IntMember(p, "width"));
  m.height = clampInt(IntMember(p, "height"));
  m.scale = NumberMember(p, "scale");
  m.format = StringMember(p, "format");
  m.byteLength = IntMember(p, "byteLength");
  return m;
}

base::Result<ClientLog> DecodeClientLog(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  return ClientLog{StringMember(p, "level"), StringMember(p, "msg"), StringMember(p, "source")};
}

base::Result<ArtboardList> DecodeArtboardList(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  ArtboardList l;
  l.documentId = StringMember(p, "documentId");
  l.documentName = StringMember(p, "documentName");
  // The artboards are decoded only when the key is present; otherwise the list stays empty.
  if (auto it = p.find("artboards"); it != p.end()) l.artboards = sync::ArtboardsFromJSON(*it);
  return l;
}

base::Result<CurrentArtboard> DecodeCurrentArtboard(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  return CurrentArtboard{StringMember(obj.value, "artboardId")};
}

base::Result<ImageUploadResult> DecodeImageUploadResult(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  ImageUploadResult r{StringMember(p, "uploadId"), StringMember(p, "status"), StringMember(p, "message")};
  // An upload id that StringMember reads as empty makes the whole message malformed.
  if (r.uploadId.empty()) return base::Error::New("missing uploadId");
  return r;
}

base::Result<SetSettings> DecodeSetSettings(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  const auto& p = obj.value;
  SetSettings s;
  // A non-string quality or language is treated as absent, so it changes nothing.
  if (auto it = p.find("quality"); it != p.end() && it->is_string()) s.quality = it->get<std::string>();
  if (auto it = p.find("language"); it != p.end() && it->is_string()) s.language = it->get<std::string>();
  // A present but unusable exportScale gives nullopt, the same as an absent one.
  if (auto it = p.find("exportScale"); it != p.end()) s.exportScale = ExportScaleFrom(*it);
  return s;
}

base::Result<SetUSBEnabled> DecodeSetUSBEnabled(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  // Anything but a JSON true disables USB.
  return SetUSBEnabled{BoolMember(obj.value, "enabled")};
}

base::Result<AddDeviceIP> DecodeAddDeviceIP(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  return AddDeviceIP{StringMember(obj.value, "ip")};
}

base::Result<AuthLogin> DecodeAuthLogin(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  return AuthLogin{StringMember(obj.value, "email"), StringMember(obj.value, "password")};
}

base::Result<UploadLogs> DecodeUploadLogs(const nlohmann::json& payload) {
  auto obj = PayloadObject(payload);
  if (obj.err) return obj.err;
  return UploadLogs{StringMember(obj.value, "meta")};
}

std::optional<int> ExportScaleFrom(const nlohmann::json& value) {
  long long n = 0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    std::string_view v = s;
    // from_chars accepts no plus sign, so one leading '+' is stripped first; "+3" gives 3 while
    // "++3" and a lone "+" are refused.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+') return std::nullopt;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole string must be digits: "3x" or " 3" is refused.
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  } else if (value.is_number_integer()) {
    n = value.get<long long>();
  } else if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    // Checked before the cast so a huge unsigned value cannot wrap to a small signed one.
    if (u > 4) return std::nullopt;
    n = static_cast<long long>(u);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // A float such as 2.0 passes as 2; 2.5, NaN and infinities fail, and the 1e9 bound keeps the
    // cast to long long in range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e9) return std::nullopt;
    n = static_cast<long long>(d);
  } else {
    return std::nullopt;
  }
  // Strings and signed integers reach here unchecked; "-0" gives 0 and "5" is refused.
  if (n < 0 || n > 4) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::string> ParseDeviceIPv4(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // Limits the copy made below; longer text is refused without parsing.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // The strict dotted-quad check comes first because the system parser accepts forms such as
  // "1.2.3" or octal parts.
  if (dottedQuad(s)) {
    auto v4 = ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    return v4.to_string();
  }
  if (!ipv6Characters(s)) return std::nullopt;
  auto v6 = ip::make_address_v6(s, ec);
  if (ec || !v6.is_v4_mapped()) return std::nullopt;
  return ip::make_address_v4(ip::v4_mapped, v6).to_string();
}

}  // namespace ovelis::pluginbus
