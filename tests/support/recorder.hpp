#pragma once

#include "support/wait.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Zarel::Testing {

// The one recorder of what handlers saw, from any thread, in order, with
// deadline-bounded waits. Entry is what one sighting keeps; Recorder keeps texts.
template <class Entry>
class EventRecorder {
public:
    void Add(Entry entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::vector<Entry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // Waits until `holds(entries)`; true if it did within `timeout`.
    template <class Holds>
    bool WaitUntil(Holds holds, std::chrono::milliseconds timeout = kDeadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(std::as_const(entries_)); });
    }
    bool WaitForSize(std::size_t count, std::chrono::milliseconds timeout = kDeadline) const {
        return WaitUntil([count](const std::vector<Entry>& entries) { return entries.size() >= count; }, timeout);
    }
    // Waits until `entry` was seen `times` times.
    bool WaitFor(const Entry& entry, std::size_t times = 1, std::chrono::milliseconds timeout = kDeadline) const {
        return WaitUntil(
            [&](const std::vector<Entry>& entries) {
                return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry)) >= times;
            },
            timeout);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};
using Recorder = EventRecorder<std::string>;

}  // namespace Zarel::Testing
