/*
 * orvo on Windows (mingw-w64): the tool's run frame is written against POSIX (a
 * self-pipe woken by the signal handler, poll on it and on standard input, sigaction).
 * This layer gives those calls over the C run-time and Win32, and is included first in
 * every file of the tool when it is built for Windows (tools/CMakeLists.txt), so that the
 * sources stay one. orvo bridge and orvo serve are not built there.
 */
#ifndef ORVO_TOOL_POSIX_COMPAT_H
#define ORVO_TOOL_POSIX_COMPAT_H

#ifdef _WIN32

/* localtime_r and gmtime_r from mingw's <time.h>. */
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Files opened by the tool are binary (no CR inserted into JSON Lines or recordings)
 * and not inherited by child processes. */
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
/* No FIFOs on Windows: opening never waits. */
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
/* The C run-time has no SIGPIPE: a closed reader is a failed write there. */
#ifndef SIGPIPE
#define SIGPIPE 13
#endif

/* An anonymous pipe; with O_NONBLOCK its read end returns at once when empty (-1). */
int orvo_compat_pipe2(int fds[2], int flags);
#define pipe2 orvo_compat_pipe2

/* sigaction as far as the tool uses it: a handler for SIGINT and SIGTERM, through signal(). */
typedef int sigset_t;
struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;
    int sa_flags;
};
#define SA_RESTART 0
int sigaction(int signal, const struct sigaction* action, struct sigaction* previous);
int sigemptyset(sigset_t* set);

/* poll over pipes, consoles and files: pipes are ready when they hold data or their
 * writer has gone, files always, the console when input is waiting. Checked every
 * few milliseconds up to the time-out (-1: none). */
struct pollfd {
    int fd;
    short events;
    short revents;
};
typedef unsigned long nfds_t;
#define POLLIN 0x001
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#define POLLNVAL 0x020
int poll(struct pollfd* fds, nfds_t count, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* ORVO_TOOL_POSIX_COMPAT_H */
