/*
 * Holds the parts of one run together: stop signal, output, printer, session, command sender and
 * typed input. The constructor builds them so that each finds what it depends on, and Wait then
 * loops in poll, passing typed lines to the sender until the run is done, stopped or out of time.
 * Close ends the run in order and gives the exit code; the destructor takes down whatever is left.
 */
#include "run/run_frame.hpp"

#include "format/event_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orvo {

namespace {

// The file, made or emptied, or standard output for "-".
int OpenOutputFile(const std::string& path) {
    if (path == "-") return STDOUT_FILENO;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error(SafeText(path) + ": cannot write the recording: " + std::strerror(errno));
    return fd;
}

// An empty time means no bound, so the other one wins.
std::optional<RunFrame::Clock::time_point> Earliest(std::optional<RunFrame::Clock::time_point> a,
                                                   std::optional<RunFrame::Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

RunFrame::RunFrame(Options options) {
    if (options.stoppable) stop_.emplace();
    if (options.outputFile) {
        outputFd_ = OpenOutputFile(*options.outputFile);
        if (outputFd_ != STDOUT_FILENO) output_.emplace(outputFd_, SafeText(*options.outputFile));
    }
    // Reached without an output file and also for "-"; the default EventOutput writes to standard
    // output.
    if (!output_) output_.emplace();
    if (options.printer) {
        // Raising the stop wakes the poll in Wait when the limit is reached or the output is gone.
        // The lambda keeps this frame's address, so the frame must stay in place.
        printer_ = std::make_shared<EventPrinter>(*output_, *options.printer, [this] {
            if (stop_) stop_->Raise();
        });
        // In text mode diagnostics keep going to standard error.
        if (options.printer->json) diagnostics_.emplace(printer_);
    }
    session_.emplace(options.bus, stop_ ? stop_->Fd() : -1);
}

RunFrame::~RunFrame() {
    if (printer_) printer_->Close();  // the session's own shutdown prints nothing
    input_.reset();
    // The sender refers to the session's manager and the printer to the output, so each must go
    // before what it uses.
    sender_.reset();
    session_.reset();
    while (!parts_.empty()) parts_.pop_back();
    diagnostics_.reset();
    printer_.reset();
    output_.reset();
    if (outputFd_ >= 0 && outputFd_ != STDOUT_FILENO) ::close(outputFd_);
}

CommandSender& RunFrame::Sender(std::function<void()> onIdle, CommandLimits limits,
                                CommandSender::DropReport onDropped) {
    // Only the first call's arguments count. A caller that wants limits must therefore call this
    // before SendTypedLines, which creates the sender with defaults.
    if (!sender_) sender_.emplace(session_->Manager(), std::move(onIdle), limits, std::move(onDropped));
    return *sender_;
}

void RunFrame::SendTypedLines(std::optional<int> device) {
    Sender();
    input_.emplace(STDIN_FILENO);
    typedTo_ = device;
}

RunFrame::WaitEnd RunFrame::Wait(const Until& until) {
    const auto onLine = [this](std::string_view line) { sender_->Submit(std::string(line), typedTo_); };
    for (;;) {
        // Tested before the deadline, so a run that is done just as time runs out ends as Done.
        if (until.done && until.done()) return WaitEnd::Done;
        // lookAgainAt only shortens the sleep so that done is asked again; it does not end the
        // wait.
        const auto next = Earliest(until.deadline, until.lookAgainAt ? until.lookAgainAt() : std::nullopt);
        if (until.deadline && Clock::now() >= *until.deadline) return WaitEnd::Deadline;
        // stop_ is used unchecked here, so Wait needs a frame made with stoppable set.
        std::vector<pollfd> fds{{stop_->Fd(), POLLIN, 0}};
        if (input_) fds.push_back({input_->Fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), PollTimeoutMs(next)) < 0) continue;  // EINTR: the pipe tells why
        if (fds[0].revents != 0 && stop_->Drain()) return WaitEnd::Stopped;
        // End of typed input only removes it from the poll; the wait goes on. fds[1] exists
        // exactly when input_ was set above.
        if (input_ && fds[1].revents != 0 && !input_->ReadAvailable(onLine)) input_.reset();
    }
}

int RunFrame::Close(const std::function<int()>& exitRule) {
    if (printer_) printer_->Close();
    SilenceDiagnostics();
    input_.reset();
    if (sender_) sender_->Stop();
    // Asked once the sending thread has ended, so its counts are final, but before the sender and
    // session are destroyed, so the rule can still read them.
    const int exitCode = exitRule();
    sender_.reset();
    session_.reset();
    return ExitCodeAfterOutput(*output_, exitCode);
}

std::optional<RunFrame::Clock::time_point> DeadlineAfter(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    // The cast is required: fractional seconds do not convert implicitly to whole clock ticks.
    return RunFrame::Clock::now() +
           std::chrono::duration_cast<RunFrame::Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace orvo
