// Receive-stream decoding throughput: the reading thread's work on each chunk
// (joining chunks into lines, the one-byte replies, heartbeat parsing and the time
// text), without the events, against a scan that only finds the carriage returns.

#include "api/receive_stream.hpp"
#include "report.hpp"

#include <benchmark/benchmark.h>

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

void Decode(benchmark::State& state, const Stream* stream) {
    for (auto _ : state) {
        LineAssembler assembler;  // a fresh connection each time: the long run grows from empty
        LineSink sink;
        for (auto chunk : stream->chunks) assembler.Feed(chunk, sink);
        benchmark::DoNotOptimize(sink.lines + sink.heartbeats);
        benchmark::DoNotOptimize(assembler.Pending().size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream->bytes.size()));
}

void ScanForLineEnds(benchmark::State& state, const Stream* stream) {
    for (auto _ : state) {
        std::size_t ends = 0;
        for (auto chunk : stream->chunks) {
            const char* p = chunk.data();
            const char* end = p + chunk.size();
            while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p))))) {
                ++ends;
                ++p;
            }
        }
        benchmark::DoNotOptimize(ends);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream->bytes.size()));
}

// Collects the median of each benchmark's repetitions and prints the figure's table.
class MarkdownReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) samples_[run.run_name.function_name].push_back(it->second.value);
            repetitions_ = run.repetitions;
        }
    }
    void Finalize() override {
        orvo_bench::Table table("Figure 1: receive-stream decoding throughput",
                                {"Stream", "Chunks", "Ours (MB/s)", "memchr scan (MB/s)", "Ratio", "Goal >= 0.25x"});
        for (const auto& s : Streams()) {
            const double ours = orvo_bench::Median(samples_["decode/" + s.name]) / 1e6;
            const double scan = orvo_bench::Median(samples_["scan/" + s.name]) / 1e6;
            std::string goal = "n/a";
            if (ours > 0 && scan > 0) goal = ours >= 0.25 * scan ? "met" : "MISSED";
            if (ours > 0 && scan > 0)
                orvo_bench::Record("decoding: " + s.name + " vs memchr", ours / scan, "x", orvo_bench::Goal::Above(0.25));
            table.Row({s.name + " (" + s.description + ")", std::to_string(s.chunks.size()), orvo_bench::Fixed(ours),
                       orvo_bench::Fixed(scan), orvo_bench::Ratio(ours, scan), goal});
        }
        table.Note("Median of " + std::to_string(repetitions_) + " repetitions in random order (Google Benchmark). Ours: LineAssembler::Feed plus, per line, the "
                   "heartbeat test and, for heartbeats, the count parse and the time text; no events raised.");
        table.Print();
    }

private:
    std::map<std::string, std::vector<double>> samples_;  // bytes per second of each repetition
    std::int64_t repetitions_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // Repetitions of all benchmarks in random order, so that a busy spell of a shared
    // machine does not fall on one benchmark alone.
    std::string repetitions = "--benchmark_repetitions=5", minTime = "--benchmark_min_time=0.2",
                interleave = "--benchmark_enable_random_interleaving=true";
    // Defaults first, so that flags given on the command line win.
    args.insert(args.begin() + 1, {repetitions.data(), minTime.data(), interleave.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    for (const auto& s : Streams()) {
        benchmark::RegisterBenchmark(("decode/" + s.name).c_str(), Decode, &s);
        benchmark::RegisterBenchmark(("scan/" + s.name).c_str(), ScanForLineEnds, &s);
    }
    MarkdownReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
