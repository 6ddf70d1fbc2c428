#include "stop_signal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvo {

namespace {

// The one thing the signal handler needs: where to write.
std::atomic<int> signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void WakeByte(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

extern "C" void OnStopSignal(int) {
    const int savedErrno = errno;
    WakeByte(signalWriteFd.load());
    errno = savedErrno;
}

}  // namespace

StopSignal::StopSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    readFd_ = fds[0];
    writeFd_ = fds[1];
    signalWriteFd.store(writeFd_);

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the process at once, should the orderly end ever hang.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, &previousInt_);
    ::sigaction(SIGTERM, &action, &previousTerm_);
}

StopSignal::~StopSignal() {
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    signalWriteFd.store(-1);
    ::close(writeFd_);
    ::close(readFd_);
}

void StopSignal::Raise() { WakeByte(writeFd_); }

bool StopSignal::Raised() const {
    pollfd p{readFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace orvo
