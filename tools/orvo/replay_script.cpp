/*
 * Loads a replay script whole and turns it into a list of steps. LoadReplayScript reads the file
 * into a string, and ParseReplayScript walks it line by line, sending lines that start with '@' to
 * ParseCommand and other text to Unescape. The helpers throw LineError with just the fault, and
 * the loop rethrows it as a ReplayScriptError with file name and line number. The first fault ends
 * the parse, so a caller gets either a complete list ending in an unplug or an exception.
 */
#include "replay_script.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvo {

namespace {

// Long enough for any real pause, short enough that a typo does not hang a run.
constexpr long long MaxSleepMs = 3'600'000;

// Stays within this file: ParseReplayScript catches it around each line and adds the position,
// which the helpers do not know.
class LineError {
public:
    explicit LineError(std::string fault) : fault_(std::move(fault)) {}
    const std::string& Fault() const { return fault_; }

private:
    std::string fault_;
};

// True for an empty line as well, which lets the caller use front() after this test.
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

// Everything but a backslash escape goes into the chunk unchanged, including blanks at both ends
// of the line. An unknown escape is a fault and is not passed through as text.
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
                const int high = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
                // A digit beyond the end of the line counts as -1, the same as a character that is
                // no hex digit, so both end in the fault below. For \x0d the digits are 0 and 13,
                // which gives byte 13.
                const int low = i + 2 < line.size() ? HexDigit(line[i + 2]) : -1;
                if (high < 0 || low < 0)
                    throw LineError("bad escape '\\x" + Shown(line.substr(i + 1, 2)) + "': \\x needs two hex digits");
                bytes += static_cast<char>(high * 16 + low);
                // Moves onto the second digit; the loop's ++i then leaves it.
                i += 2;
                break;
            }
            default:
                throw LineError("bad escape '\\" + Shown(std::string_view(&line[i], 1)) +
                                "' (known: \\r \\n \\t \\\\ \\0 \\xHH)");
        }
    }
    // Measured after decoding: a line of sixteen \xHH escapes is 64 characters long but still fits
    // as 16 bytes.
    if (bytes.size() > MaxChunkBytes)
        throw LineError("chunk of " + std::to_string(bytes.size()) + " bytes is longer than " +
                        std::to_string(MaxChunkBytes));
    return bytes;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string_view::npos) {
        // find_first_of gives npos for the last word, and std::min turns that into the end of the
        // text.
        const std::size_t end = std::min(text.find_first_of(" \t", pos), text.size());
        words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// Rejects trailing characters, which from_chars alone would leave unread: "10s" parses as 10 but
// ptr stops before the 's'. An overflow is reported through ec.
template <class T>
bool ParseWhole(std::string_view text, T& value, int base) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return ec == std::errc{} && ptr == end && !text.empty();
}

ReplayStep ParseCommand(std::string_view line) {
    // Drops the '@'. If nothing follows it, the name is empty, matches no command and reaches the
    // fault at the end.
    const auto words = Words(line.substr(1));
    const std::string name = words.empty() ? std::string() : std::string(words[0]);
    const auto argumentCount = words.empty() ? 0 : words.size() - 1;
    auto expectArguments = [&](std::size_t count, const char* usage) {
        if (argumentCount != count) throw LineError("usage: " + std::string(usage));
    };

    if (name == "sleep") {
        expectArguments(1, "@sleep MS");
        long long ms = 0;
        // The range is tested after the parse has succeeded: 3600000 is the largest pause that
        // passes, while 3600001 and -1 are faults.
        if (!ParseWhole(words[1], ms, 10) || ms < 0 || ms > MaxSleepMs)
            throw LineError("@sleep needs milliseconds from 0 to " + std::to_string(MaxSleepMs) + ", not '" +
                            Shown(words[1]) + "'");
        return ReplaySleep{std::chrono::milliseconds(ms)};
    }
    if (name == "status") {
        expectArguments(1, "@status 0xHHHHHHHH");
        const std::string_view text = words[1];
        Zarel::UsbioStatus status = 0;
        const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        // The size limit allows 0x and eight digits. The prefix is cut off before the parse
        // because from_chars would stop at the 'x'.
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
    throw LineError("unknown command '@" + Shown(name) + "' (known: @sleep @status @unplug @gone)");
}

}  // namespace

ReplayScript ParseReplayScript(std::string_view text, std::string_view fileName) {
    ReplayScript script;
    bool unplugged = false;
    std::size_t lineNumber = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Moved on before the `continue` below, or a blank line or comment would be read forever.
        pos = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a file with CR LF line ends
        if (IsBlank(line) || line.front() == '#') continue;
        try {
            // Blank lines and comments have been skipped by now, so they may still follow an
            // unplug; any other line may not.
            if (unplugged) throw LineError("nothing can follow @unplug or @gone");
            ReplayStep step = line.front() == '@' ? ParseCommand(line) : ReplayChunk{Unescape(line)};
            unplugged = std::holds_alternative<ReplayUnplug>(step);
            script.steps.push_back(std::move(step));
        } catch (const LineError& e) {
            throw ReplayScriptError(std::string(fileName) + ":" + std::to_string(lineNumber) + ": " + e.Fault());
        }
    }
    // Also covers an empty text, which gives a script of one step, the unplug.
    if (!unplugged) script.steps.emplace_back(ReplayUnplug{});
    return script;
}

ReplayScript LoadReplayScript(const std::string& path) {
    std::error_code ec;
    std::ifstream file(path, std::ios::binary);
    // A stream can open on a directory without an error, so that is checked apart. Passing ec
    // keeps is_directory from throwing.
    if (!file || std::filesystem::is_directory(path, ec)) throw ReplayScriptError(path + ": cannot open the replay script");
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) throw ReplayScriptError(path + ": cannot read the replay script");
    // The temporary string lives until the call returns. That is enough, as the steps own their
    // bytes and keep no views into it.
    return ParseReplayScript(content.str(), path);
}

}  // namespace orvo
