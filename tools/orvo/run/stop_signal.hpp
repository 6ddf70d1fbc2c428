#pragma once

// Wakes a command's main loop: to stop (Ctrl-C, SIGTERM, or any thread that decides
// the run is over) or just to look at its state again.

#include <atomic>
#include <chrono>
#include <optional>

#include <signal.h>

namespace orvo {

class StopSignal {
public:
    // Installs the handlers for SIGINT and SIGTERM; one instance at a time.
    StopSignal();
    // Puts the previous handlers back.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Both safe from any thread.
    void Raise();
    void Poke();

    // Readable after a Raise or a Poke; for poll().
    int Fd() const { return readFd_; }
    // Takes the pending wake-ups (main loop only). True once a stop was raised.
    bool Drain();

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    std::atomic<bool> raised_{false};
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// Milliseconds for poll() until `deadline`: -1 without one, 0 once it has passed, at
// most a minute otherwise.
int PollTimeoutMs(const std::optional<std::chrono::steady_clock::time_point>& deadline);

}  // namespace orvo
