#pragma once

// Where a replay script comes from: a file, a FIFO, a pipe or standard input ("-").
// It is read as a stream, a line at a time, in bounded memory; every wait can be cut
// short by a wake-up descriptor, so Ctrl-C is heard even while a FIFO has no writer.

#include "replay/replay_script.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

class ReplaySource {
public:
    // A script line is never longer; one that is gives a fault, not a huge buffer.
    static constexpr std::size_t MaxLineBytes = 64 * 1024;

    // Opens `path` ("-": standard input) without waiting for a FIFO's writer. Throws
    // ReplayScriptError "<path>: cannot open the replay script: <system's reason>".
    explicit ReplaySource(const std::string& path);
    ~ReplaySource();
    ReplaySource(ReplaySource&& other) noexcept;
    ReplaySource& operator=(ReplaySource&&) = delete;
    ReplaySource(const ReplaySource&) = delete;
    ReplaySource& operator=(const ReplaySource&) = delete;

    // "-" reads as "standard input" in messages.
    const std::string& Name() const { return name_; }
    // A regular file can be read twice: checked whole first, then played.
    bool Rewindable() const { return rewindable_; }
    void Rewind();

    // The next line without its "\n", or nothing at the end. Returns nothing as well
    // when `wakeFd` (if >= 0) became readable first; `Stopped()` then says so. Throws
    // ReplayScriptError on a line over MaxLineBytes or a failed read.
    std::optional<std::string_view> NextLine(int wakeFd);
    bool Stopped() const { return stopped_; }
    // "<name>:<line>: ..." for a fault of the stream itself.
    std::size_t LineNumber() const { return lineNumber_; }

private:
    bool Fill(int wakeFd);  // false at the end or when woken

    int fd_ = -1;
    bool ownFd_ = false;
    bool rewindable_ = false;
    std::string name_;
    std::string buffer_;
    std::size_t start_ = 0;    // the next line begins here in buffer_
    std::size_t scanned_ = 0;  // no "\n" in buffer_[start_, scanned_)
    bool atEnd_ = false;
    bool stopped_ = false;
    std::size_t lineNumber_ = 0;
};

// Reads the whole script once, checking every line; throws the first fault. Returns
// false if woken by `wakeFd` first.
bool CheckReplayScript(ReplaySource& source, int wakeFd);

}  // namespace orvo
