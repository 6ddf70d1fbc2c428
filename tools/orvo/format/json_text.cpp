#include "format/json_text.hpp"

namespace orvo {

nlohmann::ordered_json ByteString(std::string_view bytes) {
    std::string utf8;
    utf8.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

std::string DumpJsonLine(const nlohmann::ordered_json& value) {
    // ensure_ascii gives \u00XX for 0x7F and above and for most control bytes; the
    // library picks the short forms \b \t \n \f \r for five of them, which are turned
    // into \u00XX here so that every control byte looks the same.
    const std::string dumped = value.dump(-1, ' ', true);
    std::string out;
    out.reserve(dumped.size());
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        if (dumped[i] != '\\' || i + 1 == dumped.size()) {
            out += dumped[i];
            continue;
        }
        const char kind = dumped[++i];
        switch (kind) {
            case 'b': out += "\\u0008"; break;
            case 't': out += "\\u0009"; break;
            case 'n': out += "\\u000a"; break;
            case 'f': out += "\\u000c"; break;
            case 'r': out += "\\u000d"; break;
            default:  // \" \\ \/ and \uXXXX stay as they are
                out += '\\';
                out += kind;
        }
    }
    return out;
}

}  // namespace orvo
