// orvo_event_queue: events copied on the raising threads, taken in batches by one host
// thread.

#include "capi/errors.hpp"

#include <zarel/orvousb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One event as queued: its bytes copied, its device referenced.
struct Record {
    orvo_event_kind kind;
    orvo_device* device;  // one reference of the queue's own; null for the hot-plug events
    std::string data;     // a line or a chunk of a few bytes: no allocation up to 15
    int connected;
    std::int64_t readTime;
    std::int32_t ticks;
};

void Release(std::vector<Record>& records) {
    for (const auto& r : records) orvo_device_unref(r.device);
    records.clear();  // keeps the capacity
}

}  // namespace

struct orvo_event_queue {
    explicit orvo_event_queue(std::size_t limit) : capacity(limit) {}
    ~orvo_event_queue() {
        Release(waiting);
        Release(taken);
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable arrived;  // the taker waits here for events
    std::condition_variable room;     // pushers wait here when the queue is full
    std::vector<Record> waiting;      // guarded by mutex
    std::vector<Record> taken;        // the taker's: the events of its last take
    std::thread::id taker;            // guarded by mutex
    bool takerWaiting = false;        // guarded by mutex
    int pushersWaiting = 0;           // guarded by mutex
    bool closed = false;              // guarded by mutex
};

using namespace Zarel::capi;

extern "C" {

orvo_error orvo_event_queue_create(size_t capacity, orvo_event_queue** queue) {
    if (!queue) return NullArgument("orvo_event_queue_create", "queue");
    *queue = nullptr;
    if (capacity == 0) return InvalidArgument("orvo_event_queue_create", "the capacity must be at least 1.");
    return Guard([&] {
        auto created = std::make_unique<orvo_event_queue>(capacity);
        created->waiting.reserve(std::min<std::size_t>(capacity, 4096));
        *queue = created.release();
    });
}

void orvo_event_queue_push(void* user_data, const orvo_event* event) {
    auto* q = static_cast<orvo_event_queue*>(user_data);
    if (!q || !event) return;
    bool wake = false;
    try {
        std::string data(event->data ? event->data : "", event->data ? event->length : 0);
        std::unique_lock lock(q->mutex);
        // The taker's own events never wait: nobody else would make room.
        if (std::this_thread::get_id() != q->taker) {
            ++q->pushersWaiting;
            q->room.wait(lock, [&] { return q->closed || q->waiting.size() < q->capacity; });
            --q->pushersWaiting;
        }
        if (q->closed) return;
        q->waiting.push_back(
            {event->kind, event->device, std::move(data), event->connected, event->read_time_ns, event->device_ticks});
        orvo_device_ref(event->device);  // once queued: nothing can throw after it
        wake = q->takerWaiting;
    } catch (...) {
        // Out of memory: the event is lost, and said so. Nothing may unwind into the library.
        static constexpr char message[] = "orvo_event_queue_push: out of memory, an event was dropped";
        orvo_report_callback_failure(event->device ? orvo_device_id(event->device) : 0, message, sizeof message - 1);
        return;
    }
    if (wake) q->arrived.notify_one();
}

orvo_error orvo_event_queue_take(orvo_event_queue* queue, orvo_event* events, size_t capacity, size_t* count,
                                 int32_t timeout_ms) {
    if (count) *count = 0;
    if (!queue) return NullArgument("orvo_event_queue_take", "queue");
    if (!events) return NullArgument("orvo_event_queue_take", "events");
    if (!count) return NullArgument("orvo_event_queue_take", "count");
    if (capacity == 0) return InvalidArgument("orvo_event_queue_take", "the capacity must be at least 1.");
    auto& q = *queue;
    // The last take's events are the host's no more.
    Release(q.taken);
    bool wakePushers = false;
    {
        std::unique_lock lock(q.mutex);
        q.taker = std::this_thread::get_id();
        auto ready = [&] { return q.closed || !q.waiting.empty(); };
        q.takerWaiting = true;
        if (timeout_ms < 0)
            q.arrived.wait(lock, ready);
        else
            q.arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
        q.takerWaiting = false;
        if (q.closed) return ORVO_ERROR_QUEUE_STOPPED;
        if (q.waiting.size() <= capacity) {
            // All of them: the buffers trade places, nothing is copied or allocated.
            q.taken.swap(q.waiting);
        } else {
            const auto end = q.waiting.begin() + static_cast<std::ptrdiff_t>(capacity);
            q.taken.assign(std::make_move_iterator(q.waiting.begin()), std::make_move_iterator(end));
            q.waiting.erase(q.waiting.begin(), end);
        }
        wakePushers = q.pushersWaiting > 0;
    }
    if (wakePushers) q.room.notify_all();
    for (std::size_t i = 0; i < q.taken.size(); ++i) {
        const Record& r = q.taken[i];
        events[i] = {r.kind, r.device, r.data.empty() ? nullptr : r.data.data(), r.data.size(), r.connected,
                     r.readTime, r.ticks};
    }
    *count = q.taken.size();
    return ORVO_OK;
}

orvo_error orvo_event_queue_close(orvo_event_queue* queue) {
    if (!queue) return NullArgument("orvo_event_queue_close", "queue");
    {
        std::lock_guard lock(queue->mutex);
        queue->closed = true;
    }
    queue->arrived.notify_all();
    queue->room.notify_all();
    return ORVO_OK;
}

void orvo_event_queue_destroy(orvo_event_queue* queue) { delete queue; }

}  // extern "C"
