/*
 * Collects events in a fixed array that a test can count, wait on and look up. The callback fills
 * the next slot under the recorder's mutex and wakes the waiters, which then count again. Call
 * recorder_init before subscribing, and recorder_destroy only once no callback can still arrive,
 * since it takes no lock.
 */
#include "recorder.h"

#include <stdatomic.h>
#include <string.h>
#include <time.h>

/* Atomic because each recorder locks only its own mutex, which does not order the callbacks of two
   recorders. */
static atomic_int next_sequence;

void recorder_init(recorder* r) {
    memset(r, 0, sizeof *r);
    pthread_mutex_init(&r->mutex, NULL);
    pthread_cond_init(&r->changed, NULL);
}

void recorder_destroy(recorder* r) {
    for (size_t i = 0; i < r->count; ++i) orvo_device_unref(r->events[i].device);
    pthread_cond_destroy(&r->changed);
    pthread_mutex_destroy(&r->mutex);
}

void recorder_callback(void* user_data, const orvo_event* event) {
    recorder* r = user_data;
    pthread_mutex_lock(&r->mutex);
    /* A full recorder drops further events, so waiting for more than 64 runs to the deadline. */
    if (r->count < RECORDER_CAPACITY) {
        recorded_event* e = &r->events[r->count++];
        e->kind = event->kind;
        e->device = orvo_device_ref(event->device);
        e->device_id = orvo_device_id(event->device);
        /* The event's full length, even if the text is cut: 100 bytes give length 100 but 63 bytes
           in data, whose last byte stays zero from recorder_init. */
        e->length = event->length;
        memcpy(e->data, event->data ? event->data : "", event->length < RECORDER_TEXT ? event->length : RECORDER_TEXT - 1);
        e->connected = event->connected;
        e->read_time_ns = event->read_time_ns;
        e->device_ticks = event->device_ticks;
        e->thread = pthread_self();
        e->sequence = atomic_fetch_add(&next_sequence, 1);
    }
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->mutex);
}

void recorder_subscribe_all(recorder* r, orvo_manager* manager) {
    for (int kind = ORVO_EVENT_DEVICE_CONNECTED; kind <= ORVO_EVENT_PNP_DEVICE_DETACHED; ++kind)
        orvo_manager_set_callback(manager, (orvo_event_kind)kind, recorder_callback, r);
}

void recorder_subscribe_device(recorder* r, orvo_device* device) {
    static const orvo_event_kind kinds[] = {ORVO_EVENT_DEVICE_DISCONNECTED, ORVO_EVENT_RAW_RECEIVED,
                                            ORVO_EVENT_LINE_RECEIVED, ORVO_EVENT_HEARTBEAT_RECEIVED};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i)
        orvo_device_set_callback(device, kinds[i], recorder_callback, r);
}

/* The caller holds the mutex; it is not recursive, so recorder_wait cannot use recorder_count
   here. */
static size_t count_locked(recorder* r, orvo_event_kind kind) {
    size_t n = 0;
    for (size_t i = 0; i < r->count; ++i)
        if (!kind || r->events[i].kind == kind) ++n;
    return n;
}

size_t recorder_count(recorder* r, orvo_event_kind kind) {
    pthread_mutex_lock(&r->mutex);
    size_t n = count_locked(r, kind);
    pthread_mutex_unlock(&r->mutex);
    return n;
}

int recorder_wait(recorder* r, orvo_event_kind kind, size_t count) {
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, by default on this clock. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&r->mutex);
    int timed_out = 0;
    /* Counts again after each wake-up, which may be spurious or for another kind. */
    while (count_locked(r, kind) < count && !timed_out)
        timed_out = pthread_cond_timedwait(&r->changed, &r->mutex, &deadline) != 0;
    int reached = count_locked(r, kind) >= count;
    pthread_mutex_unlock(&r->mutex);
    return reached;
}

const recorded_event* recorder_nth(recorder* r, orvo_event_kind kind, size_t n) {
    const recorded_event* found = NULL;
    pthread_mutex_lock(&r->mutex);
    /* n falls only on a match, so n = 1 passes the first match and returns the second. The pointer
       outlives the lock because filled slots are neither moved nor reused. */
    for (size_t i = 0; i < r->count && !found; ++i)
        if ((!kind || r->events[i].kind == kind) && n-- == 0) found = &r->events[i];
    pthread_mutex_unlock(&r->mutex);
    return found;
}
