#pragma once

// Wakes the command's main loop: from the SIGINT/SIGTERM handler (Ctrl-C) or from
// any thread that decides the run is over.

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

    // Safe from any thread.
    void Raise();
    // Readable once the stop was raised; for poll().
    int Fd() const { return readFd_; }
    bool Raised() const;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

}  // namespace orvo
