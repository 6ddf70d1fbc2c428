#include "run/stop_signal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <cstring>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace orvo {

namespace {

// The one thing the signal handler needs: where to write.
std::atomic<int> signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char StopByte = 'S';
constexpr char PokeByte = 'P';

void WakeByte(int fd, char byte) {
    if (fd < 0) return;
    // A full pipe wakes the loop anyway; Raise() keeps its flag besides.
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

// How many stop signals arrived: the second ends the process at once, should the
// orderly end ever hang. Counted here rather than with SA_RESETHAND, which a signal
// deferred by ThreadSanitizer's interceptors loses altogether.
std::atomic<int> stopSignalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signal) {
    const int savedErrno = errno;
    if (stopSignalsSeen.fetch_add(1) > 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    WakeByte(signalWriteFd.load(), StopByte);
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

    stopSignalsSeen.store(0);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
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

void StopSignal::Raise() {
    raised_ = true;  // kept here too, so that no pile of pokes can hide it
    WakeByte(writeFd_, StopByte);
}

void StopSignal::Poke() { WakeByte(writeFd_, PokeByte); }

bool StopSignal::Drain() {
    char bytes[64];
    for (ssize_t got; (got = ::read(readFd_, bytes, sizeof bytes)) > 0;)
        for (ssize_t i = 0; i < got; ++i)
            if (bytes[i] == StopByte) raised_ = true;
    return raised_;
}

int PollTimeoutMs(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 60'000));
}

}  // namespace orvo
