#pragma once

// Runs the orvo tool (or another program) as a child process with its output captured,
// every wait bounded: what the tool's process tests and the bridge's broker tests share.
// A target that includes it defines ORVO_TOOL_PATH.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvo::test {

using namespace std::chrono_literals;

// Longer than the in-process kDeadline: a whole tool run, spawned under a sanitizer on
// a loaded machine.
inline constexpr std::chrono::milliseconds kProcessDeadline = 60s;
// The tool under test.
inline const std::string kTool = ORVO_TOOL_PATH;

// Where the child's standard input and output go.
struct ChildStreams {
    bool pipeStdin = false;  // a pipe the test writes to; else /dev/null
    std::string stdoutPath;  // a file (such as /dev/full) instead of the captured pipe
};

class ChildProcess {
public:
    // Standard input is a pipe the test writes to, or /dev/null.
    ChildProcess(const std::vector<std::string>& args, bool pipeStdin = false);
    ChildProcess(const std::vector<std::string>& args, const ChildStreams& streams);
    // Kills the child if it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void WriteStdin(std::string_view text);
    void CloseStdin();
    void Signal(int signal);

    // Collects output until `done(stdout)` holds; false if the time runs out first.
    bool WaitForOutput(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
    // The exit code (128 + signal when killed by one); nullopt if still running at
    // the deadline, in which case the child is killed.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    pid_t Pid() const { return pid_; }
    const std::string& Stdout() const { return out_; }
    const std::string& Stderr() const { return err_; }
    // The child's peak resident memory, once it has exited.
    long MaxRssKiB() const { return maxRssKiB_; }

private:
    // Reads whatever arrives until `deadline`; false once both pipes are at their end.
    bool Pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> exitCode_;
    long maxRssKiB_ = 0;
};

struct RunResult {
    std::optional<int> exitCode;
    std::string out;
    std::string err;
    long maxRssKiB = 0;
};

// Runs the tool with `args` to its end (killing it after `timeout`).
RunResult RunOrvo(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = kProcessDeadline);
// The same with standard output going to `stdoutPath`, or with `input` on standard input.
RunResult RunOrvoTo(const std::vector<std::string>& args, const std::string& stdoutPath,
                    std::chrono::milliseconds timeout = kProcessDeadline);
RunResult RunOrvoWithInput(const std::vector<std::string>& args, const std::string& input,
                           std::chrono::milliseconds timeout = kProcessDeadline);

}  // namespace orvo::test
