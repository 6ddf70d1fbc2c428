// The line assembler against the reference model, on a byte stream that the input
// itself cuts into chunks: each chunk is one length byte (low four bits + 1, so 1 to 16
// bytes, as one read brings) followed by its bytes.

#include "decode/receive_stream.hpp"
#include "fuzz_check.hpp"
#include "reliability/stream_model.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Zarel::Reliability::StreamModel;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Zarel::detail::LineAssembler assembler;
    StreamModel model;
    std::vector<std::string> lines;
    std::uint64_t fed = 0, lineEnds = 0, droppedLineFeeds = 0, lineBytes = 0;

    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = (static_cast<unsigned char>(input[at]) & 0x0F) + 1;
        const std::string_view chunk = input.substr(at + 1, length);
        at += 1 + length;
        if (chunk.empty()) break;

        // Counted from the chunk itself, not from either decoder.
        fed += chunk.size();
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] != '\r') continue;
            ++lineEnds;
            if (i + 1 < chunk.size() && chunk[i + 1] == '\n') ++droppedLineFeeds;
        }

        assembler.Feed(chunk, [&](std::string_view line) {
            ORVO_FUZZ_CHECK(line.find('\r') == std::string_view::npos);
            lineBytes += line.size();
            lines.emplace_back(line);
        });
        model.Feed(chunk);

        ORVO_FUZZ_CHECK(lines == model.Lines());
        ORVO_FUZZ_CHECK(assembler.Pending() == model.Pending());
        ORVO_FUZZ_CHECK(assembler.Pending().find('\r') == std::string::npos);
        // Every byte is in a line, still pending, or was a line end (a CR, or the LF
        // that followed it).
        ORVO_FUZZ_CHECK(lineBytes + assembler.Pending().size() + lineEnds + droppedLineFeeds == fed);
        ORVO_FUZZ_CHECK(lineEnds == model.LineEnds() && droppedLineFeeds == model.DroppedLineFeeds());
    }
    return 0;
}
