/*
 * Carries commands from the submitting threads to the devices through one queue and one sending
 * thread. Submit appends a job; Run waits for the rate's turn, discards jobs that have grown too
 * old, and hands the first remaining one to Deliver, which writes it to each target in turn. The
 * queue, counters and flags share mutex_, which is released around device writes and callbacks so
 * that neither holds up a submitter. Stop ends the thread, cutting short a write under way.
 */
#include "run/command_sender.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

namespace orvo {

namespace {
constexpr auto ReportInterval = std::chrono::seconds(1);
}  // namespace

// The bucket starts full and holds at least one token. Without that floor a rate of 0.5 could
// never gather the whole token a turn costs.
RateLimit::RateLimit(double perSecond, Clock::time_point start)
    : perSecond_(perSecond), tokens_(std::max(1.0, perSecond)), refilled_(start) {}

void RateLimit::Refill(Clock::time_point now) {
    // An earlier time must not move refilled_ back, or the same span would be credited twice.
    if (now <= refilled_) return;
    tokens_ = std::min(std::max(1.0, perSecond_),
                       tokens_ + std::chrono::duration<double>(now - refilled_).count() * perSecond_);
    refilled_ = now;
}

bool RateLimit::TryTake(Clock::time_point now) {
    Refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

RateLimit::Clock::time_point RateLimit::NextTurn(Clock::time_point now) {
    Refill(now);
    if (tokens_ >= 1) return now;
    // Rounded up so that a waiter does not wake a tick short of a whole token. With 0.25 tokens at
    // 0.5 a second the wait is 0.75 / 0.5 = 1.5 s.
    return now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / perSecond_));
}

CommandSender::CommandSender(Zarel::OrvoUsb& manager, std::function<void()> onIdle, CommandLimits limits,
                             DropReport onDropped)
    : manager_(manager),
      onIdle_(std::move(onIdle)),
      limits_(limits),
      onDropped_(std::move(onDropped)) {
    if (limits_.perSecond > 0) rate_.emplace(limits_.perSecond);
    // Started last, since Run uses the members set up above, rate_ included.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

CommandSender::~CommandSender() { Stop(); }

void CommandSender::Submit(std::string text, std::optional<int> device) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // With a capacity of 2 and A, B waiting, C leaves B, C. The job being delivered has left
        // the queue and is not counted here.
        if (limits_.capacity > 0 && queue_.size() >= limits_.capacity) {
            queue_.pop_front();
            CountDrop();
        }
        queue_.push_back({Zarel::OrvoUsb::CommandLine(text), device, Clock::now()});
    }
    wake_.notify_one();
}

bool CommandSender::Idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
}

int CommandSender::Attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

std::uint64_t CommandSender::Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void CommandSender::CountDropped() {
    {
        std::lock_guard lock(mutex_);
        CountDrop();
    }
    // Reported with the sender's next command, or now if there is none.
    wake_.notify_one();
}

void CommandSender::Stop() {
    // Already joined, as when the destructor follows an explicit Stop.
    if (!thread_.joinable()) return;
    std::shared_ptr<Zarel::OrvoUsbDevice> writing;
    {
        std::lock_guard lock(mutex_);
        // Deliver checks this flag and sets writing_ under the same lock. So either it sees the
        // flag and writes nothing, or its device is found in writing_ and closed below.
        stopping_ = true;  // no write starts after this
        queue_.clear();
        writing = writing_;
    }
    thread_.request_stop();
    // Outside the lock, because Deliver needs mutex_ again once Send returns.
    if (writing) writing->Close();  // ends its write at once
    thread_.join();
}

bool CommandSender::TooOld(const Job& job, Clock::time_point now) const {
    return limits_.maxAge.count() > 0 && now - job.came > limits_.maxAge;
}

void CommandSender::CountDrop() {
    ++dropped_;
    ++unreported_;
}

void CommandSender::ReportDrops(std::unique_lock<std::mutex>& lock, bool soon) {
    if (unreported_ == 0 || !onDropped_) return;
    const auto now = Clock::now();
    // The count stays in unreported_ and goes out with a later report.
    if (!soon && now - lastReport_ < ReportInterval) return;
    const auto count = unreported_;
    // Reset before unlocking, so drops counted during the callback are kept for the next report.
    unreported_ = 0;
    lastReport_ = now;
    lock.unlock();
    onDropped_(count);
    lock.lock();
}

bool CommandSender::WaitForTurn(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (!rate_) return true;
    for (;;) {
        const auto now = Clock::now();
        if (rate_->TryTake(now)) return true;
        // The predicate is always false, so new commands do not cut the wait short; only the time
        // or a stop request ends it. Submit can take the lock meanwhile.
        wake_.wait_until(lock, stop, rate_->NextTurn(now), [] { return false; });
        if (stop.stop_requested()) return false;
    }
}

void CommandSender::Run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Drops count as work only if there is a callback: without one unreported_ is never reset, and
    // the loop would spin.
    const auto work = [this] { return !queue_.empty() || (unreported_ > 0 && onDropped_); };
    while (wake_.wait(lock, stop, work)) {
        const bool worked = !queue_.empty();
        if (worked) {
            // The turn comes before the job is picked, so age is judged when the write could
            // really start. If every waiting job is too old, the turn is spent without a write.
            if (!WaitForTurn(lock, stop)) break;
            // While this thread waited, the queue may have been cleared or shifted.
            std::optional<Job> job;
            while (!queue_.empty() && !job) {
                job = std::move(queue_.front());
                queue_.pop_front();
                if (TooOld(*job, Clock::now())) {
                    job.reset();
                    CountDrop();
                }
            }
            if (job) {
                // Set before the lock is released, so Idle() cannot report true between taking the
                // job and writing it.
                busy_ = true;
                lock.unlock();
                Deliver(*job);
                lock.lock();
                busy_ = false;
            }
        }
        ReportDrops(lock, queue_.empty());
        // A wake-up for drops alone does not count as working off the queue. The callback runs
        // unlocked, so it may call Submit or Idle.
        if (worked && queue_.empty() && onIdle_ && !stop.stop_requested()) {
            lock.unlock();
            onIdle_();
            lock.lock();
        }
    }
}

void CommandSender::Deliver(const Job& job) {
    std::vector<std::shared_ptr<Zarel::OrvoUsbDevice>> targets;
    // Targets are chosen now, not at Submit, so a device connected while the command waited is
    // included.
    for (auto& device : manager_.GetConnectedDevices())
        if (!job.device || device->Id == *job.device) targets.push_back(std::move(device));
    if (job.device && targets.empty()) std::cerr << "orvo: no connected device #" << *job.device << '\n';
    for (const auto& device : targets) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // A command for many devices behind slow ones: the rest is not written late.
            if (TooOld(job, Clock::now())) {
                // One drop per command, even if some of its devices were already written to.
                CountDrop();
                return;
            }
            writing_ = device;
            ++attempts_;
        }
        device->Send(job.line);
        std::lock_guard lock(mutex_);
        writing_.reset();
    }
}

}  // namespace orvo
