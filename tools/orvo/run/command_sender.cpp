#include "run/command_sender.hpp"

#include <iostream>
#include <vector>

namespace orvo {

CommandSender::CommandSender(Zarel::OrvoUsb& manager, std::function<void()> onIdle)
    : manager_(manager), onIdle_(std::move(onIdle)) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

CommandSender::~CommandSender() { Stop(); }

void CommandSender::Submit(std::string text, std::optional<int> device) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({Zarel::OrvoUsb::CommandLine(text), device});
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

void CommandSender::Stop() {
    if (!thread_.joinable()) return;
    std::shared_ptr<Zarel::OrvoUsbDevice> writing;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;  // no write starts after this
        queue_.clear();
        writing = writing_;
    }
    thread_.request_stop();
    if (writing) writing->Close();  // ends its write at once
    thread_.join();
}

void CommandSender::Run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (wake_.wait(lock, stop, [this] { return !queue_.empty(); })) {
        const Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        Deliver(job);
        lock.lock();
        busy_ = false;
        if (queue_.empty() && onIdle_ && !stop.stop_requested()) {
            lock.unlock();
            onIdle_();
            lock.lock();
        }
    }
}

void CommandSender::Deliver(const Job& job) {
    std::vector<std::shared_ptr<Zarel::OrvoUsbDevice>> targets;
    for (auto& device : manager_.GetConnectedDevices())
        if (!job.device || device->Id == *job.device) targets.push_back(std::move(device));
    if (job.device && targets.empty()) std::cerr << "orvo: no connected device #" << *job.device << '\n';
    for (const auto& device : targets) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            writing_ = device;
            ++attempts_;
        }
        device->Send(job.line);
        std::lock_guard lock(mutex_);
        writing_.reset();
    }
}

}  // namespace orvo
