#pragma once
#include <nlohmann/json.hpp>

namespace korvenhale {
// Objects keep their keys in insertion order: several records exchanged with the front
// end (DetectedFile, ExportFileInfo) fix their key order. Code that needs keys sorted
// (the connector's replies) uses nlohmann::json itself.
using Json = nlohmann::ordered_json;
}  // namespace korvenhale
