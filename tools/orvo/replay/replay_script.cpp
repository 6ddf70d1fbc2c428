/*
 * Turns the lines of a replay script into steps for a virtual device, and turns bytes back into a
 * script line. ReplayParser::Line skips blank lines and comments, then hands a line starting with
 * '@' to ParseCommand and anything else to Unescape. Both report a fault as a LineError, which
 * Line rethrows with the file name and line number. The parser keeps its line count and whether an
 * unplug was seen between calls, so lines must come in order, with End() after the last.
 */
#include "replay/replay_script.hpp"

#include <algorithm>
#include <charconv>

namespace orvo {

namespace {

// Long enough for any real pause, short enough that a typo does not hang a run.
constexpr long long MaxSleepMs = 3'600'000;

// Holds only the text of a fault: the helpers that throw it know neither file nor line, which
// ReplayParser::Line adds when it catches it.
class LineError {
public:
    explicit LineError(std::string fault) : fault_(std::move(fault)) {}
    const std::string& Fault() const { return fault_; }

private:
    std::string fault_;
};

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shows a piece of the script in a message without letting control bytes through.
std::string Shown(std::string_view text) {
    std::string out;
    // With unsigned char, bytes from 0x80 up do not count as below 0x20 and pass unchanged; 0x1B
    // comes out as \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decodes the escapes in one pass and copies everything else as it stands, blanks at either end
// included. The length limit applies to the decoded bytes, so \x41 counts as one byte, not four.
std::string Unescape(std::string_view line) {
    std::string bytes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            bytes += line[i];
            continue;
        }
        if (i + 1 == line.size()) throw LineError("bad escape: '\\' at end of line");
        const char kind = line[++i];
        switch (kind) {
            case 'r': bytes += '\r'; break;
            case 'n': bytes += '\n'; break;
            case 't': bytes += '\t'; break;
            case '\\': bytes += '\\'; break;
            case '0': bytes += '\0'; break;
            case 'x': {
                // The bounds checks turn a cut-off escape into -1, so \x4 at the end of a line is
                // a fault and not a read past it. \x4F gives 4 * 16 + 15 = 79.
                const int high = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
                const int low = i + 2 < line.size() ? HexDigit(line[i + 2]) : -1;
                if (high < 0 || low < 0)
                    throw LineError("bad escape '\\x" + Shown(line.substr(i + 1, 2)) + "': \\x needs two hex digits");
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                throw LineError("bad escape '\\" + Shown(std::string_view(&line[i], 1)) +
                                "' (known: \\r \\n \\t \\\\ \\0 \\xHH)");
        }
    }
    if (bytes.size() > MaxChunkBytes)
        throw LineError("chunk of " + std::to_string(bytes.size()) + " bytes is longer than " +
                        std::to_string(MaxChunkBytes));
    return bytes;
}

// The words are views into `text` and must not outlive it. A run of blanks is one gap, so a text
// of blanks gives no words.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t", pos), text.size());
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// True only if the number uses up the whole text: from_chars stops after 250 in "250ms", and ptr
// == end rejects that. A number too large for T fails through ec.
template <class T>
bool ParseWhole(std::string_view text, T& value, int base) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return ec == std::errc{} && ptr == end && !text.empty();
}

ReplayStep ParseCommand(std::string_view line) {
    const auto words = Words(line.substr(1));
    const std::string name = words.empty() ? std::string() : std::string(words[0]);
    const auto argumentCount = words.empty() ? 0 : words.size() - 1;
    // Has to run before words[1] is read, since it proves that the word exists.
    auto expectArguments = [&](std::size_t count, const char* usage) {
        if (argumentCount != count) throw LineError("usage: " + std::string(usage));
    };

    if (name == "sleep") {
        expectArguments(1, "@sleep MS");
        long long ms = 0;
        if (!ParseWhole(words[1], ms, 10) || ms < 0 || ms > MaxSleepMs)
            throw LineError("@sleep needs milliseconds from 0 to " + std::to_string(MaxSleepMs) + ", not '" +
                            Shown(words[1]) + "'");
        return ReplaySleep{std::chrono::milliseconds(ms)};
    }
    if (name == "status") {
        expectArguments(1, "@status 0xHHHHHHHH");
        const std::string_view text = words[1];
        Zarel::UsbioStatus status = 0;
        // from_chars takes no 0x prefix in base 16, so it is checked and cut off here. Ten
        // characters at most leave eight digits, or 32 bits; fewer are fine, so 0x7 is status 7.
        const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (!prefixed || text.size() > 10 || !ParseWhole(text.substr(2), status, 16))
            throw LineError("@status needs a 32-bit hex status such as 0xE0002007, not '" + Shown(text) + "'");
        return ReplayReadStatus{status};
    }
    if (name == "unplug") {
        expectArguments(0, "@unplug");
        return ReplayUnplug{Zarel::UsbioStatusCode::DeviceRemoved};
    }
    if (name == "gone") {
        expectArguments(0, "@gone");
        return ReplayUnplug{Zarel::UsbioStatusCode::DeviceGone};
    }
    if (name == "stall") {
        expectArguments(0, "@stall");
        return ReplayStallWrites{};
    }
    throw LineError("unknown command '@" + Shown(name) + "' (known: @sleep @status @unplug @gone @stall)");
}

}  // namespace

std::optional<ReplayStep> ReplayParser::Line(std::string_view line) {
    // Counted before anything returns or throws, so skipped lines count too and Fault names the
    // line at hand.
    ++lineNumber_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file with CR LF line ends
    // IsBlank goes first because it also catches an empty line, on which front() is not allowed.
    // '#' and '@' have a meaning only in the first column; an indented one is part of a chunk.
    if (IsBlank(line) || line.front() == '#') return std::nullopt;
    try {
        if (unplugged_) throw LineError("nothing can follow @unplug or @gone");
        ReplayStep step = line.front() == '@' ? ParseCommand(line) : ReplayChunk{Unescape(line)};
        unplugged_ = std::holds_alternative<ReplayUnplug>(step);
        return step;
    } catch (const LineError& e) {
        throw Fault(e.Fault());
    }
}

std::optional<ReplayStep> ReplayParser::End() const {
    if (unplugged_) return std::nullopt;
    return ReplayUnplug{};
}

ReplayScriptError ReplayParser::Fault(const std::string& fault) const {
    return ReplayScriptError(fileName_ + ":" + std::to_string(lineNumber_) + ": " + fault);
}

ReplayScript ParseReplayScript(std::string_view text, std::string_view fileName) {
    ReplayScript script;
    ReplayParser parser{std::string(fileName)};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (auto step = parser.Line(text.substr(pos, end - pos))) script.steps.push_back(std::move(*step));
        // After a final newline pos equals text.size(), so no empty extra line is parsed.
        pos = end + 1;
    }
    if (auto last = parser.End()) script.steps.push_back(std::move(*last));
    return script;
}

// Writes what Unescape reads back. As \x takes exactly two digits, a digit may follow it: "#1"
// becomes \x231 and reads as '#' and '1'. A '\r' is always escaped, or Line would drop it as part
// of the line end.
std::string ReplayChunkLine(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line;
    const auto hex = [&](unsigned char c) {
        line += "\\x";
        line += digits[c >> 4];
        line += digits[c & 0xF];
    };
    // Spaces alone would read back as a blank line, so the first one is written as \x20. Before
    // other bytes a leading space can stay.
    const bool onlySpaces = !bytes.empty() && bytes.find_first_not_of(' ') == std::string_view::npos;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A first byte that would make the line a comment, a command or blank.
        if (i == 0 && (c == '#' || c == '@' || (c == ' ' && onlySpaces))) {
            hex(c);
            continue;
        }
        switch (c) {
            case '\r': line += "\\r"; break;
            case '\n': line += "\\n"; break;
            case '\t': line += "\\t"; break;
            case '\\': line += "\\\\"; break;
            default:
                if (c < 0x20 || c >= 0x7F)
                    hex(c);
                else
                    line += static_cast<char>(c);
        }
    }
    return line;
}

}  // namespace orvo
