/*
 * Splits the bytes of a descriptor into lines. Each ReadAvailable call makes one read, and Take
 * gathers the pieces in pending_ until a newline comes, so a line may span several reads. A
 * refused line is skipped up to its newline, and the next one is taken as usual.
 */
#include "run/command_input.hpp"

#include <array>
#include <cerrno>
#include <iostream>

#include <unistd.h>

namespace orvo {

namespace {
std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}
}  // namespace

bool CommandInput::ReadAvailable(const std::function<void(std::string_view line)>& onLine) {
    std::array<char, 4096> buffer{};
    const auto got = ::read(fd_, buffer.data(), buffer.size());
    // Interrupted or nothing there yet: the input is still open, so the caller may poll again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
        if (!pending_.empty() && !overlong_) onLine(WithoutCr(pending_));
        pending_.clear();
        return false;
    }
    Take(std::string_view(buffer.data(), static_cast<std::size_t>(got)), onLine);
    return true;
}

void CommandInput::Take(std::string_view bytes, const std::function<void(std::string_view line)>& onLine) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!overlong_) {
            // Checked before appending, so pending_ stays within the limit; a carriage return
            // counts too.
            if (pending_.size() + piece.size() > MaxLineBytes) {
                Refuse();
            } else {
                pending_.append(piece);
            }
        }
        if (end == std::string_view::npos) return;
        if (!overlong_) onLine(WithoutCr(pending_));
        pending_.clear();
        overlong_ = false;
        bytes.remove_prefix(end + 1);
    }
}

void CommandInput::Refuse() {
    std::cerr << "orvo: a typed line longer than " << MaxLineBytes << " bytes was not sent\n";
    pending_.clear();
    // clear() alone keeps the capacity.
    pending_.shrink_to_fit();
    overlong_ = true;
}

}  // namespace orvo
