#pragma once

// Command lines typed on standard input, read without blocking the main loop.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvo {

class CommandInput {
public:
    // A longer line is refused (with a message), not buffered without end.
    static constexpr std::size_t MaxLineBytes = 64 * 1024;

    explicit CommandInput(int fd) : fd_(fd) {}

    int Fd() const { return fd_; }
    // Reads what is available (call when poll() says so) and hands over every
    // complete line, without its line end. At end of input (or when the input cannot
    // be read) the unfinished last line is handed over too and false is returned.
    bool ReadAvailable(const std::function<void(std::string_view line)>& onLine);

private:
    // Takes bytes just read: each byte is looked at once.
    void Take(std::string_view bytes, const std::function<void(std::string_view line)>& onLine);
    void Refuse();

    int fd_;
    std::string pending_;
    bool overlong_ = false;  // inside a refused line, until its end
};

}  // namespace orvo
