/* What the tests' callbacks saw, with waiting on conditions instead of sleeping. */
#ifndef ORVO_TESTS_C_RECORDER_H
#define ORVO_TESTS_C_RECORDER_H

#include <zarel/orvousb.h>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define RECORDER_CAPACITY 64
#define RECORDER_TEXT 64

typedef struct recorded_event {
    orvo_event_kind kind;
    orvo_device* device; /* a reference of the recorder's own, or null */
    int device_id;
    char data[RECORDER_TEXT];
    size_t length;
    int connected;
    int64_t read_time_ns;
    int32_t device_ticks;
    pthread_t thread;
    int sequence; /* the order of recording across every recorder of the process */
} recorded_event;

typedef struct recorder {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    recorded_event events[RECORDER_CAPACITY];
    size_t count;
} recorder;

void recorder_init(recorder* r);
/* Drops the recorder's device references. */
void recorder_destroy(recorder* r);
/* An orvo_event_fn whose user_data is a recorder. */
void recorder_callback(void* user_data, const orvo_event* event);
/* Subscribes recorder_callback to every event kind of `manager`. */
void recorder_subscribe_all(recorder* r, orvo_manager* manager);
/* Subscribes recorder_callback to the four events of `device` itself. */
void recorder_subscribe_device(recorder* r, orvo_device* device);
/* Waits up to 10 s until `count` events of `kind` (0: any kind) are recorded; nonzero if so. */
int recorder_wait(recorder* r, orvo_event_kind kind, size_t count);
/* The number of events of `kind` (0: any) recorded so far. */
size_t recorder_count(recorder* r, orvo_event_kind kind);
/* The n-th (from 0) event of `kind`, or null. Valid until recorder_destroy(). */
const recorded_event* recorder_nth(recorder* r, orvo_event_kind kind, size_t n);

#endif
