// The JSON form of Artboard, shared by the plug-in messages and the device messages. Writing keeps
// the declared key order ("id", "name", "width", "height", "docId", "docName", "baseName") and
// leaves the three document keys out when empty. Reading is tolerant: a missing or mistyped
// member stays zero and unknown members are ignored. None of these functions throws.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sync/image_data.h"

namespace ovelis::sync {

nlohmann::ordered_json ArtboardToJSON(const Artboard& a);
nlohmann::ordered_json ArtboardsToJSON(const std::vector<Artboard>& list);

// Anything but an object gives a zero Artboard. Width and height accept integers, and numbers
// with an integral value, within int range.
Artboard ArtboardFromJSON(const nlohmann::json& j);
Artboard ArtboardFromJSON(const nlohmann::ordered_json& j);
// Anything but an array gives an empty list; elements that are not objects are skipped.
std::vector<Artboard> ArtboardsFromJSON(const nlohmann::json& j);
std::vector<Artboard> ArtboardsFromJSON(const nlohmann::ordered_json& j);

// Parses a text holding one artboard object; only malformed JSON is an error.
base::Result<Artboard> ParseArtboard(std::string_view text);

// Lets ordered_json build messages with artboards in them: `msg["artboards"] = list;`.
void to_json(nlohmann::ordered_json& j, const Artboard& a);

}  // namespace ovelis::sync
