#pragma once

// Command lines typed on standard input, read without blocking the main loop.

#include <functional>
#include <string>
#include <string_view>

namespace orvo {

class CommandInput {
public:
    explicit CommandInput(int fd) : fd_(fd) {}

    int Fd() const { return fd_; }
    // Reads what is available (call when poll() says so) and hands over every
    // complete line, without its line end. At end of input the unfinished last line
    // is handed over too and false is returned.
    bool ReadAvailable(const std::function<void(std::string_view line)>& onLine);

private:
    int fd_;
    std::string pending_;
};

}  // namespace orvo
