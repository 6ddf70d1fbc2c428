// The heartbeat count parser, the rounding to milliseconds and the time text, each
// against the reference model: once for the input taken as a line, once for the count
// that the input's first four bytes spell, written out as a heartbeat line; and the
// time text alone for any duration that its first eight bytes spell.

#include "decode/receive_stream.hpp"
#include "fuzz_check.hpp"
#include "reliability/stream_model.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace D = Zarel::detail;
namespace R = Zarel::Reliability;

void CheckCount(std::int32_t count) {
    const std::int64_t ms = D::HeartbeatMilliseconds(count);
    ORVO_FUZZ_CHECK(ms == R::ModelMilliseconds(count));
    ORVO_FUZZ_CHECK(D::FormatTimeOfDay(ms) == R::ModelTimeText(ms));
}

void CheckLine(std::string_view line) {
    ORVO_FUZZ_CHECK(D::IsHeartbeatLine(line) == R::ModelIsHeartbeat(line));
    const auto count = D::ParseHeartbeatCount(line);
    ORVO_FUZZ_CHECK(count == R::ModelHeartbeatCount(line));
    if (count) CheckCount(*count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckLine(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size >= 4) {
        std::int32_t count;
        std::memcpy(&count, data, sizeof count);
        CheckCount(count);
        // The count as the device writes it, with the input's next byte choosing the padding.
        const std::string padding = size > 4 && (data[4] & 1) ? " \t" : " ";
        const std::string line = "ORVO:" + padding + std::to_string(count) + padding;
        ORVO_FUZZ_CHECK(D::ParseHeartbeatCount(line) == count);
        CheckLine(line);
    }
    if (size >= 8) {
        std::int64_t ms;
        std::memcpy(&ms, data, sizeof ms);
        ORVO_FUZZ_CHECK(D::FormatTimeOfDay(ms) == R::ModelTimeText(ms));
    }
    return 0;
}
