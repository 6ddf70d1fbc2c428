/*
 * Checks the decoding of received bytes in two stages. LineAssembler joins chunks into lines and
 * keeps an unfinished rest; the heartbeat functions then recognise a marked line, parse its count,
 * round it to milliseconds and format it as a time of day. Most tests are tables of input and
 * expected result, run through one parameterized body per table. One test joins both stages by
 * feeding a generated heartbeat line through the assembler and parsing it back.
 */
#include "decode/receive_stream.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Zarel::detail {
namespace {

using namespace std::string_literals;

// One scenario: chunks are fed in order, lines is what must be delivered, and pending is what must
// be left over. The name becomes part of the test name, so it has to be unique and made of letters
// and digits.
struct StreamCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
};

class LineAssemblerTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LineAssemblerTest, DeliversEveryLineInOrderAndKeepsTheRest) {
    const auto& c = GetParam();
    LineAssembler assembler;
    std::vector<std::string> lines;
    // The line arrives as a view, which owns nothing, so it is copied into a string inside the
    // callback.
    for (const auto& chunk : c.chunks) assembler.Feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(assembler.Pending(), c.pending);
}

// A carriage return ends a line. A line feed right after it is dropped within the same chunk, but
// at the start of the next chunk it becomes part of the next line, as in "\nCD". A chunk that is
// just "O" or "F" ends a line without a terminator and takes pending text along, so "12" then "O"
// gives "12O". In the byte case the literals are split because "A" would otherwise be read as a
// further hex digit, and the s suffix keeps the zero byte from ending the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineAssemblerTest,
    ::testing::Values(
        StreamCase{"JoinsChunks", {"AB", "C\r"}, {"ABC"}, ""},
        StreamCase{"EveryLineOfAChunk", {"ABC\rDEF\r"}, {"ABC", "DEF"}, ""},
        StreamCase{"RemainderStartsTheNextLine", {"ABC\rDE", "F\r"}, {"ABC", "DEF"}, ""},
        StreamCase{"CrLfInOneChunk", {"AB\r\n", "CD\r"}, {"AB", "CD"}, ""},
        StreamCase{"LineFeedOpeningTheNextChunk", {"AB\r", "\nCD\r"}, {"AB", "\nCD"}, ""},
        StreamCase{"LoneCarriageReturn", {"\r"}, {""}, ""},
        StreamCase{"EmptyLinesBetween", {"A\r\r\n\r"}, {"A", "", ""}, ""},
        StreamCase{"OneByteReplyO", {"O"}, {"O"}, ""},
        StreamCase{"OneByteReplyF", {"F"}, {"F"}, ""},
        StreamCase{"ReplyEndsPendingText", {"12", "O"}, {"12O"}, ""},
        StreamCase{"TwoBytesOKAreNoReply", {"OK"}, {}, "OK"},
        StreamCase{"LowercaseIsNoReply", {"o"}, {}, "o"},
        StreamCase{"LineFeedAloneEndsNothing", {"A\n"}, {}, "A\n"},
        StreamCase{"BytesPassUnchanged", {"\xff\x00"s "A", "\x80\r"}, {"\xff\x00" "A\x80"s}, ""},
        StreamCase{"LongRunStaysPending", {"0123456789abcdef", "0123456789abcdef"}, {}, "0123456789abcdef0123456789abcdef"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineAssemblerMemory, GivesBackALongLinesBufferOnceItIsRaised) {
    LineAssembler assembler;
    const std::string chunk(16, 'x');
    // 65536 chunks of 16 bytes make exactly 1 MiB without a terminator, so nothing is delivered
    // and the buffer has to grow.
    for (int i = 0; i < 64 * 1024; ++i) assembler.Feed(chunk, [](std::string_view) {});
    // Proves that the buffer did grow; otherwise the capacity check at the end would show nothing.
    ASSERT_GE(assembler.Pending().capacity(), std::size_t{1} << 20);
    std::size_t raised = 0;
    // The size is taken inside the callback, while the view is valid. The full line must be
    // delivered before the memory is given back.
    assembler.Feed("\r", [&](std::string_view line) { raised = line.size(); });
    EXPECT_EQ(raised, chunk.size() * 64 * 1024);
    EXPECT_LE(assembler.Pending().capacity(), LineAssembler::kKeptCapacity);
}

struct HeartbeatCase {
    std::string line;
    std::optional<std::string> time;  // nullopt: no heartbeat
};

class HeartbeatTest : public ::testing::TestWithParam<HeartbeatCase> {};

// Runs the chain from line to count to milliseconds to text. A count that does not parse leaves
// time empty, which is what the malformed cases expect.
TEST_P(HeartbeatTest, CountToTimeText) {
    const auto& c = GetParam();
    // A case that expects a time must also carry the marker. The reverse does not hold: a marked
    // line may have no valid count.
    ASSERT_TRUE(IsHeartbeatLine(c.line) || !c.time);
    auto count = ParseHeartbeatCount(c.line);
    std::optional<std::string> time;
    if (count) time = FormatTimeOfDay(HeartbeatMilliseconds(*count));
    EXPECT_EQ(time, c.time) << c.line;
}

// 471094000 is 47109400 ms, or 13:05:09.4. Rounding to milliseconds comes first and can carry:
// 863999999 becomes 86400000 ms, a full day, and wraps to zero. Tenths are then cut, not rounded,
// so 34.568 s shows as 34.5. Negative counts put a sign on each part that is not zero. The
// character after the colon is skipped whatever it is, so "x600000" is read as 600000, and leading
// zeros do not count as overflow.
INSTANTIATE_TEST_SUITE_P(Counts, HeartbeatTest,
                         ::testing::Values(HeartbeatCase{"ORVO: 471094000", "13:05:09.4"},
                                           HeartbeatCase{"ORVO: 471094995", "13:05:09.5"},
                                           HeartbeatCase{"ORVO: 863999999", "00:00:00.0"},
                                           HeartbeatCase{"ORVO: 864000000", "00:00:00.0"},
                                           HeartbeatCase{"ORVO: 2147483647", "11:39:08.3"},
                                           HeartbeatCase{"ORVO: 36000000", "01:00:00.0"},
                                           HeartbeatCase{"ORVO: -10000", "00:00:-01.0"},
                                           HeartbeatCase{"ORVO: -2147483648", "-11:-39:-08.-3"},
                                           HeartbeatCase{"ORVO: +15", "00:00:00.0"},
                                           HeartbeatCase{"ORVO:\t 42 \t", "00:00:00.0"},
                                           HeartbeatCase{"ORVO: 36000000\xA0", "01:00:00.0"},
                                           HeartbeatCase{"ORVO:x600000", "00:01:00.0"},
                                           HeartbeatCase{"ORVO: 12345678", "00:20:34.5"},
                                           HeartbeatCase{"ORVO: -471094000", "-13:-05:-09.-4"},
                                           HeartbeatCase{"ORVO: 000000000000471094000", "13:05:09.4"},
                                           HeartbeatCase{"ORVO: -0000000002147483648", "-11:-39:-08.-3"}));

// These lines all contain the marker, yet yield no count. The limits are those of a signed 32-bit
// integer, so 2147483648 is one too many, even with leading zeros. The characters '/' and ':'
// stand directly before '0' and after '9' in ASCII and catch a digit test that is off by one.
// "xxORVO: 123" shows that parsing, unlike recognition, needs the marker at the start.
INSTANTIATE_TEST_SUITE_P(Malformed, HeartbeatTest,
                         ::testing::Values(HeartbeatCase{"ORVO: 12a3", std::nullopt},
                                           HeartbeatCase{"ORVO:", std::nullopt},
                                           HeartbeatCase{"ORVO: ", std::nullopt},
                                           HeartbeatCase{"xxORVO: 123", std::nullopt},
                                           HeartbeatCase{"ORVO: 2147483648", std::nullopt},
                                           HeartbeatCase{"ORVO: -2147483649", std::nullopt},
                                           HeartbeatCase{"ORVO: +-1", std::nullopt},
                                           HeartbeatCase{"ORVO: --1", std::nullopt},
                                           HeartbeatCase{"ORVO: 1 000", std::nullopt},
                                           HeartbeatCase{"ORVO: 1.5", std::nullopt},
                                           HeartbeatCase{"ORVO: 0x10", std::nullopt},
                                           // A stray character at either end of an
                                           // eight-digit group, and next to the digits.
                                           HeartbeatCase{"ORVO: /23456789", std::nullopt},
                                           HeartbeatCase{"ORVO: 1234567:9", std::nullopt},
                                           HeartbeatCase{"ORVO: 12345678:", std::nullopt},
                                           HeartbeatCase{"ORVO: 1234\xB5" "6789", std::nullopt},
                                           HeartbeatCase{"ORVO: 1234\x00" "6789"s, std::nullopt},
                                           HeartbeatCase{"ORVO: -", std::nullopt},
                                           HeartbeatCase{"ORVO: +", std::nullopt},
                                           HeartbeatCase{"ORVO: 0000000002147483648", std::nullopt}));

// The heartbeat line as the simulated devices write it is what the decoder reads back.
TEST(HeartbeatLine, DecodesToItsCount) {
    // The extremes of the 32-bit range make sure that sign and full length survive the round trip.
    for (const std::int32_t count : {0, 471'094'000, -10'000, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()}) {
        std::vector<std::string> lines;
        LineAssembler assembler;
        assembler.Feed(wire::HeartbeatLine(count), [&](std::string_view line) { lines.emplace_back(line); });
        // Stops here if no line came, because front() on an empty vector is undefined. One line
        // with nothing pending also shows that the generated text brings its own terminator.
        ASSERT_EQ(lines.size(), 1u) << count;
        EXPECT_TRUE(assembler.Pending().empty());
        EXPECT_TRUE(IsHeartbeatLine(lines.front()));
        EXPECT_EQ(ParseHeartbeatCount(lines.front()), count);
    }
}

struct MarkerCase {
    std::string line;
    bool heartbeat;
};

class HeartbeatMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(HeartbeatMarkerTest, FoundAnywhereCaseSensitive) {
    EXPECT_EQ(IsHeartbeatLine(GetParam().line), GetParam().heartbeat) << GetParam().line;
}

// "OOORVO:" and "ORVOORVO:" begin with a partial match, so a search must resume correctly after it
// fails. "ORV:ORVO" and "ORVO;ORVO" hold similar pieces but not the exact marker.
INSTANTIATE_TEST_SUITE_P(Lines, HeartbeatMarkerTest,
                         ::testing::Values(MarkerCase{"ORVO:", true}, MarkerCase{"ORVO: 1", true},
                                           MarkerCase{"xxORVO: 123", true}, MarkerCase{"OOORVO:", true},
                                           MarkerCase{"ORVOORVO:", true}, MarkerCase{"ab ORVO:", true},
                                           MarkerCase{"ORVO", false}, MarkerCase{"ORV:ORVO", false},
                                           MarkerCase{"ORVo: 1", false}, MarkerCase{"ORVO;ORVO", false},
                                           MarkerCase{"", false}, MarkerCase{"O", false}));

// The count is divided by ten: 15 is 1.5 ms and becomes 2, while -15 becomes -2. The sign matters
// because adding 5 before dividing would be wrong for negative counts.
TEST(HeartbeatRounding, HalvesGoAwayFromZero) {
    EXPECT_EQ(HeartbeatMilliseconds(15), 2);
    EXPECT_EQ(HeartbeatMilliseconds(14), 1);
    EXPECT_EQ(HeartbeatMilliseconds(-15), -2);
    EXPECT_EQ(HeartbeatMilliseconds(-14), -1);
    // 214748364.7 rounds up to 214748365. Adding 5 to this count in 32 bits would overflow.
    EXPECT_EQ(HeartbeatMilliseconds(2147483647), 214748365);
}

}  // namespace
}  // namespace Zarel::detail
