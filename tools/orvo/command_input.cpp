/*
 * Cuts the bytes read from a descriptor into lines, keeping an unfinished tail in pending_ from
 * one call to the next.
 */
#include "command_input.hpp"

#include <array>
#include <cerrno>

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
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Any other read error ends the input just as a zero read does.
    if (got <= 0) {
        if (!pending_.empty()) onLine(WithoutCr(pending_));
        pending_.clear();
        return false;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
        onLine(WithoutCr(std::string_view(pending_).substr(start, end - start)));
    // onLine gets views into pending_, so it is cut only after the loop; of "a\nb", "b" stays.
    pending_.erase(0, start);
    return true;
}

}  // namespace orvo
