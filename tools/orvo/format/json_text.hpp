#pragma once

// JSON Lines output. Device text is bytes, not UTF-8: every byte becomes the code
// point of the same value, and everything outside printable ASCII is written as
// \u00XX, so any byte sequence round-trips and every line is plain ASCII.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvo {

// A JSON string value holding `bytes`, one code point per byte.
nlohmann::ordered_json ByteString(std::string_view bytes);

// `value` on one line, without the newline.
std::string DumpJsonLine(const nlohmann::ordered_json& value);

}  // namespace orvo
