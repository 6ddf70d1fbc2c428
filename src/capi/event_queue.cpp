// orvo_event_queue: events copied on the raising threads, taken in batches by one host
// thread.

#include "capi/errors.hpp"

#include "base/thread_owned.hpp"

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

// What a drain's thread calls as it ends, for as long as the queue that set it exists.
struct ThreadEnd {
    std::mutex mutex;
    orvo_thread_end_fn fn = nullptr;  // null once the queue is gone; guarded by mutex
    void* data = nullptr;
};

// The thread-end hooks of the queues this thread has drained, run as it ends.
struct ThreadEnds {
    std::vector<std::shared_ptr<ThreadEnd>> hooks;
    ThreadEnds() = default;
    ThreadEnds(const ThreadEnds&) = delete;
    ThreadEnds& operator=(const ThreadEnds&) = delete;
    ~ThreadEnds() {
        for (const auto& hook : hooks) {
            // Held while it runs: the queue's destruction waits for it.
            std::lock_guard lock(hook->mutex);
            if (hook->fn) hook->fn(hook->data);
        }
    }
    void Add(const std::shared_ptr<ThreadEnd>& hook) {
        if (std::find(hooks.begin(), hooks.end(), hook) != hooks.end()) return;
        std::erase_if(hooks, [](const auto& h) { return h.use_count() == 1; });  // their queues are gone
        hooks.push_back(hook);
    }
};

}  // namespace

struct orvo_event_queue {
    explicit orvo_event_queue(std::size_t limit) : capacity(limit) {}
    ~orvo_event_queue() {
        Release(waiting);
        Release(taken);
        Release(drainTaken);
        if (threadEnd) {
            std::lock_guard lock(threadEnd->mutex);
            threadEnd->fn = nullptr;
        }
    }

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable arrived;  // the taker waits here for events
    std::condition_variable room;     // pushers wait here when the queue is full
    std::vector<Record> waiting;      // guarded by mutex
    std::vector<Record> taken;        // the taker's last batch, until its next take
    std::thread::id taker;            // guarded by mutex
    bool takerWaiting = false;        // guarded by mutex
    int pushersWaiting = 0;           // guarded by mutex
    bool closed = false;              // guarded by mutex
    // A pushing thread that delivers itself while the taker waits (orvo_event_queue_set_drain).
    orvo_queue_drain_fn drain = nullptr;   // guarded by mutex, with drainData and threadEnd
    void* drainData = nullptr;
    std::shared_ptr<ThreadEnd> threadEnd;
    std::thread::id drainer;               // guarded by mutex: the thread that drains now
    std::vector<Record> drainTaken;        // the drainer's batch, released as its drain ends
    std::vector<orvo_event> drained;       // the drainer's: the events handed to the drain
    bool destroyed = false;                // guarded by mutex: destroyed during a drain

    // Not the taker's nor the drainer's: nobody else would make room for them.
    bool MayWait(std::thread::id self) const { return self != taker && self != drainer; }

    // Under the lock: moves up to `limit` waiting events into `batch`, released (empty).
    void TakeLocked(std::size_t limit, std::vector<Record>& batch) {
        if (waiting.size() <= limit) {
            // All of them: the buffers trade places, nothing is copied or allocated.
            batch.swap(waiting);
        } else {
            const auto end = waiting.begin() + static_cast<std::ptrdiff_t>(limit);
            batch.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(end));
            waiting.erase(waiting.begin(), end);
        }
    }

    static void Describe(const std::vector<Record>& batch, orvo_event* events) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Record& r = batch[i];
            events[i] = {r.kind, r.device, r.data.empty() ? nullptr : r.data.data(), r.data.size(), r.connected,
                         r.readTime, r.ticks};
        }
    }
};

namespace {

// The queue whose drain this thread runs now: its takes are the drain's, not the taker's.
thread_local const orvo_event_queue* drainingHere = nullptr;

// What a pushing thread that claimed the drain took, under the queue's lock.
struct DrainClaim {
    orvo_queue_drain_fn drain = nullptr;
    void* data = nullptr;
    bool wakePushers = false;
};

// Under the lock, by the pushing thread that finds the taker waiting: registers its
// thread-end hook, then takes every waiting event. False, and nothing changed, when the
// hook cannot be registered (out of memory): the taker gets them then.
bool ClaimLocked(orvo_event_queue& q, std::thread::id self, DrainClaim& claim) {
    try {
        if (q.threadEnd) Zarel::ThreadOwned<ThreadEnds>().Add(q.threadEnd);
    } catch (...) {
        return false;
    }
    q.drainer = self;
    q.TakeLocked(q.waiting.size(), q.drainTaken);  // the last drain released its batch
    claim.drain = q.drain;
    claim.data = q.drainData;
    claim.wakePushers = q.pushersWaiting > 0;
    return true;
}

// Hands the claimed events to the host's drain, then what was queued meanwhile to the
// taker; also when the host ends this thread by force, or the taker would wait for ever.
void Drain(orvo_event_queue& q, const DrainClaim& claim) {
    struct Done {
        orvo_event_queue& q;
        const orvo_event_queue* outer;  // a drain of another queue that pushed here
        ~Done() {
            drainingHere = outer;
            Release(q.drainTaken);  // before the next drainer may claim
            bool wake = false;
            bool destroyed = false;
            {
                std::lock_guard lock(q.mutex);
                q.drainer = {};
                destroyed = q.destroyed;
                wake = q.takerWaiting && !q.waiting.empty();
            }
            if (destroyed) {
                delete &q;
            } else if (wake) {
                q.arrived.notify_one();
            }
        }
    } done{q, drainingHere};
    drainingHere = &q;
    if (claim.wakePushers) q.room.notify_all();
    q.drained.resize(q.drainTaken.size());
    orvo_event_queue::Describe(q.drainTaken, q.drained.data());
    if (claim.drain && !q.drainTaken.empty()) claim.drain(claim.data, q.drained.data(), q.drained.size());
}

}  // namespace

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
    bool drain = false;
    DrainClaim claim;
    try {
        std::string data(event->data ? event->data : "", event->data ? event->length : 0);
        std::unique_lock lock(q->mutex);
        const auto self = std::this_thread::get_id();
        if (q->MayWait(self)) {
            ++q->pushersWaiting;
            q->room.wait(lock, [&] { return q->closed || q->waiting.size() < q->capacity; });
            --q->pushersWaiting;
        }
        if (q->closed) return;
        const bool wasEmpty = q->waiting.empty();
        q->waiting.push_back(
            {event->kind, event->device, std::move(data), event->connected, event->read_time_ns, event->device_ticks});
        orvo_device_ref(event->device);  // once queued: nothing can throw after it
        // The taker has kept up and waits: this thread delivers, one wake-up sooner.
        if (wasEmpty && q->takerWaiting && q->drain && q->drainer == std::thread::id{} && self != q->taker)
            drain = ClaimLocked(*q, self, claim);
        if (!drain) wake = q->takerWaiting && q->drainer == std::thread::id{};  // else the drain's end wakes it
    } catch (...) {
        // Out of memory: the event is lost, and said so. Nothing may unwind into the library.
        static constexpr char message[] = "orvo_event_queue_push: out of memory, an event was dropped";
        orvo_report_callback_failure(event->device ? orvo_device_id(event->device) : 0, message, sizeof message - 1);
        return;
    }
    if (drain) Drain(*q, claim);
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
    // A drain's take (from within it) takes without taking the taker's place.
    const bool draining = drainingHere == &q;
    auto& batch = draining ? q.drainTaken : q.taken;
    // This thread's last batch is the host's no more.
    Release(batch);
    bool wakePushers = false;
    {
        std::unique_lock lock(q.mutex);
        if (!draining) q.taker = std::this_thread::get_id();
        // While a pushing thread drains, the events are its.
        auto ready = [&] {
            return q.closed || (!q.waiting.empty() && (draining || q.drainer == std::thread::id{}));
        };
        // A poll (no time to wait) is not waiting: the taker may be in the midst of a batch.
        const bool waits = !draining && timeout_ms != 0;
        if (waits) q.takerWaiting = true;
        if (timeout_ms < 0)
            q.arrived.wait(lock, ready);
        else
            q.arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
        if (waits) q.takerWaiting = false;
        if (q.closed) return ORVO_ERROR_QUEUE_STOPPED;
        if (!ready()) return ORVO_OK;  // the time ran out, or a drain holds the events
        q.TakeLocked(capacity, batch);
        wakePushers = q.pushersWaiting > 0;
    }
    if (wakePushers) q.room.notify_all();
    orvo_event_queue::Describe(batch, events);
    *count = batch.size();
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

orvo_error orvo_event_queue_set_drain(orvo_event_queue* queue, orvo_queue_drain_fn drain,
                                      orvo_thread_end_fn thread_end, void* user_data) {
    if (!queue) return NullArgument("orvo_event_queue_set_drain", "queue");
    return Guard([&] {
        std::lock_guard lock(queue->mutex);
        // One hook for the queue's life: a thread runs the one set when it ends.
        if (!queue->threadEnd) queue->threadEnd = std::make_shared<ThreadEnd>();
        {
            std::lock_guard hook(queue->threadEnd->mutex);
            queue->threadEnd->fn = thread_end;
            queue->threadEnd->data = user_data;
        }
        queue->drain = drain;
        queue->drainData = user_data;
    });
}

void orvo_event_queue_destroy(orvo_event_queue* queue) {
    if (!queue) return;
    {
        std::lock_guard lock(queue->mutex);
        if (queue->drainer != std::thread::id{}) {
            queue->destroyed = true;  // the drain frees it as it returns
            return;
        }
    }
    delete queue;
}

}  // extern "C"
