/*
 * Checks how replay scripts are turned into steps, which mistakes are refused with which words,
 * and that written chunks survive being read back. Two tables drive the parser: one compares the
 * steps it returns, the other the full text of the error it throws. The last test takes the way
 * round, from a chunk to a script line and through the parser to a chunk again. The cases share no
 * state, so a new rule of the script language mostly needs a new row.
 */
#include "replay/replay_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Zarel::UsbioStatusCode::DeviceGone;
using Zarel::UsbioStatusCode::DeviceRemoved;

// The steps are the complete result. They include the unplug that the parser adds when a script
// ends without one.
struct GoodCase {
    // Becomes part of the test's name, so it must be unique in its table and made of letters and
    // digits.
    const char* name;
    std::string script;
    std::vector<ReplayStep> steps;
};

class ReplayScriptGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ReplayScriptGood, Parses) {
    EXPECT_EQ(ParseReplayScript(GetParam().script, "s.orvo").steps, GetParam().steps);
}

// ReplayUnplug{} and ReplayUnplug{DeviceRemoved} are the same step, and @gone is the one that
// differs. In "Escapes" the s suffix is needed: without it the expected string would stop at its
// zero byte. "SixteenBytes" is the longest chunk allowed, 6 + 9 + 1 bytes, although it takes 17
// characters in the script.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayScriptGood,
    testing::Values(
        GoodCase{"Empty", "", {ReplayUnplug{DeviceRemoved}}},
        GoodCase{"CommentsAndBlanks", "# one\n\n   \n\t\n#two\n", {ReplayUnplug{DeviceRemoved}}},
        GoodCase{"PlainChunk", "START 12", {ReplayChunk{"START 12"}, ReplayUnplug{DeviceRemoved}}},
        GoodCase{"Escapes",
                 R"(a\r\n\t\\\0\x41\xfF)",
                 {ReplayChunk{"a\r\n\t\\\0A\xff"s}, ReplayUnplug{DeviceRemoved}}},
        GoodCase{"SixteenBytes", R"(ORVO: 471094000\r)", {ReplayChunk{"ORVO: 471094000\r"}, ReplayUnplug{}}},
        GoodCase{"Utf8BytesKept", "\xc3\xa9", {ReplayChunk{"\xc3\xa9"}, ReplayUnplug{}}},
        GoodCase{"CrLfFile", "A\r\nB\r\n", {ReplayChunk{"A"}, ReplayChunk{"B"}, ReplayUnplug{}}},
        GoodCase{"Sleep", "@sleep 250", {ReplaySleep{250ms}, ReplayUnplug{}}},
        GoodCase{"Status", "@status 0xE0002007\n@status 0x0", {ReplayReadStatus{0xE0002007}, ReplayReadStatus{0},
                                                             ReplayUnplug{}}},
        GoodCase{"Unplug", "X\n@unplug\n# after\n", {ReplayChunk{"X"}, ReplayUnplug{DeviceRemoved}}},
        GoodCase{"Gone", "@gone", {ReplayUnplug{DeviceGone}}},
        GoodCase{"Stall", "@stall\nX", {ReplayStallWrites{}, ReplayChunk{"X"}, ReplayUnplug{}}},
        GoodCase{"SpacesAroundArguments", "@sleep   5  ", {ReplaySleep{5ms}, ReplayUnplug{}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string script;
    std::string message;  // the whole of what()
};

class ReplayScriptBad : public testing::TestWithParam<BadCase> {};

TEST_P(ReplayScriptBad, NamesFileLineAndFault) {
    // Caught by hand because the message has to be compared as well as the type. An exception of
    // another type isn't caught here and fails the test.
    try {
        ParseReplayScript(GetParam().script, "dir/s.orvo");
        FAIL() << "no error";
    } catch (const ReplayScriptError& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayScriptBad,
    testing::Values(
        BadCase{"TooLongChunk", "# c\n0123456789abcdef0", "dir/s.orvo:2: chunk of 17 bytes is longer than 16"},
        BadCase{"TooLongAfterUnescaping", R"(\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\r)",
                "dir/s.orvo:1: chunk of 17 bytes is longer than 16"},
        BadCase{"UnknownCommand", "A\nB\n@plug 3",
                "dir/s.orvo:3: unknown command '@plug' (known: @sleep @status @unplug @gone @stall)"},
        BadCase{"BareAt", "@", "dir/s.orvo:1: unknown command '@' (known: @sleep @status @unplug @gone @stall)"},
        BadCase{"BadEscape", R"(AB\q)", R"(dir/s.orvo:1: bad escape '\q' (known: \r \n \t \\ \0 \xHH))"},
        BadCase{"ShortHexEscape", R"(A\x4)", R"(dir/s.orvo:1: bad escape '\x4': \x needs two hex digits)"},
        BadCase{"NonHexEscape", R"(A\xg0)", R"(dir/s.orvo:1: bad escape '\xg0': \x needs two hex digits)"},
        BadCase{"BackslashAtEnd", "A\\", R"(dir/s.orvo:1: bad escape: '\' at end of line)"},
        BadCase{"SleepWithoutValue", "@sleep", "dir/s.orvo:1: usage: @sleep MS"},
        BadCase{"SleepNotANumber", "@sleep 1s",
                "dir/s.orvo:1: @sleep needs milliseconds from 0 to 3600000, not '1s'"},
        BadCase{"StatusWithoutPrefix", "@status E0002007",
                "dir/s.orvo:1: @status needs a 32-bit hex status such as 0xE0002007, not 'E0002007'"},
        BadCase{"StatusTooWide", "@status 0x1E0002007",
                "dir/s.orvo:1: @status needs a 32-bit hex status such as 0xE0002007, not '0x1E0002007'"},
        BadCase{"UnplugWithArgument", "@unplug now", "dir/s.orvo:1: usage: @unplug"},
        BadCase{"AfterUnplug", "@gone\nX", "dir/s.orvo:2: nothing can follow @unplug or @gone"}),
    [](const auto& info) { return std::string(info.param.name); });

// What `orvo record` writes reads back as the same chunk, whatever its bytes.
TEST(ReplayChunkLine, EveryChunkReadsBackUnchanged) {
    // Written as they are, these would be read as something else: a comment, a command, a blank
    // line or an escape.
    std::vector<std::string> chunks{"#1", "@sleep 5", " ", "   ", " x", "\\x41", "ORVO: 471094000\r", "AB\r\n", "\t"};
    // Every byte value once as a chunk of its own, zero and both line end characters included.
    for (int byte = 0; byte < 256; ++byte) chunks.emplace_back(1, static_cast<char>(byte));
    chunks.push_back(std::string(16, '\xff'));
    for (const auto& chunk : chunks) {
        const std::string line = ReplayChunkLine(chunk);
        // A bare line end inside the text would split the chunk over two script lines, so it has
        // to be written as an escape.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        EXPECT_EQ(ParseReplayScript(line + "\n", "r.orvo").steps,
                  (std::vector<ReplayStep>{ReplayChunk{chunk}, ReplayUnplug{}}))
            << line;
    }
}

}  // namespace
}  // namespace orvo
