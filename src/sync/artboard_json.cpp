/*
 * Converts Artboard values to and from nlohmann JSON. Writing goes through to_json, which
 * ArtboardToJSON and ArtboardsToJSON build on. Reading goes through the fromJSON and listFromJSON
 * templates, instantiated once for json and once for ordered_json. ParseArtboard puts text parsing
 * in front of fromJSON.
 */
#include "sync/artboard_json.h"

#include "base/json_fields.h"

namespace ovelis::sync {

namespace {

// One body serves both JSON types; the public overloads below only pick the instantiation.
template <class J>
Artboard fromJSON(const J& j) {
  Artboard a;
  if (!j.is_object()) return a;
  a.ID = base::StringMember(j, "id");
  a.Name = base::StringMember(j, "name");
  a.Width = base::IntegralMember<int>(j, "width");
  a.Height = base::IntegralMember<int>(j, "height");
  a.DocID = base::StringMember(j, "docId");
  a.DocName = base::StringMember(j, "docName");
  a.BaseName = base::StringMember(j, "baseName");
  return a;
}

template <class J>
std::vector<Artboard> listFromJSON(const J& j) {
  std::vector<Artboard> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // Elements that are not objects are skipped rather than turned into zero artboards, so the
    // output can be shorter than the input.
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
  // An empty document key is left out. Reading it back gives the same empty string, so the round
  // trip keeps the value.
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
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error::New("invalid artboard json");
  // Valid JSON that is not an object is not an error; it gives a zero Artboard.
  return fromJSON(j);
}

}  // namespace ovelis::sync
