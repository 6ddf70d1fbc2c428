/*
 * Starts a program with its standard streams on pipes or files, gathers what it prints, and
 * reports its exit code and peak memory. The constructor spawns the child and keeps the parent's
 * pipe ends; both wait functions then call Pump, which moves pending output into two strings until
 * the streams end or a deadline passes. The exit code is set only once the child has been reaped,
 * and signalling and destruction check it before they use the pid. The free functions at the end
 * wrap one whole run of the tool: spawn, optional input, wait, collect.
 */
#include "support/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these descriptors out of the child, apart from the copies adddup2 puts on 0,
// 1 and 2. A child that inherited the write end of its own stdin would never see end of input.
std::array<int, 2> Pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    return fds;
}

// Leaves -1 behind, the mark for "no stream" throughout the class, so closing the same member
// twice is harmless.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child's environment: this one's, except that ThreadSanitizer does not wait its
// default second at exit, which would hide how fast the tool ends.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    bool tsan = false;
    for (char** entry = environ; *entry; ++entry) {
        std::string item = *entry;
        if (item.starts_with("TSAN_OPTIONS=")) {
            // Appended, so options the caller had already set stay in force.
            item += ":atexit_sleep_ms=0";
            tsan = true;
        }
        env.push_back(std::move(item));
    }
    if (!tsan) env.emplace_back("TSAN_OPTIONS=atexit_sleep_ms=0");
    return env;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, bool pipeStdin)
    : ChildProcess(args, ChildStreams{pipeStdin, {}}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const ChildStreams& streams) {
    const bool pipeStdin = streams.pipeStdin;
    // A child that exits before reading must not take the test down with it.
    std::signal(SIGPIPE, SIG_IGN);

    auto in = pipeStdin ? Pipe() : std::array<int, 2>{-1, -1};
    auto out = streams.stdoutPath.empty() ? Pipe() : std::array<int, 2>{-1, -1};
    auto err = Pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeStdin)
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // With a path, the child opens the file itself and no stdout pipe exists. There is no O_CREAT,
    // so the path must already exist.
    if (streams.stdoutPath.empty())
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.stdoutPath.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    auto env = ChildEnvironment();
    // These pointers refer into env, which must stay alive and unchanged until posix_spawn
    // returns.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);

    CloseFd(in[0]);
    // The parent must drop its copies of the write ends, or its reads would never reach end of
    // file, which WaitForExit depends on.
    CloseFd(out[1]);
    CloseFd(err[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    // posix_spawn returns the error number itself, so the message is built from rc and not from
    // errno.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    CloseFd(stdinFd_);
    // A child not yet reaped is killed and then waited for, so no zombie remains.
    if (pid_ > 0 && !exitCode_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    CloseFd(stdoutFd_);
    CloseFd(stderrFd_);
}

// Loops because a write to a pipe may take only part of the text. It stops quietly if stdin was
// not piped or is already closed.
void ChildProcess::WriteStdin(std::string_view text) {
    while (!text.empty() && stdinFd_ >= 0) {
        const auto written = ::write(stdinFd_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::runtime_error(std::string("write to child: ") + std::strerror(errno));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ChildProcess::CloseStdin() { CloseFd(stdinFd_); }

void ChildProcess::Signal(int signal) {
    if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
}

// Waits for output once and reads at most 4096 bytes from each ready stream. False means both
// streams have ended; true also covers a timeout, so callers check the deadline themselves.
bool ChildProcess::Pump(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    if (stdoutFd_ >= 0) fds.push_back({stdoutFd_, POLLIN, 0});
    if (stderrFd_ >= 0) fds.push_back({stderrFd_, POLLIN, 0});
    if (fds.empty()) return false;
    // Rounded up so that 0.3 ms left becomes a 1 ms poll, not a zero that would count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) return true;
    for (const auto& p : fds) {
        if (p.revents == 0) continue;
        int& fd = p.fd == stdoutFd_ ? stdoutFd_ : stderrFd_;
        std::string& sink = p.fd == stdoutFd_ ? out_ : err_;
        std::array<char, 4096> buffer{};
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0)
            sink.append(buffer.data(), static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            CloseFd(fd);
    }
    return true;
}

// The predicate sees all stdout gathered so far and is asked before the clock, so output already
// collected succeeds even with a zero timeout. Stderr is drained meanwhile, so a full pipe there
// cannot stall the child.
bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(out_)) {
        if (Clock::now() >= deadline || !Pump(deadline)) return done(out_);
    }
    return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    const auto deadline = Clock::now() + timeout;
    // Both pipes end when the child exits.
    while (Clock::now() < deadline && Pump(deadline)) {
    }
    // A stream still open here means the time ran out. The child is left running, and the call can
    // be repeated.
    if (stdoutFd_ >= 0 || stderrFd_ >= 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, whereas getrusage would mix in others already
    // reaped.
    if (::wait4(pid_, &status, 0, &usage) != pid_) return std::nullopt;
    exitCode_ = ExitCodeOf(status);
    maxRssKiB_ = usage.ru_maxrss;
    return exitCode_;
}

namespace {
RunResult Run(const std::vector<std::string>& args, const ChildStreams& streams, const std::string* input,
              std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, streams);
    if (input) {
        child.WriteStdin(*input);
        // End of input must come before the wait, or a tool that reads to the end would run until
        // the timeout.
        child.CloseStdin();
    }
    RunResult result;
    // Empty on timeout; the output so far is still returned, and the destructor of child then
    // kills the process.
    result.exitCode = child.WaitForExit(timeout);
    result.out = child.Stdout();
    result.err = child.Stderr();
    result.maxRssKiB = child.MaxRssKiB();
    return result;
}
}  // namespace

RunResult RunOrvo(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return Run(args, {}, nullptr, timeout);
}

RunResult RunOrvoTo(const std::vector<std::string>& args, const std::string& stdoutPath,
                    std::chrono::milliseconds timeout) {
    return Run(args, ChildStreams{false, stdoutPath}, nullptr, timeout);
}

RunResult RunOrvoWithInput(const std::vector<std::string>& args, const std::string& input,
                           std::chrono::milliseconds timeout) {
    return Run(args, ChildStreams{true, {}}, &input, timeout);
}

}  // namespace orvo::test
