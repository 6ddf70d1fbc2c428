/*
 * A C host of OrvoUsb: prints every connection, line and heartbeat of the timing devices
 * until Enter is pressed.
 *
 *   c_monitor              the real devices
 *   c_monitor --simulate   a virtual device on the simulated bus, which sends a line and
 *                          a heartbeat; the program checks it saw them and exits
 */
#include <zarel/orvousb.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* What the callbacks share with main: they run on the library's threads. */
typedef struct monitor {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int lines, heartbeats;
} monitor;

static void on_event(void* user_data, const orvo_event* event) {
    monitor* m = user_data;
    const int id = orvo_device_id(event->device);
    switch (event->kind) {
        case ORVO_EVENT_DEVICE_CONNECTED:
            printf("device %d connected: %04x:%04x %s\n", id, orvo_device_vendor_id(event->device),
                   orvo_device_product_id(event->device), orvo_device_path(event->device));
            break;
        case ORVO_EVENT_DEVICE_DISCONNECTED: printf("device %d disconnected\n", id); break;
        case ORVO_EVENT_LINE_RECEIVED: printf("device %d: %.*s\n", id, (int)event->length, event->data); break;
        case ORVO_EVENT_HEARTBEAT_RECEIVED:
            printf("device %d heartbeat %.*s\n", id, (int)event->length, event->data);
            break;
        default: return;
    }
    fflush(stdout);
    pthread_mutex_lock(&m->mutex);
    m->lines += event->kind == ORVO_EVENT_LINE_RECEIVED;
    m->heartbeats += event->kind == ORVO_EVENT_HEARTBEAT_RECEIVED;
    pthread_cond_broadcast(&m->changed);
    pthread_mutex_unlock(&m->mutex);
}

static void on_diagnostic(void* user_data, const orvo_diagnostic* d) {
    (void)user_data;
    fprintf(stderr, "%s: %s\n", orvo_diagnostic_kind_name(d->kind), d->message);
}

/* Waits up to 10 s for the virtual device's line and heartbeat. */
static int saw_both(monitor* m) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&m->mutex);
    while ((m->lines < 1 || m->heartbeats < 1) && pthread_cond_timedwait(&m->changed, &m->mutex, &deadline) == 0) {
    }
    const int both = m->lines >= 1 && m->heartbeats >= 1;
    pthread_mutex_unlock(&m->mutex);
    return both;
}

int main(int argc, char** argv) {
    const int simulate = argc > 1 && strcmp(argv[1], "--simulate") == 0;
    monitor m = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
    orvo_sim_device* virtual_device = NULL;
    if (simulate) {
        if (orvo_select_backend(ORVO_BACKEND_SIM) != ORVO_OK || orvo_sim_plug(NULL, &virtual_device) != ORVO_OK) {
            fprintf(stderr, "simulated bus: %s\n", orvo_last_error_message());
            return 1;
        }
    }
    orvo_set_diagnostic_handler(on_diagnostic, NULL);

    orvo_manager* manager = NULL;
    if (orvo_manager_create(NULL, &manager) != ORVO_OK) return 1;
    const orvo_event_kind kinds[] = {ORVO_EVENT_DEVICE_CONNECTED, ORVO_EVENT_DEVICE_DISCONNECTED,
                                     ORVO_EVENT_LINE_RECEIVED, ORVO_EVENT_HEARTBEAT_RECEIVED};
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) orvo_manager_set_callback(manager, kinds[i], on_event, &m);
    const orvo_error started = orvo_manager_start(manager);
    if (started != ORVO_OK) fprintf(stderr, "start: %s (%s)\n", orvo_last_error_message(), orvo_strerror(started));
    printf("OrvoUsb %s, %d device(s) connected\n", orvo_version_string(), (int)orvo_manager_connected_count(manager));

    int status = 0;
    if (simulate) {
        const char line[] = "C1 00:00:01.234\r", heartbeat[] = "ORVO: 471094000\r";
        orvo_sim_queue_chunk(virtual_device, line, sizeof line - 1);
        orvo_sim_queue_chunk(virtual_device, heartbeat, sizeof heartbeat - 1);
        status = saw_both(&m) ? 0 : 1;
    } else {
        puts("Press Enter to quit.");
        getchar();
    }

    /* The manager closes no device: close them first, then destroy it. */
    orvo_device** devices = NULL;
    size_t count = 0;
    if (orvo_manager_connected_devices(manager, &devices, &count) == ORVO_OK) {
        for (size_t i = 0; i < count; ++i) orvo_device_close(devices[i]);
        orvo_device_list_free(devices);
    }
    orvo_manager_destroy(manager);
    orvo_set_diagnostic_handler(NULL, NULL);
    orvo_sim_device_free(virtual_device);
    return status;
}
