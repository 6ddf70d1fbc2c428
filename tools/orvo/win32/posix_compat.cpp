// Windows: the POSIX calls of the tool's run frame (see posix_compat.h).
#include "posix_compat.h"

#include <windows.h>

extern "C" {

int orvo_compat_pipe2(int fds[2], int flags) {
    // The pipe is binary and not inherited whatever `flags` says.
    if (_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) != 0) return -1;
    if (flags & O_NONBLOCK) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        for (int i = 0; i < 2; ++i) {
            if (!SetNamedPipeHandleState(reinterpret_cast<HANDLE>(_get_osfhandle(fds[i])), &mode, nullptr, nullptr)) {
                _close(fds[0]);
                _close(fds[1]);
                errno = EIO;
                return -1;
            }
        }
    }
    return 0;
}

int sigemptyset(sigset_t* set) {
    *set = 0;
    return 0;
}

// Built on signal(), which returns the handler it replaces; passing the saved struct back later
// reinstalls that handler. The mask and flags in `action` are not read.
int sigaction(int sig, const struct sigaction* action, struct sigaction* previous) {
    void (*old)(int) = SIG_DFL;
    if (action != nullptr) {
        old = signal(sig, action->sa_handler);
        if (old == SIG_ERR) return -1;
    }
    // Reached only when signal() succeeded, so a failed call leaves `previous` untouched.
    if (previous != nullptr) {
        previous->sa_handler = old;
        previous->sa_mask = 0;
        previous->sa_flags = 0;
    }
    return 0;
}

/* One look at a descriptor: the events it has now. */
namespace {

// Never waits and consumes nothing: a pipe is only peeked at, so it keeps reporting POLLIN until
// its bytes are read.
short Ready(const struct pollfd* p) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(p->fd));
    if (handle == INVALID_HANDLE_VALUE) return POLLNVAL;
    switch (GetFileType(handle)) {
        case FILE_TYPE_PIPE: {
            DWORD available = 0;
            // A failed peek counts as a hang-up and is reported even if `events` did not ask for
            // it, so the caller wakes when the writer has gone.
            if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return POLLHUP;
            return available > 0 ? static_cast<short>(p->events & POLLIN) : 0;
        }
        case FILE_TYPE_CHAR: {
            DWORD waiting = 0;
            // NUL is a character device but no console, so the count fails; it is reported
            // readable, as a read there returns at once.
            if (!GetNumberOfConsoleInputEvents(handle, &waiting)) return static_cast<short>(p->events & POLLIN); /* NUL */
            return waiting > 0 ? static_cast<short>(p->events & POLLIN) : 0;
        }
        default:
            return static_cast<short>(p->events & (POLLIN | POLLOUT));
    }
}

}  // namespace

int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            // A negative descriptor is skipped, as in POSIX.
            fds[i].revents = fds[i].fd < 0 ? 0 : Ready(&fds[i]);
            if (fds[i].revents != 0) ++ready;
        }
        if (ready > 0) return ready;
        const ULONGLONG spent = GetTickCount64() - start;
        // Checked after the descriptors, so a time-out of 0 still looks at each one once. A
        // negative time-out never ends the loop.
        if (timeoutMs >= 0 && spent >= static_cast<ULONGLONG>(timeoutMs)) return 0;
        DWORD pause = 5;
        // Shortens the last sleep: with a time-out of 12 and 10 ms spent, it is 2 ms instead of 5.
        // The check above guarantees spent < timeoutMs, so the unsigned subtraction cannot wrap.
        if (timeoutMs >= 0 && static_cast<ULONGLONG>(timeoutMs) - spent < pause) pause = static_cast<DWORD>(static_cast<ULONGLONG>(timeoutMs) - spent);
        Sleep(pause);
    }
}

}  // extern "C"
