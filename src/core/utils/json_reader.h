#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// Reads JSON text into the wire's ordered values. Large texts (file chunks travel as
// megabytes of base64 inside JSON, often twice) are scanned by simdjson, which reads strings
// at memory speed, and then copied into ordered values; whatever it refuses (deep nesting,
// huge numbers, bad UTF-8, or not JSON at all) is read again by nlohmann, so what counts as
// JSON, and what each value reads as, does not depend on the size of the text.
namespace JsonReader {

// The value, or a discarded value when the text is not JSON.
nlohmann::ordered_json parse(std::string_view text);

} // namespace JsonReader
