// Receive-stream decoding throughput: the reading thread's work on each chunk
// (joining chunks into lines, the one-byte replies, heartbeat parsing and the time
// text), without the events, against a scan that only finds the carriage returns.
// Google Benchmark only keeps the compiler from dropping the work (DoNotOptimize); the
// timing is this file's own, both sides interleaved round by round.

#include "decode/receive_stream.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Zarel::detail;

constexpr std::size_t kStreamBytes = 64 * 1024;
constexpr std::size_t kChunkSize = 16;  // what one read brings at most

// A byte stream as the reads deliver it: one contiguous buffer cut into chunks.
struct Stream {
    std::string name;
    std::string description;
    std::string bytes;
    std::vector<std::string_view> chunks;
};

void CutEvery(Stream& s, std::size_t size) {
    for (std::size_t at = 0; at < s.bytes.size(); at += size)
        s.chunks.emplace_back(s.bytes.data() + at, std::min(size, s.bytes.size() - at));
}

// Chunks given as pieces; `bytes` must not reallocate afterwards, so it is filled first.
Stream FromPieces(std::string name, std::string description, const std::vector<std::string>& pieces) {
    Stream s{std::move(name), std::move(description), {}, {}};
    for (const auto& p : pieces) s.bytes += p;
    std::size_t at = 0;
    for (const auto& p : pieces) {
        s.chunks.emplace_back(s.bytes.data() + at, p.size());
        at += p.size();
    }
    return s;
}

Stream Heartbeats() {
    // "ORVO: 471094000\r": 16 bytes, one read each; a heartbeat every 100 ms of device time.
    std::vector<std::string> pieces;
    for (std::int64_t count = 471'094'000, total = 0; total < static_cast<std::int64_t>(kStreamBytes); count += 1000) {
        pieces.push_back("ORVO: " + std::to_string(count) + "\r");
        total += static_cast<std::int64_t>(pieces.back().size());
    }
    return FromPieces("heartbeat lines", "\"ORVO: 471094000\\r\" and on, 16 bytes, one chunk each", pieces);
}

Stream Replies() {
    // Short command replies mixed with the one-byte "O" and "F", one read each.
    const std::vector<std::string> cycle = {"O", "OK\r", "F", "ERR 3\r", "O", "V 2.31\r", "F", "O", "T 12\r"};
    std::vector<std::string> pieces;
    for (std::size_t total = 0, i = 0; total < kStreamBytes; ++i) {
        pieces.push_back(cycle[i % cycle.size()]);
        total += pieces.back().size();
    }
    return FromPieces("short replies and \"O\"/\"F\"", "1 to 8 bytes, one chunk each", pieces);
}

Stream LongLines() {
    // 60-character lines plus the carriage return, the stream cut every 16 bytes.
    Stream s{"60-byte lines", "61 bytes a line, 16-byte chunks across line ends", {}, {}};
    for (int n = 0; s.bytes.size() < kStreamBytes; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "%06d LANE %d SPLIT 00:%02d:%02d.%03d BIB %04d CAT M40 RUN 1 ", n, n % 8,
                      n % 60, (n * 7) % 60, (n * 13) % 1000, n % 10000);
        std::string text(line);
        text.resize(60, '.');
        s.bytes += text + "\r";
    }
    CutEvery(s, kChunkSize);
    return s;
}

Stream LongRun() {
    Stream s{"long run, no carriage return", "64 KiB of text in 16-byte chunks", {}, {}};
    for (std::size_t i = 0; s.bytes.size() < kStreamBytes; ++i) s.bytes += static_cast<char>('a' + i % 26);
    CutEvery(s, kChunkSize);
    return s;
}

const std::vector<Stream>& Streams() {
    static const std::vector<Stream> streams = {Heartbeats(), Replies(), LongLines(), LongRun()};
    return streams;
}

// What the reading thread does with a line, up to the point where it raises an event.
struct LineSink {
    std::size_t lines = 0, heartbeats = 0;
    void operator()(std::string_view line) {
        if (!IsHeartbeatLine(line)) {
            benchmark::DoNotOptimize(line.data());
            ++lines;
            return;
        }
        if (auto count = ParseHeartbeatCount(line)) {
            char time[kTimeOfDayCapacity];
            benchmark::DoNotOptimize(WriteTimeOfDay(HeartbeatMilliseconds(*count), time));
            benchmark::DoNotOptimize(time);
            ++heartbeats;
        }
    }
};

// One pass of ours over a stream: a fresh connection each time (the long run grows from empty).
void DecodeOnce(const Stream& stream) {
    LineAssembler assembler;
    LineSink sink;
    for (auto chunk : stream.chunks) assembler.Feed(chunk, sink);
    benchmark::DoNotOptimize(sink.lines + sink.heartbeats);
    benchmark::DoNotOptimize(assembler.Pending().size());
}

// One pass of the baseline: only the carriage returns found.
void ScanOnce(const Stream& stream) {
    std::size_t ends = 0;
    for (auto chunk : stream.chunks) {
        const char* p = chunk.data();
        const char* end = p + chunk.size();
        while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p))))) {
            ++ends;
            ++p;
        }
    }
    benchmark::DoNotOptimize(ends);
}

using Clock = std::chrono::steady_clock;

// Bytes per second of `passes` passes of `once` over `stream`.
template <class Once>
double Throughput(const Stream& stream, int passes, Once once) {
    const auto t0 = Clock::now();
    for (int i = 0; i < passes; ++i) once(stream);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return seconds > 0 ? static_cast<double>(stream.bytes.size()) * passes / seconds : 0;
}

// Passes that take about `slice` for the slower of the two.
int PassesFor(const Stream& stream, std::chrono::microseconds slice) {
    int passes = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (int i = 0; i < passes; ++i) DecodeOnce(stream);
        if (Clock::now() - t0 >= slice / 4 || passes > (1 << 20)) break;
        passes *= 2;
    }
    return passes * 4;
}

}  // namespace

// Ours and the scan timed round by round, side by side: in each round both run over the
// same stream one right after the other (which one first alternates), and the round's
// ratio is taken then, so that a busy spell falls on both sides of a ratio alike. The
// figure is the median of the rounds' ratios.
int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: orvo_decode_bench [--quick]\n");
            return 2;
        }
    }
    const int rounds = quick ? 11 : 101;
    const auto slice = std::chrono::microseconds(quick ? 1000 : 3000);
    struct Collected {
        std::vector<double> ours, scan, ratios;
    };
    std::vector<Collected> got(Streams().size());
    std::vector<int> passes;
    for (const auto& s : Streams()) passes.push_back(PassesFor(s, slice));
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < Streams().size(); ++k) {
            const auto& s = Streams()[k];
            double ours = 0, scan = 0;
            if (round % 2 == 0) {
                ours = Throughput(s, passes[k], DecodeOnce);
                scan = Throughput(s, passes[k], ScanOnce);
            } else {
                scan = Throughput(s, passes[k], ScanOnce);
                ours = Throughput(s, passes[k], DecodeOnce);
            }
            got[k].ours.push_back(ours);
            got[k].scan.push_back(scan);
            got[k].ratios.push_back(scan > 0 ? ours / scan : 0);
        }

    orvo_bench::Table table("Figure 1: receive-stream decoding throughput",
                            {"Stream", "Chunks", "Ours (MB/s)", "memchr scan (MB/s)", "Ratio", "Ratio min - max",
                             "Goal >= 0.25x"});
    for (std::size_t k = 0; k < Streams().size(); ++k) {
        const auto& s = Streams()[k];
        const double ours = orvo_bench::Median(got[k].ours) / 1e6, scan = orvo_bench::Median(got[k].scan) / 1e6;
        const double ratio = orvo_bench::Median(got[k].ratios);
        const auto [lo, hi] = std::minmax_element(got[k].ratios.begin(), got[k].ratios.end());
        const orvo_bench::Goal goal = orvo_bench::Goal::Above(0.25);
        orvo_bench::Record("decoding: " + s.name + " vs memchr", ratio, "x", goal);
        table.Row({s.name + " (" + s.description + ")", std::to_string(s.chunks.size()), orvo_bench::Fixed(ours),
                   orvo_bench::Fixed(scan), orvo_bench::Fixed(ratio, 2) + "x",
                   orvo_bench::Fixed(*lo, 2) + "x - " + orvo_bench::Fixed(*hi, 2) + "x", goal.Verdict(ratio)});
    }
    table.Note(std::to_string(rounds) + " rounds; in each, ours and the scan over the same stream back to back (the "
               "first of the two alternating), each for about " + std::to_string(slice.count() / 1000) +
               " ms, and the round's ratio taken then. Ratio: median of the rounds' ratios; MB/s: medians. Ours: "
               "LineAssembler::Feed plus, per line, the heartbeat test and, for heartbeats, the count parse and the "
               "time text; no events raised.");
    table.Print();
    return 0;
}
