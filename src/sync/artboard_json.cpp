#include "sync/artboard_json.h"

#include <cmath>
#include <limits>

namespace ovelis::sync {

namespace {

template <class J>
std::string stringMember(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->template get_ref<const std::string&>();
}

template <class J>
int intMember(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  if (it->is_number_unsigned()) {
    auto v = it->template get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(hi) ? static_cast<int>(v) : 0;
  }
  if (it->is_number_integer()) {
    auto v = it->template get<std::int64_t>();
    return v >= lo && v <= hi ? static_cast<int>(v) : 0;
  }
  if (it->is_number_float()) {
    double v = it->template get<double>();
    if (std::isfinite(v) && v == std::trunc(v) && v >= lo && v <= hi) return static_cast<int>(v);
  }
  return 0;
}

template <class J>
Artboard fromJSON(const J& j) {
  Artboard a;
  if (!j.is_object()) return a;
  a.ID = stringMember(j, "id");
  a.Name = stringMember(j, "name");
  a.Width = intMember(j, "width");
  a.Height = intMember(j, "height");
  a.DocID = stringMember(j, "docId");
  a.DocName = stringMember(j, "docName");
  a.BaseName = stringMember(j, "baseName");
  return a;
}

template <class J>
std::vector<Artboard> listFromJSON(const J& j) {
  std::vector<Artboard> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_object()) out.push_back(fromJSON(e));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Artboard& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["width"] = a.Width;
  j["height"] = a.Height;
  if (!a.DocID.empty()) j["docId"] = a.DocID;
  if (!a.DocName.empty()) j["docName"] = a.DocName;
  if (!a.BaseName.empty()) j["baseName"] = a.BaseName;
}

nlohmann::ordered_json ArtboardToJSON(const Artboard& a) {
  nlohmann::ordered_json j;
  to_json(j, a);
  return j;
}

nlohmann::ordered_json ArtboardsToJSON(const std::vector<Artboard>& list) {
  auto j = nlohmann::ordered_json::array();
  for (const auto& a : list) j.push_back(ArtboardToJSON(a));
  return j;
}

Artboard ArtboardFromJSON(const nlohmann::json& j) { return fromJSON(j); }
Artboard ArtboardFromJSON(const nlohmann::ordered_json& j) { return fromJSON(j); }
std::vector<Artboard> ArtboardsFromJSON(const nlohmann::json& j) { return listFromJSON(j); }
std::vector<Artboard> ArtboardsFromJSON(const nlohmann::ordered_json& j) { return listFromJSON(j); }

base::Result<Artboard> ParseArtboard(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid artboard json");
  return fromJSON(j);
}

}  // namespace ovelis::sync
