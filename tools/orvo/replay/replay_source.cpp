/*
 * Streams a replay script from a descriptor and cuts it into lines. NextLine hands out lines from
 * buffer_ and calls Fill when no whole line is left; Fill waits in poll for input or for the
 * wake-up descriptor, then appends what one read gives. The end of the input and a wake-up both
 * end in an empty result, and Stopped() tells them apart. CheckReplayScript consumes the source,
 * so a caller that wants to play it afterwards has to call Rewind first.
 */
#include "replay/replay_source.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo {

namespace {
constexpr std::size_t ReadBytes = 16 * 1024;

std::string SystemReason(int error) { return std::strerror(error); }
}  // namespace

ReplaySource::ReplaySource(const std::string& path) : name_(path == "-" ? "standard input" : path) {
    if (path == "-") {
        fd_ = STDIN_FILENO;
    } else {
        // O_NONBLOCK: opening a FIFO does not wait for its writer (the wait is in poll).
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) throw ReplayScriptError(name_ + ": cannot open the replay script: " + SystemReason(errno));
        ownFd_ = true;
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0) {
        // Opening a directory for reading succeeds, so it has to be refused here. The descriptor
        // is closed by hand because the destructor does not run when a constructor throws.
        if (S_ISDIR(info.st_mode)) {
            if (ownFd_) ::close(fd_);
            throw ReplayScriptError(name_ + ": cannot open the replay script: " + SystemReason(EISDIR));
        }
        rewindable_ = S_ISREG(info.st_mode);
    }
}

ReplaySource::~ReplaySource() {
    if (ownFd_ && fd_ >= 0) ::close(fd_);
}

ReplaySource::ReplaySource(ReplaySource&& other) noexcept
    : fd_(other.fd_),
      ownFd_(other.ownFd_),
      rewindable_(other.rewindable_),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      scanned_(other.scanned_),
      atEnd_(other.atEnd_),
      stopped_(other.stopped_),
      lineNumber_(other.lineNumber_) {
    // Leaves the descriptor with one owner, so it is not closed twice.
    other.fd_ = -1;
    other.ownFd_ = false;
}

void ReplaySource::Rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0)
        throw ReplayScriptError(name_ + ": cannot read the replay script: " + SystemReason(errno));
    buffer_.clear();
    start_ = scanned_ = 0;
    atEnd_ = stopped_ = false;
    lineNumber_ = 0;
}

std::optional<std::string_view> ReplaySource::NextLine(int wakeFd) {
    for (;;) {
        const auto newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            // The view points into buffer_, so it holds only until the next call, which may erase
            // or append.
            const std::string_view line(buffer_.data() + start_, newline - start_);
            start_ = scanned_ = newline + 1;
            ++lineNumber_;
            return line;
        }
        scanned_ = buffer_.size();
        if (scanned_ - start_ > MaxLineBytes)
            throw ReplayScriptError(name_ + ":" + std::to_string(lineNumber_ + 1) + ": a line longer than " +
                                    std::to_string(MaxLineBytes) + " bytes (is this a replay script?)");
        if (atEnd_) {
            // A last line without a newline is still handed out; the call after that finds nothing
            // left.
            if (start_ == buffer_.size()) return std::nullopt;
            const std::string_view last(buffer_.data() + start_, buffer_.size() - start_);
            start_ = scanned_ = buffer_.size();
            ++lineNumber_;
            return last;
        }
        // Keep only the unfinished line, so the buffer stays within about one line.
        buffer_.erase(0, start_);
        // Positions shift with the erased bytes: start_ 100 and scanned_ 130 become 0 and 30, so
        // those 30 bytes are not searched again.
        scanned_ -= start_;
        start_ = 0;
        if (!Fill(wakeFd)) {
            if (stopped_) return std::nullopt;
        }
    }
}

bool ReplaySource::Fill(int wakeFd) {
    for (;;) {
        std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        const nfds_t count = wakeFd >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            throw ReplayScriptError(name_ + ": cannot read the replay script: " + SystemReason(errno));
        }
        // Looked at before the input, so a wake-up wins even when data is waiting.
        if (count == 2 && fds[1].revents != 0) {
            stopped_ = true;
            return false;
        }
        // Any event leads to a read, a hang-up included, since read then reports the remaining
        // data or the end. A FIFO that has had no writer yet would read as ended, which is why
        // poll comes first.
        if (fds[0].revents == 0) continue;
        std::array<char, ReadBytes> chunk{};
        const auto got = ::read(fd_, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) throw ReplayScriptError(name_ + ": cannot read the replay script: " + SystemReason(errno));
        if (got == 0) {
            atEnd_ = true;
            return false;
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    }
}

bool CheckReplayScript(ReplaySource& source, int wakeFd) {
    ReplayParser parser(source.Name());
    while (const auto line = source.NextLine(wakeFd)) parser.Line(*line);
    return !source.Stopped();
}

}  // namespace orvo
