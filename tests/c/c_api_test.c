/* The C interface, from plain C: every function on its main path and every error. */
#include "recorder.h"

#include <zarel/orvousb.h>

#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Failed checks of the whole run. main compares the count before and after a test to print ok or
   FAIL, and a total other than 0 makes the exit code 1. */
static int failures;

/* A failed check prints and counts but does not leave the test, so the clean-up at its end still
   runs. Code after a check therefore cannot take the condition for granted, which is why many
   checks test a pointer again before reading through it. The do-while makes the macro one
   statement, so it can be the body of a for without braces. */
#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

/* The result goes into a local variable, so the call runs once although its code is both compared
   and printed. The library's message is read right away and on the same thread, because each
   thread has a message of its own and a later failure would replace it. */
#define CHECK_OK(call)                                                                                \
    do {                                                                                              \
        orvo_error check_ok_result = (call);                                                          \
        if (check_ok_result != ORVO_OK) {                                                             \
            fprintf(stderr, "%s:%d: %s returned %d: %s\n", __FILE__, __LINE__, #call, check_ok_result, \
                    orvo_last_error_message());                                                       \
            ++failures;                                                                               \
        }                                                                                             \
    } while (0)

/* Compares the characters and not the pointers. Both arguments must be non-null, because strcmp
   reads them. */
#define CHECK_TEXT(actual, expected) CHECK(strcmp((actual), (expected)) == 0)

/* A failing call: its code and this thread's exact message. */
#define CHECK_FAILS(call, code, message)                \
    do {                                                \
        CHECK((call) == (code));                        \
        CHECK_TEXT(orvo_last_error_message(), message); \
    } while (0)

/* Plugs in a simulated device with both ids given as 0, for which the tests then see vendor 0x16D0
   and product 0x0F1E. With a null serial the connected device's serial number reads as an empty
   string. The caller gives the handle back with orvo_sim_device_free. */
static orvo_sim_device* plug(const char* serial) {
    orvo_sim_options options = {0, 0, serial};
    orvo_sim_device* device = NULL;
    CHECK_OK(orvo_sim_plug(&options, &device));
    return device;
}

/* Queues the text as one chunk, without its ending zero. strlen stops at the first zero byte, so a
   chunk that contains one has to go to orvo_sim_queue_chunk with its length. */
static void queue(orvo_sim_device* device, const char* text) {
    CHECK_OK(orvo_sim_queue_chunk(device, text, strlen(text)));
}

/* A started manager with every callback recording into `r`. */
static orvo_manager* started_manager(recorder* r) {
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    /* The callbacks are set before the start, because the start announces the devices already
       plugged in before it returns. Set afterwards, the recorder would miss those connections. */
    recorder_subscribe_all(r, manager);
    CHECK_OK(orvo_manager_start(manager));
    return manager;
}

/* Closes what the manager connected, then destroys it. */
static void finish(orvo_manager* manager) {
    orvo_device** devices = NULL;
    size_t count = 0;
    CHECK_OK(orvo_manager_connected_devices(manager, &devices, &count));
    /* Destroying a manager leaves its devices open, so they are closed here first. The list holds
       references of its own, which keep devices[i] valid through the close until the list is
       freed. */
    for (size_t i = 0; i < count; ++i) CHECK_OK(orvo_device_close(devices[i]));
    orvo_device_list_free(devices);
    orvo_manager_destroy(manager);
}

/* ---------------------------------------------------------------------------------- */

static void test_error_texts(void) {
    /* A code is covered by this test when it stands in this list, so a new error code needs an
       entry here. Each entry must have a text that is not empty, not the fallback and not the text
       of another entry. */
    const orvo_error codes[] = {ORVO_OK, ORVO_ERROR_USB_STATUS, ORVO_ERROR_DEVICE_LIST, ORVO_ERROR_NOTIFICATION_SETUP,
                                ORVO_ERROR_NOTIFICATION_REGISTRATION, ORVO_ERROR_BACKEND, ORVO_ERROR_THREAD,
                                ORVO_ERROR_QUEUE_STOPPED, ORVO_ERROR_INVALID_ARGUMENT, ORVO_ERROR_DISPATCH,
                                ORVO_ERROR_NO_MEMORY, ORVO_ERROR_INTERNAL};
    const size_t n = sizeof codes / sizeof codes[0];
    for (size_t i = 0; i < n; ++i) {
        CHECK(strlen(orvo_strerror(codes[i])) > 0);
        CHECK(strcmp(orvo_strerror(codes[i]), "Unknown error code.") != 0);
        /* Comparing with the earlier entries is enough to cover each pair once: 12 codes make 12 *
           11 / 2 = 66 comparisons. */
        for (size_t j = 0; j < i; ++j) CHECK(strcmp(orvo_strerror(codes[i]), orvo_strerror(codes[j])) != 0);
    }
    /* A number outside the enum gives a fixed text and not null, so a host can print the result
       for a code it does not know. */
    CHECK_TEXT(orvo_strerror((orvo_error)99), "Unknown error code.");
    CHECK_TEXT(orvo_usb_status_text(ORVO_USB_STATUS_NO_SUCH_DEVICE), "No such device instance.");
    CHECK_TEXT(orvo_usb_status_text(0x12345678u), "Unknown USB status.");
}

/* Makes a call fail on a second thread, which gives that thread a message. The result is dropped,
   because the test looks at what the first thread still reads afterwards. */
static void* fail_on_other_thread(void* unused) {
    (void)unused;
    orvo_manager_start(NULL);
    return NULL;
}

/* Has to run before any test that makes a call fail on the main thread. The first check wants an
   empty message, and a successful call, orvo_sim_reset included, does not clear an old one. In the
   table it comes after error_texts, which makes no call fail. */
static void test_last_error_is_per_thread(void) {
    CHECK_TEXT(orvo_last_error_message(), "");
    CHECK_FAILS(orvo_device_send(NULL, "x", 1), ORVO_ERROR_INVALID_ARGUMENT, "orvo_device_send: device is null.");
    /* An argument error comes with no USB status, so the status that goes with the message reads
       0. */
    CHECK(orvo_last_error_status() == 0);
    pthread_t other;
    pthread_create(&other, NULL, fail_on_other_thread, NULL);
    /* The join makes sure that the other thread's failure has happened. Without it the next check
       could pass because that thread had not run yet. */
    pthread_join(other, NULL);
    CHECK_TEXT(orvo_last_error_message(), "orvo_device_send: device is null.");
    /* Success leaves it as it was. */
    CHECK_OK(orvo_sim_reset());
    CHECK_TEXT(orvo_last_error_message(), "orvo_device_send: device is null.");
}

static void test_null_arguments(void) {
    orvo_manager* manager = NULL;
    orvo_device** list = NULL;
    size_t count = 0;
    /* A real simulated device is needed for the calls whose first argument must be valid before a
       later one is judged. It is freed at the end of the test. */
    orvo_sim_device* sim = plug(NULL);
    orvo_dispatch half = {NULL, NULL, NULL};
    CHECK_FAILS(orvo_manager_create(NULL, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_create: manager is null.");
    /* A dispatch whose two functions are null is refused. To do without a dispatch the host passes
       a null pointer for the whole structure, as started_manager does. */
    CHECK_FAILS(orvo_manager_create(&half, &manager), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_create: the dispatch needs both invoke_required and invoke.");
    CHECK_FAILS(orvo_manager_set_callback(NULL, ORVO_EVENT_LINE_RECEIVED, recorder_callback, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_set_callback: manager is null.");
    CHECK_FAILS(orvo_manager_start(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_start: manager is null.");
    CHECK_FAILS(orvo_manager_dispose(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_dispose: manager is null.");
    CHECK_FAILS(orvo_manager_send(NULL, "x", 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_send: manager is null.");
    CHECK_FAILS(orvo_manager_connected_devices(NULL, &list, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_manager_connected_devices: manager is null.");
    CHECK_FAILS(orvo_device_send(NULL, "x", 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_device_send: device is null.");
    CHECK_FAILS(orvo_device_close(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_device_close: device is null.");
    CHECK_FAILS(orvo_device_start_clock_estimate(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_device_start_clock_estimate: device is null.");
    CHECK_FAILS(orvo_device_stop_clock_estimate(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_device_stop_clock_estimate: device is null.");
    CHECK_FAILS(orvo_active_backend(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_active_backend: backend is null.");
    CHECK_FAILS(orvo_set_device_filter(NULL, 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_set_device_filter: ids is null.");
    CHECK_FAILS(orvo_get_device_filter(NULL, 0, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_get_device_filter: count is null.");
    /* Null is refused here because room for 1 pair is claimed. With room 0 the same null is a
       plain question for the count, which test_device_filter uses. */
    CHECK_FAILS(orvo_get_device_filter(NULL, 1, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_get_device_filter: ids is null.");
    CHECK_FAILS(orvo_sim_plug(NULL, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_plug: device is null.");
    CHECK_FAILS(orvo_sim_unplug(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_unplug: device is null.");
    CHECK_FAILS(orvo_sim_queue_chunk(NULL, "x", 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_queue_chunk: device is null.");
    CHECK_FAILS(orvo_sim_queue_chunk(sim, NULL, 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_queue_chunk: data is null.");
    CHECK_FAILS(orvo_sim_queue_chunk(sim, "x", 0), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_queue_chunk: a chunk has at least one byte.");
    CHECK_FAILS(orvo_sim_fail_next(NULL, ORVO_SIM_READ, ORVO_USB_STATUS_IO_ERROR, 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_fail_next: device is null.");
    /* The cast forces in a number that is none of the operations. Device, status and count are
       valid, so the operation is what the message has to name. */
    CHECK_FAILS(orvo_sim_fail_next(sim, (orvo_sim_operation)42, ORVO_USB_STATUS_IO_ERROR, 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_fail_next: unknown operation.");
    CHECK_FAILS(orvo_sim_fail_next(sim, ORVO_SIM_READ, 0, 1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_fail_next: status 0 is success, not a fault.");
    CHECK_FAILS(orvo_sim_fail_next(sim, ORVO_SIM_READ, ORVO_USB_STATUS_IO_ERROR, -1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_fail_next: times is negative.");
    CHECK_FAILS(orvo_sim_fail_next_device_list(-1), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_fail_next_device_list: times is negative.");
    CHECK_FAILS(orvo_sim_write_count(NULL, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_write_count: device is null.");
    CHECK_FAILS(orvo_sim_write_count(sim, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_write_count: count is null.");
    CHECK_FAILS(orvo_sim_get_write(NULL, 0, NULL, 0, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_get_write: device is null.");
    CHECK_FAILS(orvo_sim_get_write(sim, 0, NULL, 0, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_get_write: length is null.");
    /* The buffer is judged before the index. Null with room 4 is refused for the buffer, while
       null with room 0, just below, gets past that and is refused because the device has no write
       0 yet. */
    CHECK_FAILS(orvo_sim_get_write(sim, 0, NULL, 4, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_get_write: buffer is null.");
    CHECK_FAILS(orvo_sim_get_write(sim, 0, NULL, 0, &count), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_get_write: no write with that index.");
    CHECK_FAILS(orvo_sim_clear_writes(NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_sim_clear_writes: device is null.");
    CHECK_FAILS(orvo_select_backend((orvo_backend)7), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_select_backend: unknown backend.");
    /* The refused create has left the handle unwritten. The next call uses it as its null manager. */
    CHECK(manager == NULL);

    /* Functions without an error code answer a null handle harmlessly. */
    CHECK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, NULL, NULL) == ORVO_ERROR_INVALID_ARGUMENT);
    CHECK(orvo_manager_attached_count(NULL) == 0 && orvo_manager_connected_count(NULL) == 0);
    CHECK(orvo_device_ref(NULL) == NULL);
    orvo_device_unref(NULL);
    orvo_device_list_free(NULL);
    orvo_manager_destroy(NULL);
    orvo_sim_device_free(NULL);
    CHECK(orvo_device_id(NULL) == 0 && orvo_device_vendor_id(NULL) == 0 && orvo_device_product_id(NULL) == 0);
    CHECK(orvo_device_is_closed(NULL) == 0);
    orvo_clock_estimate estimate;
    CHECK(orvo_device_clock_estimate(NULL, 0, &estimate) == 0);
    CHECK_TEXT(orvo_device_path(NULL), "");
    CHECK_TEXT(orvo_device_serial_number(NULL), "");
    CHECK_TEXT(orvo_sim_device_path(NULL), "");
    CHECK(orvo_sim_is_plugged(NULL) == 0);
    /* A null device is not taken for a wait already fulfilled: even a wait for 0 writes answers 0. */
    CHECK(orvo_sim_wait_for_writes(NULL, 0, 0) == 0);
    CHECK(orvo_sim_wait_until_input_drained(NULL, 0) == 0);
    orvo_sim_device_free(sim);
}

static void test_unknown_event_kind(void) {
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    /* The manager is valid and started by nobody, so the kind is the one thing wrong with this
       call. The test tries a number below the kinds in use and, in the next call, one above them. */
    CHECK_FAILS(orvo_manager_set_callback(manager, (orvo_event_kind)0, recorder_callback, NULL),
                ORVO_ERROR_INVALID_ARGUMENT, "orvo_manager_set_callback: unknown event kind.");
    CHECK_FAILS(orvo_manager_set_callback(manager, (orvo_event_kind)8, recorder_callback, NULL),
                ORVO_ERROR_INVALID_ARGUMENT, "orvo_manager_set_callback: unknown event kind.");
    orvo_manager_destroy(manager);
}

static void test_version(void) {
    /* No part of a version is -1. A call that wrote nothing would give the text -1.-1.-1 and fail
       the comparison, where a start at 0 could hide it. */
    int major = -1, minor = -1, patch = -1;
    orvo_version(&major, &minor, &patch);
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d", major, minor, patch);
    CHECK_TEXT(orvo_version_string(), text);
    /* Each of the three pointers may be null; the call then has nothing to write. */
    orvo_version(NULL, NULL, NULL);
}

static void test_backend(void) {
    /* Starts with a backend other than the expected one, so a call that returned OK without
       writing would be noticed. */
    orvo_backend active = ORVO_BACKEND_WINUSB;
    CHECK_OK(orvo_active_backend(&active));
    CHECK(active == ORVO_BACKEND_SIM);
    CHECK_OK(orvo_select_backend(ORVO_BACKEND_SIM)); /* the one in use: nothing happens */
    /* main selected the simulated bus and it is in use by now, so another choice comes too late.
       The message has to name the backend that is in use, not the one asked for. */
    CHECK_FAILS(orvo_select_backend(ORVO_BACKEND_LIBUSB), ORVO_ERROR_BACKEND,
                "The USB backend \"sim\" is already in use; select a backend before the first USB operation.");
    CHECK_TEXT(orvo_backend_name(ORVO_BACKEND_SIM), "sim");
    CHECK_TEXT(orvo_backend_name(ORVO_BACKEND_LIBUSB), "libusb");
    CHECK_TEXT(orvo_backend_name(ORVO_BACKEND_WINUSB), "winusb");
    /* An unknown number gives an empty name and not null, so the comparison can read it. */
    CHECK_TEXT(orvo_backend_name((orvo_backend)9), "");
    CHECK(orvo_backend_available(ORVO_BACKEND_SIM) == 1);
    CHECK(orvo_backend_available((orvo_backend)9) == 0);
}

static void test_device_filter(void) {
    const orvo_usb_id ids[] = {{0x16D0, 0x0F1E}, {0x1234, 0xABCD}};
    CHECK_OK(orvo_set_device_filter(ids, 2));
    size_t count = 0;
    CHECK_OK(orvo_get_device_filter(NULL, 0, &count));
    CHECK(count == 2);
    /* One slot more than there are pairs, all zero at first. What a call leaves alone therefore
       stays 0: after the read with room 1, back[1] must still be 0. */
    orvo_usb_id back[3] = {{0, 0}, {0, 0}, {0, 0}};
    CHECK_OK(orvo_get_device_filter(back, 1, &count)); /* less room than pairs: count tells */
    CHECK(count == 2 && back[0].vendor_id == 0x16D0 && back[1].vendor_id == 0);
    CHECK_OK(orvo_get_device_filter(back, 3, &count));
    CHECK(count == 2 && back[1].vendor_id == 0x1234 && back[1].product_id == 0xABCD);
    /* A null list goes with a count of 0 and empties the filter. The filter is not tied to a
       manager, so the test puts it back before it ends. */
    CHECK_OK(orvo_set_device_filter(NULL, 0));
    CHECK_OK(orvo_get_device_filter(NULL, 0, &count));
    CHECK(count == 0);
}

static void test_start_connects_and_lists(void) {
    /* Devices are numbered in the order they were plugged in, so `a` gets id 1 and `b` id 2. The
       tests below rely on this order when they compare events, list entries and paths by index. */
    orvo_sim_device* a = plug("A-1");
    orvo_sim_device* b = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* The pass's connections are announced on the caller's thread, before start returns. */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_CONNECTED) == 2);
    const recorded_event* first = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0);
    const recorded_event* second = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 1);
    CHECK(first && first->device_id == 1 && first->connected == 1 && pthread_equal(first->thread, pthread_self()));
    CHECK(second && second->device_id == 2);
    CHECK(orvo_manager_attached_count(manager) == 2);
    CHECK(orvo_manager_connected_count(manager) == 2);

    orvo_device** devices = NULL;
    size_t count = 0;
    CHECK_OK(orvo_manager_connected_devices(manager, &devices, &count));
    /* The list has one entry more than the count, a null, so a host can walk it without knowing
       the count. */
    CHECK(count == 2 && devices[2] == NULL);
    /* One handle per connection: the list gives the callbacks' very pointers. */
    CHECK(devices[0] == first->device && devices[1] == second->device);
    CHECK(orvo_device_vendor_id(devices[0]) == 0x16D0 && orvo_device_product_id(devices[0]) == 0x0F1E);
    CHECK_TEXT(orvo_device_serial_number(devices[0]), "A-1");
    CHECK_TEXT(orvo_device_serial_number(devices[1]), "");
    CHECK_TEXT(orvo_device_path(devices[0]), orvo_sim_device_path(a));
    CHECK_TEXT(orvo_device_path(devices[1]), orvo_sim_device_path(b));
    CHECK(!orvo_device_is_closed(devices[0]));
    orvo_device_list_free(devices);

    CHECK_OK(orvo_manager_start(manager)); /* a second start runs no pass */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_CONNECTED) == 2);
    /* The order matters here. finish closes the devices, whose disconnections are still recorded
       into `r`, so the recorder has to outlive the manager. */
    finish(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(a);
    orvo_sim_device_free(b);
}

/* Keeps the event's device pointer without a reference. */
static void keep_pointer(void* user_data, const orvo_event* event) { *(orvo_device**)user_data = event->device; }

/* While connected, a device's pointer stays valid without a reference of the host's:
   the connection holds one (the sanitizer build sees any use after free). */
static void test_connected_device_needs_no_reference(void) {
    orvo_sim_device* sim = plug(NULL);
    orvo_device* kept = NULL;
    orvo_manager* manager = NULL;
    /* Built by hand and not with started_manager, because a recorder takes references to the
       devices it records. Such a reference would keep the handle valid and hide what this test
       looks for. */
    CHECK_OK(orvo_manager_create(NULL, &manager));
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_DEVICE_CONNECTED, keep_pointer, &kept));
    CHECK_OK(orvo_manager_start(manager));
    CHECK(kept && orvo_device_id(kept) == 1 && !orvo_device_is_closed(kept));
    orvo_device** devices = NULL;
    size_t count = 0;
    CHECK_OK(orvo_manager_connected_devices(manager, &devices, &count));
    CHECK(count == 1 && devices[0] == kept);
    orvo_device_list_free(devices);
    CHECK_OK(orvo_device_send(kept, "PING", 4)); /* still valid after the list's references went */
    CHECK(orvo_sim_wait_for_writes(sim, 1, 10000));
    /* Closed by hand, because finish is not used here and destroying the manager would leave the
       connection open. */
    CHECK_OK(orvo_device_close(kept));
    orvo_manager_destroy(manager);
    orvo_sim_device_free(sim);
}

static void test_sim_options(void) {
    /* Ids other than the usual ones, and a serial number with a slash and a space in it, which
       must all come through the connection unchanged. */
    orvo_sim_options options = {0x1111, 0x2222, "S/N 7"};
    orvo_sim_device* device = NULL;
    CHECK_OK(orvo_sim_plug(&options, &device));
    CHECK(orvo_sim_is_plugged(device));
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    const recorded_event* connected = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0);
    CHECK(connected && orvo_device_vendor_id(connected->device) == 0x1111);
    CHECK(connected && orvo_device_product_id(connected->device) == 0x2222);
    CHECK(connected && strcmp(orvo_device_serial_number(connected->device), "S/N 7") == 0);
    finish(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

static void test_data_events(void) {
    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* A line ends at a carriage return and not at the end of a chunk: HEL and LO\r together make
       the line HELLO, without the return. The ORVO chunk becomes a heartbeat and no line. So the
       four chunks give 4 raw events, 2 lines and 1 heartbeat. */
    queue(device, "HEL");
    queue(device, "LO\r");
    queue(device, "ORVO: 471094000\r");
    CHECK_OK(orvo_sim_queue_chunk(device, "A\0B\r", 4)); /* bytes, zero included */
    /* The events come from the reading thread, so the test waits for the counts it needs before it
       looks at single events. */
    CHECK(recorder_wait(&r, ORVO_EVENT_LINE_RECEIVED, 2));
    CHECK(recorder_wait(&r, ORVO_EVENT_HEARTBEAT_RECEIVED, 1));
    CHECK(recorder_wait(&r, ORVO_EVENT_RAW_RECEIVED, 4));
    /* A raw event is a chunk just as it was read. Index 1 is the second chunk, 3 bytes long with
       its carriage return, while the line made from it has none. */
    const recorded_event* raw = recorder_nth(&r, ORVO_EVENT_RAW_RECEIVED, 1);
    CHECK(raw && raw->length == 3 && memcmp(raw->data, "LO\r", 3) == 0);
    CHECK(raw && !pthread_equal(raw->thread, pthread_self())); /* the reading thread */
    const recorded_event* line = recorder_nth(&r, ORVO_EVENT_LINE_RECEIVED, 0);
    CHECK(line && line->length == 5 && memcmp(line->data, "HELLO", 5) == 0 && line->device_id == 1);
    const recorded_event* zero = recorder_nth(&r, ORVO_EVENT_LINE_RECEIVED, 1);
    CHECK(zero && zero->length == 3 && memcmp(zero->data, "A\0B", 3) == 0);
    const recorded_event* heartbeat = recorder_nth(&r, ORVO_EVENT_HEARTBEAT_RECEIVED, 0);
    /* The text is the count as a time of day. 471094000 ticks of 100 microseconds are 47109.4 s,
       which is 13 h (46800 s), 5 min (300 s) and 9.4 s. */
    CHECK(heartbeat && heartbeat->length == 10 && memcmp(heartbeat->data, "13:05:09.4", 10) == 0);
    /* Every event of one connection carries the same handle, the connection's. */
    const recorded_event* connected = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0);
    CHECK(connected && line && raw && heartbeat && zero && line->device == connected->device &&
          raw->device == connected->device && heartbeat->device == connected->device &&
          zero->device == connected->device);

    /* A replaced callback: the next line goes to the new one only. */
    recorder other;
    recorder_init(&other);
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, recorder_callback, &other));
    queue(device, "NEXT\r");
    CHECK(recorder_wait(&other, ORVO_EVENT_LINE_RECEIVED, 1));
    const recorded_event* next = recorder_nth(&other, ORVO_EVENT_LINE_RECEIVED, 0);
    CHECK(next && next->length == 4 && memcmp(next->data, "NEXT", 4) == 0 && next->device == connected->device);
    /* `r` still has the two lines from before, HELLO and the one with the zero byte, so NEXT did
       not reach it. */
    CHECK(recorder_count(&r, ORVO_EVENT_LINE_RECEIVED) == 2);

    /* A removed callback is no longer called; the others go on. */
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, NULL, NULL));
    queue(device, "GONE\r");
    /* Raw events still go to `r`, so the sixth one shows that GONE has been read: four chunks at
       first, then NEXT, then GONE. */
    CHECK(recorder_wait(&r, ORVO_EVENT_RAW_RECEIVED, 6));
    CHECK(recorder_count(&r, ORVO_EVENT_LINE_RECEIVED) == 2);
    CHECK(recorder_count(&other, ORVO_EVENT_LINE_RECEIVED) == 1);
    finish(manager);
    recorder_destroy(&other);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

/* The distance between two times, whichever is later. The clock test uses it to allow the estimate
   less than 1000 ns of deviation. */
static int64_t difference(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

/* Data events carry their read time and a heartbeat its count; the clock estimate is
 * kept only while asked for and answers for any host time. */
static void test_device_clock(void) {
    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    const recorded_event* connected = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0);
    /* Null when no connection was recorded. The calls below then return an error or 0 and fail
       their checks, and nothing is read through a null event. */
    orvo_device* d = connected ? connected->device : NULL;
    orvo_clock_estimate estimate;
    /* Nothing is estimated until the host asks for it, so the first query answers 0. The second
       shows that a null result pointer is answered with 0 as well. */
    CHECK(orvo_device_clock_estimate(d, orvo_steady_time_ns(), &estimate) == 0);
    CHECK(orvo_device_clock_estimate(d, 0, NULL) == 0);
    CHECK_OK(orvo_device_start_clock_estimate(d));
    /* The two steady times enclose the read: the chunk is queued after the first is taken, and its
       heartbeat is recorded before the second. The event's read time is on the same clock, so it
       has to lie between them. */
    const int64_t before = orvo_steady_time_ns();
    queue(device, "ORVO: 471094000\r");
    CHECK(recorder_wait(&r, ORVO_EVENT_HEARTBEAT_RECEIVED, 1));
    const int64_t after = orvo_steady_time_ns();
    const recorded_event* heartbeat = recorder_nth(&r, ORVO_EVENT_HEARTBEAT_RECEIVED, 0);
    const recorded_event* raw = recorder_nth(&r, ORVO_EVENT_RAW_RECEIVED, 0);
    CHECK(heartbeat && heartbeat->device_ticks == 471094000);
    CHECK(heartbeat && heartbeat->read_time_ns >= before && heartbeat->read_time_ns <= after);
    CHECK(raw && heartbeat && raw->read_time_ns == heartbeat->read_time_ns); /* one chunk */
    /* A connection is not read from the device, so it carries neither a read time nor a count. */
    CHECK(connected && connected->read_time_ns == 0 && connected->device_ticks == 0);
    const int64_t read = heartbeat ? heartbeat->read_time_ns : 0;
    /* Asking for the very time at which the heartbeat was read takes the passing of time out of
       the result, so the device time must come out as the heartbeat's own. */
    CHECK(orvo_device_clock_estimate(d, read, &estimate) == 1);
    CHECK(estimate.heartbeats == 1 && estimate.host_time_ns == read && estimate.uncertainty_ns > 0);
    CHECK(difference(estimate.device_time_of_day_ns, 471094000LL * 100000) < 1000);
    /* The offset is device time minus steady time. Adding the read time gives the time of day
       again, 471094000 * 100000 = 47109400000000 ns. */
    CHECK(difference(estimate.offset_from_steady_ns + read, 471094000LL * 100000) < 1000);
    /* A second later on the host, a second later on the device. */
    CHECK(orvo_device_clock_estimate(d, read + 1000000000, &estimate) == 1);
    /* One second is 10000 ticks of 100 microseconds, so 471094000 becomes 471104000. */
    CHECK(difference(estimate.device_time_of_day_ns, 471104000LL * 100000) < 1000);
    /* After the stop the query that gave 1 a moment ago gives 0, so an old estimate is not handed
       out. */
    CHECK_OK(orvo_device_stop_clock_estimate(d));
    CHECK(orvo_device_clock_estimate(d, read, &estimate) == 0);
    finish(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

static void test_send(void) {
    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* The manager's send puts a carriage return after the bytes and the device's own send does
       not. ARM is written as 4 bytes, the empty command as 1 and X as 1, which are the writes 0, 1
       and 2 looked at below. */
    CHECK_OK(orvo_manager_send(manager, "ARM", 3));
    CHECK_OK(orvo_manager_send(manager, NULL, 0)); /* a lone carriage return */
    const recorded_event* connected = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0);
    CHECK_OK(orvo_device_send(connected->device, "X", 1)); /* exactly as given */
    /* Waits for all three writes before any is counted or read, so the indexes below are filled. */
    CHECK(orvo_sim_wait_for_writes(device, 3, 10000));
    size_t count = 0;
    CHECK_OK(orvo_sim_write_count(device, &count));
    CHECK(count == 3);
    char buffer[8];
    size_t length = 0;
    CHECK_OK(orvo_sim_get_write(device, 0, buffer, 2, &length)); /* too little room: length tells */
    CHECK(length == 4 && memcmp(buffer, "AR", 2) == 0);
    CHECK_OK(orvo_sim_get_write(device, 0, buffer, sizeof buffer, &length));
    CHECK(length == 4 && memcmp(buffer, "ARM\r", 4) == 0);
    CHECK_OK(orvo_sim_get_write(device, 1, buffer, sizeof buffer, &length));
    CHECK(length == 1 && buffer[0] == '\r');
    CHECK_OK(orvo_sim_get_write(device, 2, buffer, sizeof buffer, &length));
    CHECK(length == 1 && buffer[0] == 'X');
    /* Clearing sets the count back to 0. A wait for one write with no time allowed then has to
       report that none is there. */
    CHECK_OK(orvo_sim_clear_writes(device));
    CHECK_OK(orvo_sim_write_count(device, &count));
    CHECK(count == 0);
    CHECK(!orvo_sim_wait_for_writes(device, 1, 0));
    finish(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

static void test_hot_plug(void) {
    recorder r;
    recorder_init(&r);
    /* Started with nothing plugged in, so the connection and the notice looked for below can come
       from the later plug alone. */
    orvo_manager* manager = started_manager(&r);
    CHECK(orvo_manager_connected_count(manager) == 0);
    orvo_sim_device* device = plug(NULL);
    CHECK(recorder_wait(&r, ORVO_EVENT_PNP_DEVICE_ATTACHED, 1));
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_CONNECTED) == 1); /* its pass came first */
    CHECK(orvo_manager_connected_count(manager) == 1);
    CHECK_OK(orvo_sim_unplug(device));
    CHECK(!orvo_sim_is_plugged(device));
    /* The two events are waited for one by one. The test asks for no order between the closed
       connection and the detach notice. */
    CHECK(recorder_wait(&r, ORVO_EVENT_DEVICE_DISCONNECTED, 1));
    CHECK(recorder_wait(&r, ORVO_EVENT_PNP_DEVICE_DETACHED, 1));
    const recorded_event* gone = recorder_nth(&r, ORVO_EVENT_DEVICE_DISCONNECTED, 0);
    CHECK(gone && gone->connected == 0 && orvo_device_is_closed(gone->device));
    /* The disconnection carries the same pointer as the connection did, so a host can find what it
       keeps for a device by its handle. */
    CHECK(gone && gone->device == recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0)->device);
    CHECK(orvo_manager_connected_count(manager) == 0);
    CHECK_OK(orvo_sim_unplug(device)); /* again: nothing */
    /* finish is not needed here: the unplugged device has closed its connection itself, and none
       is left to close. */
    orvo_manager_destroy(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

static void test_start_failure(void) {
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    /* One listing is made to fail, so the first start is refused. The same manager starts further
       down, which shows that a failed start leaves it usable. */
    CHECK_OK(orvo_sim_fail_next_device_list(1));
    CHECK_FAILS(orvo_manager_start(manager), ORVO_ERROR_DEVICE_LIST,
                "Unable to create device list. CreateDeviceList returned NULL.");
    /* Disposing is allowed after a start that failed, and a second time after that. */
    CHECK_OK(orvo_manager_dispose(manager));
    CHECK_OK(orvo_manager_dispose(manager));

    /* A second started manager cannot have hot-plug notification as well. */
    orvo_manager* other = NULL;
    CHECK_OK(orvo_manager_create(NULL, &other));
    CHECK_OK(orvo_manager_start(manager));
    /* Hot-plug notification goes to one started manager at a time. `manager` has it here and keeps
       it until it is destroyed below, so `other` cannot start. */
    CHECK_FAILS(orvo_manager_start(other), ORVO_ERROR_NOTIFICATION_REGISTRATION,
                "CPnPNotificator.EnableDeviceNotifcation failed.");
    orvo_manager_destroy(other);
    orvo_manager_destroy(manager);
    recorder_destroy(&r);
}

/* Closes the device from inside its own line callback (on its reading thread). */
static void close_on_line(void* user_data, const orvo_event* event) {
    recorder* r = user_data;
    /* The close comes before the recording, so the disconnection raised inside it is recorded
       ahead of the line. A recorded line also tells the waiting test that the close has returned. */
    orvo_error result = orvo_device_close(event->device);
    recorder_callback(r, event);
    (void)result;
}

static void test_close_from_callback(void) {
    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, close_on_line, &r));
    queue(device, "BYE\r");
    CHECK(recorder_wait(&r, ORVO_EVENT_LINE_RECEIVED, 1));
    /* The disconnection ran inside the close, on the reading thread, before the line was recorded. */
    const recorded_event* gone = recorder_nth(&r, ORVO_EVENT_DEVICE_DISCONNECTED, 0);
    const recorded_event* line = recorder_nth(&r, ORVO_EVENT_LINE_RECEIVED, 0);
    /* The comparison of the two pointers needs a recorder that keeps its events in one array, in
       the order they were recorded. A smaller address then means an earlier event. */
    CHECK(gone && line && gone < line && pthread_equal(gone->thread, line->thread));
    CHECK(orvo_manager_connected_count(manager) == 0);
    CHECK(line && orvo_device_is_closed(line->device));
    CHECK_OK(orvo_device_close(line->device)); /* a second close does nothing */
    /* The second close raised nothing, so there is still one disconnection. */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_DISCONNECTED) == 1);
    CHECK_OK(orvo_device_send(line->device, "X", 1)); /* on a closed device: a diagnostic, no error */
    orvo_manager_destroy(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
}

static void test_device_outlives_manager(void) {
    orvo_sim_device* sim = plug("KEEP");
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* A reference of the test's own, taken while the recorder still has the event that supplies
       the pointer. It keeps the handle valid past the close below, when the connection no longer
       holds one, and is given back at the end. */
    orvo_device* kept = orvo_device_ref(recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0)->device);
    orvo_manager_destroy(manager);
    recorder_destroy(&r); /* drops the recorder's references; ours stays */
    CHECK(!orvo_device_is_closed(kept)); /* destroying the manager closes no device */
    CHECK_TEXT(orvo_device_serial_number(kept), "KEEP");
    CHECK_OK(orvo_device_send(kept, "Z", 1));
    CHECK(orvo_sim_wait_for_writes(sim, 1, 10000));
    CHECK_OK(orvo_device_close(kept));
    CHECK(orvo_device_is_closed(kept));
    orvo_device_unref(kept);
    orvo_sim_device_free(sim);
}

/* ---------------------------------------------------------------------------------- */
/* Dispatch: a queue of work that the test's main thread pumps. */

typedef struct pump {
    /* Guards the fields below, which the host's thread and the library's threads share. `owner` is
       set before any other thread can ask for it. */
    pthread_mutex_t mutex;
    /* Broadcast whenever `pending` or `done` changes, and by destroy_and_tell for its own flag.
       Waiters with different conditions share it, so each one tests its condition again in a loop. */
    pthread_cond_t changed;
    pthread_t owner;
    /* The item being handed over. The pump has one slot, so these two belong to whichever caller
       set `pending`. */
    orvo_work_fn work;
    void* work_data;
    /* `pending` is 1 from the hand-over until the caller has seen the result, and `done` is 1 once
       the work has run, so an item still to be run is pending and not done. `refuse` makes
       pump_invoke fail, and `no_owner` makes each thread count as a foreign one. */
    int pending, done, refuse, no_owner;
    int invoke_required_calls;
} pump;

/* Answers whether a callback has to be handed over: no on the owner's thread, yes on others, and
   yes everywhere once `no_owner` is set. The calls are counted so that a test can show the library
   did not even ask. */
static int pump_invoke_required(void* user_data) {
    pump* p = user_data;
    pthread_mutex_lock(&p->mutex);
    ++p->invoke_required_calls;
    const int required = p->no_owner || !pthread_equal(pthread_self(), p->owner);
    pthread_mutex_unlock(&p->mutex);
    return required;
}

/* Hands one item to the owner and blocks until it has run. The caller waits for the free slot,
   fills it, waits for `done` and frees the slot for the next caller. The waits let go of the
   mutex, which the owner needs to take the item. A result of 0 means that the work has run, any
   other that it has not. */
static int pump_invoke(void* user_data, orvo_work_fn work, void* work_data) {
    pump* p = user_data;
    pthread_mutex_lock(&p->mutex);
    /* Decided before the slot is touched, so a refused item leaves nothing pending for the owner
       to find. */
    if (p->refuse) {
        pthread_mutex_unlock(&p->mutex);
        return 1;
    }
    while (p->pending) pthread_cond_wait(&p->changed, &p->mutex);
    p->work = work;
    p->work_data = work_data;
    p->pending = 1;
    /* `done` is still 1 from the item before. It has to go back to 0 together with the new
       `pending`, or this caller would return before its own work had run. */
    p->done = 0;
    pthread_cond_broadcast(&p->changed);
    while (!p->done) pthread_cond_wait(&p->changed, &p->mutex);
    /* The slot is freed by the caller and not by the owner. Otherwise a second caller could set
       `done` back to 0 before this one had woken up to see it, and this one would wait on. */
    p->pending = 0;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->mutex);
    return 0;
}

/* Runs one handed-over work item on the calling (owner) thread; waits up to 10 s. */
static int pump_run_one(pump* p) {
    struct timespec deadline;
    /* pthread_cond_timedwait takes a point in time on this clock and not a duration. The limit is
       worked out once, so wake-ups meant for somebody else do not extend the 10 s. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&p->mutex);
    int timed_out = 0;
    /* An item that is pending and done has been run and waits for its caller to wake up. Testing
       `done` as well keeps it from being run twice. */
    while (!(p->pending && !p->done) && !timed_out)
        timed_out = pthread_cond_timedwait(&p->changed, &p->mutex, &deadline) != 0;
    if (timed_out) {
        pthread_mutex_unlock(&p->mutex);
        return 0;
    }
    /* Copied under the lock and run after it is released. Work that came back to this pump would
       otherwise lock the mutex a second time on the same thread and hang. */
    orvo_work_fn work = p->work;
    void* data = p->work_data;
    pthread_mutex_unlock(&p->mutex);
    work(data);
    pthread_mutex_lock(&p->mutex);
    p->done = 1;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->mutex);
    return 1;
}

static void test_dispatch(void) {
    pump p;
    memset(&p, 0, sizeof p);
    pthread_mutex_init(&p.mutex, NULL);
    pthread_cond_init(&p.changed, NULL);
    /* The test's own thread plays the host's thread. What is raised on it runs directly, and what
       the reading thread raises waits until this thread calls pump_run_one. */
    p.owner = pthread_self();
    orvo_dispatch dispatch = {pump_invoke_required, pump_invoke, &p};

    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(&dispatch, &manager));
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_DEVICE_CONNECTED, recorder_callback, &r));
    CHECK_OK(orvo_manager_start(manager)); /* on the owner: runs directly */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_CONNECTED) == 1);
    /* Without a callback nothing is raised: not even invoke_required is asked. The
       second chunk is read only once the first one's events are over. */
    queue(device, "unseen\r");
    CHECK(orvo_sim_wait_until_input_drained(device, 10000));
    queue(device, "x");
    CHECK(orvo_sim_wait_until_input_drained(device, 10000));
    pthread_mutex_lock(&p.mutex);
    CHECK(p.invoke_required_calls == 1); /* only for the connection: the line had no callback */
    pthread_mutex_unlock(&p.mutex);

    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, recorder_callback, &r));
    /* Queued once the line callback is set. The x queued before had no carriage return, so it was
       kept without becoming a line. */
    queue(device, "\r"); /* ends the pending "x" */
    CHECK(pump_run_one(&p));
    /* No wait is needed: the callback ran inside pump_run_one on this thread, so the line is
       recorded when that returns. */
    const recorded_event* line = recorder_nth(&r, ORVO_EVENT_LINE_RECEIVED, 0);
    CHECK(line && pthread_equal(line->thread, pthread_self()) && line->length == 1 && line->data[0] == 'x');

    /* A target that refuses: the close's disconnection fails with ORVO_ERROR_DISPATCH,
       and the device is closed all the same. */
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_DEVICE_DISCONNECTED, recorder_callback, &r));
    pthread_mutex_lock(&p.mutex);
    p.refuse = 1;
    /* Needed next to `refuse`: the close below runs on the owner's thread, which would raise the
       event directly and not ask for a hand-over. */
    p.no_owner = 1; /* no thread is the owner any more */
    pthread_mutex_unlock(&p.mutex);
    orvo_device* connected = recorder_nth(&r, ORVO_EVENT_DEVICE_CONNECTED, 0)->device;
    CHECK_FAILS(orvo_device_close(connected), ORVO_ERROR_DISPATCH, "The dispatch target did not run the callback.");
    CHECK(orvo_device_is_closed(connected));
    /* A refused callback is dropped. It is not run on the closing thread instead, so the recorder
       has no disconnection. */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_DISCONNECTED) == 0);
    orvo_manager_destroy(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(device);
    pthread_cond_destroy(&p.changed);
    pthread_mutex_destroy(&p.mutex);
}

/* A target that runs the work where it is asked (always "required"), and counts the
   calls that come after its manager was destroyed. */
typedef struct counting_target {
    /* These are atomic because the library's threads and the test's thread use them without a
       lock. */
    atomic_int calls;
    /* Set by the test after orvo_manager_destroy has returned. From then on each call of either
       function also counts in `calls_after_destroy`, which must stay 0. */
    atomic_int destroyed;
    atomic_int calls_after_destroy;
} counting_target;

/* Asks for a hand-over every time, so that a raise goes on to counting_invoke and a late one can
   be noticed in both functions. */
static int counting_invoke_required(void* user_data) {
    counting_target* t = user_data;
    atomic_fetch_add(&t->calls, 1);
    if (atomic_load(&t->destroyed)) atomic_fetch_add(&t->calls_after_destroy, 1);
    return 1;
}

/* Runs the work at once on the calling thread. That is a complete hand-over, because the work has
   run when 0 is returned, and no thread has to wait for another. */
static int counting_invoke(void* user_data, orvo_work_fn work, void* work_data) {
    counting_target* t = user_data;
    if (atomic_load(&t->destroyed)) atomic_fetch_add(&t->calls_after_destroy, 1);
    work(work_data);
    return 0;
}

/* Once orvo_manager_destroy has returned, the host's dispatch functions are never
   called for that manager, though its devices stay open and go on sending. */
static void test_no_dispatch_after_destroy(void) {
    counting_target t;
    atomic_init(&t.calls, 0);
    atomic_init(&t.destroyed, 0);
    atomic_init(&t.calls_after_destroy, 0);
    orvo_dispatch dispatch = {counting_invoke_required, counting_invoke, &t};
    orvo_sim_device* device = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(&dispatch, &manager));
    recorder_subscribe_all(&r, manager);
    CHECK_OK(orvo_manager_start(manager));
    queue(device, "BEFORE\r");
    CHECK(recorder_wait(&r, ORVO_EVENT_LINE_RECEIVED, 1));
    /* Shows that events do pass through this target, without which the zero at the end would prove
       nothing. */
    CHECK(atomic_load(&t.calls) > 0);
    orvo_manager_destroy(manager);
    /* Set after the destruction has returned and not before it, because calls made while it is
       still under way are allowed. */
    atomic_store(&t.destroyed, 1);
    /* The connection is still open and its thread still reads, so twenty lines give it many
       occasions to call the old target. */
    for (int i = 0; i < 20; ++i) queue(device, "AFTER\r");
    CHECK(orvo_sim_wait_until_input_drained(device, 10000));
    orvo_sim_device* later = plug(NULL); /* nobody follows hot-plug any more */
    CHECK_OK(orvo_sim_unplug(later));
    orvo_sim_device_free(later);
    CHECK_OK(orvo_sim_unplug(device)); /* its connection closes on its reading thread */
    orvo_sim_device_free(device);
    CHECK(atomic_load(&t.calls_after_destroy) == 0);
    /* One line, the one from before the destruction: the callbacks are gone together with the
       dispatch. */
    CHECK(recorder_count(&r, ORVO_EVENT_LINE_RECEIVED) == 1);
    recorder_destroy(&r);
}

/* Destroys the manager args[0] on a thread of its own; sets *args[1] when done. */
static void* destroy_and_tell(void* data) {
    void** args = data;
    orvo_manager_destroy(args[0]);
    /* args[2] is the pump. Its mutex guards the flag, and its condition wakes the test, which
       waits for that flag with a time limit. */
    pump* p = args[2];
    pthread_mutex_lock(&p->mutex);
    *(int*)args[1] = 1;
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->mutex);
    return NULL;
}

/* A raise waiting for the host's thread is no callback in flight: destruction returns
   without the host's thread running it, and the work then runs no callback. For a
   reading thread's line and for the hot-plug thread's connection. */
static void test_destroy_with_dispatch_pending(void) {
    static const orvo_event_kind kinds[] = {ORVO_EVENT_LINE_RECEIVED, ORVO_EVENT_DEVICE_CONNECTED};
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
        pump p;
        memset(&p, 0, sizeof p);
        pthread_mutex_init(&p.mutex, NULL);
        pthread_cond_init(&p.changed, NULL);
        p.owner = pthread_self();
        orvo_dispatch dispatch = {pump_invoke_required, pump_invoke, &p};
        orvo_sim_device* first = plug(NULL);
        orvo_sim_device* second = NULL;
        recorder r;
        recorder_init(&r);
        orvo_manager* manager = NULL;
        CHECK_OK(orvo_manager_create(&dispatch, &manager));
        CHECK_OK(orvo_manager_start(manager)); /* the first device connects unannounced */
        /* Set after the start, so the connections made by the start find no callback. The first
           item to reach the pump is the one provoked next. */
        CHECK_OK(orvo_manager_set_callback(manager, kinds[k], recorder_callback, &r));
        if (kinds[k] == ORVO_EVENT_LINE_RECEIVED)
            queue(first, "WAITING\r");
        else
            second = plug(NULL);
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        pthread_mutex_lock(&p.mutex);
        /* The body is empty because the waiting is done in the condition. The loop ends when an
           item is pending or the time is up, and the check below tells the two apart. The item is
           left unrun on purpose. */
        while (!p.pending && pthread_cond_timedwait(&p.changed, &p.mutex, &deadline) == 0) {
        }
        CHECK(p.pending); /* a library thread waits in invoke */
        pthread_mutex_unlock(&p.mutex);

        int destroyed = 0;
        void* args[3] = {manager, &destroyed, &p};
        pthread_t destroyer;
        /* Destroyed on a thread of its own, so that a destruction that waited for the host's
           thread would show up as a time-out below. On this thread it would hang the test. */
        pthread_create(&destroyer, NULL, destroy_and_tell, args);
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        pthread_mutex_lock(&p.mutex);
        while (!destroyed && pthread_cond_timedwait(&p.changed, &p.mutex, &deadline) == 0) {
        }
        CHECK(destroyed); /* without the host's thread having run the work */
        pthread_mutex_unlock(&p.mutex);
        CHECK(pump_run_one(&p)); /* the work runs now, and calls nothing */
        pthread_join(destroyer, NULL);
        /* The pump lives in this round of the loop, so the library's thread has to be out of its
           wait before the pump is destroyed. `pending` going back to 0 is the sign that it has
           seen its result. */
        pthread_mutex_lock(&p.mutex);
        while (p.pending) pthread_cond_wait(&p.changed, &p.mutex); /* invoke has returned */
        pthread_mutex_unlock(&p.mutex);
        CHECK(recorder_count(&r, kinds[k]) == 0);
        if (failures) fprintf(stderr, "  in the case of event kind %d\n", (int)kinds[k]);
        recorder_destroy(&r);
        /* Unplugged, the devices close on their own. */
        CHECK_OK(orvo_sim_unplug(first));
        orvo_sim_device_free(first);
        /* Set in the hot-plug case alone; in the line case there is no second device. */
        if (second) {
            CHECK_OK(orvo_sim_unplug(second));
            orvo_sim_device_free(second);
        }
        pthread_cond_destroy(&p.changed);
        pthread_mutex_destroy(&p.mutex);
    }
}

/* ---------------------------------------------------------------------------------- */
/* Destruction waits for a callback running on another thread. */

typedef struct blocking {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* Flags for holding a callback open while another thread makes a call. `entered` is set by the
       callback, `destroying` before the other thread's call and `destroyed` after it has returned.
       `returned_early` is what the callback saw of `destroyed` when it left.
       wait_for_work_after_dispose uses the same fields with meanings of its own. */
    int entered, destroying, destroyed, returned_early;
} blocking;

/* Stays inside a callback to show that another thread's call waits for it. It reports that it has
   been entered, waits until the other thread is about to make the call and then gives that call
   200 ms to return. If `destroyed` is set within that time the call did not wait, and
   `returned_early` keeps that. */
static void block_in_callback(void* user_data, const orvo_event* event) {
    (void)event;
    blocking* b = user_data;
    pthread_mutex_lock(&b->mutex);
    b->entered = 1;
    pthread_cond_broadcast(&b->changed);
    while (!b->destroying) pthread_cond_wait(&b->changed, &b->mutex);
    /* Give a destruction that does not wait time to return; it must not. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 200 * 1000 * 1000;
    /* The nanoseconds must stay below one second, or the timed wait refuses the deadline.
       900000000 + 200000000 = 1100000000, for example, becomes one second more and 100000000. */
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!b->destroyed && pthread_cond_timedwait(&b->changed, &b->mutex, &deadline) == 0) {
    }
    /* Copied while the mutex is still held. After the unlock the other thread's call may return
       and set `destroyed` as it should. */
    b->returned_early = b->destroyed;
    pthread_mutex_unlock(&b->mutex);
}

static void* destroy_manager(void* data) {
    void** args = data;
    blocking* b = args[1];
    pthread_mutex_lock(&b->mutex);
    /* Announced before the call. The callback waits for this flag and the destruction waits for
       the callback, so with the flag set afterwards both would wait without end. */
    b->destroying = 1;
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mutex);
    /* Called without the mutex, which the blocked callback needs to look at its flags and leave. */
    orvo_manager_destroy(args[0]);
    pthread_mutex_lock(&b->mutex);
    b->destroyed = 1;
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mutex);
    return NULL;
}

static void test_destroy_waits_for_callbacks(void) {
    blocking b;
    memset(&b, 0, sizeof b);
    pthread_mutex_init(&b.mutex, NULL);
    pthread_cond_init(&b.changed, NULL);
    orvo_sim_device* sim = plug(NULL);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, block_in_callback, &b));
    CHECK_OK(orvo_manager_start(manager));
    orvo_device** devices = NULL;
    size_t count = 0;
    /* The list's references keep the handles usable after the manager is gone, so the devices can
       still be closed at the end of the test. */
    CHECK_OK(orvo_manager_connected_devices(manager, &devices, &count));
    queue(sim, "HOLD\r");
    /* The destruction may begin once the callback is running. Started earlier, it would find no
       callback to wait for, and the test would show nothing. */
    pthread_mutex_lock(&b.mutex);
    while (!b.entered) pthread_cond_wait(&b.changed, &b.mutex);
    pthread_mutex_unlock(&b.mutex);
    void* args[2] = {manager, &b};
    pthread_t destroyer;
    pthread_create(&destroyer, NULL, destroy_manager, args);
    pthread_join(destroyer, NULL);
    CHECK(b.destroyed && !b.returned_early);
    /* No callback of the destroyed manager runs any more; the device still reads. */
    queue(sim, "AFTER\r");
    /* The device goes on reading although its manager is gone, so the chunk has to leave the
       input. */
    CHECK(orvo_sim_wait_until_input_drained(sim, 10000));
    for (size_t i = 0; i < count; ++i) CHECK_OK(orvo_device_close(devices[i]));
    orvo_device_list_free(devices);
    orvo_sim_device_free(sim);
    pthread_cond_destroy(&b.changed);
    pthread_mutex_destroy(&b.mutex);
}

/* The number of this process's threads named `name` (Linux: /proc/self/task/N/comm). */
static int threads_named(const char* name) {
    int found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    struct dirent* entry;
    while ((entry = readdir(tasks)) != NULL) {
        /* Skips the entries for the directory itself and its parent; threads are listed by number. */
        if (entry->d_name[0] == '.') continue;
        char path[300], comm[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* file = fopen(path, "r");
        /* A thread can end between the listing and this open. Its file is then gone, and the
           thread is not counted. */
        if (!file) continue;
        /* The kernel ends the name with a newline, which has to go before the comparison. Without
           one, strcspn gives the length and the ending zero is written over itself. */
        if (fgets(comm, sizeof comm, file)) comm[strcspn(comm, "\n")] = 0;
        fclose(file);
        if (strcmp(comm, name) == 0) ++found;
    }
    closedir(tasks);
    return found;
}

/* Waits up to 10 s until no reading thread is left. */
static int reading_threads_ended(void) {
    /* 1000 rounds with a pause of 10 ms make the 10 s. Threads are looked up by name in the whole
       process, so a connection of another manager would keep this waiting too. */
    for (int i = 0; i < 1000; ++i) {
        if (threads_named("Read") == 0) return 1;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return 0;
}

/* A chunk whose raise is under way when another thread closes the device: its device
 * callback does not begin after the disconnection's. */
static void test_device_callbacks_end_with_the_disconnection(void) {
    orvo_sim_device* sim = plug(NULL);
    blocking b;
    memset(&b, 0, sizeof b);
    pthread_mutex_init(&b.mutex, NULL);
    pthread_cond_init(&b.changed, NULL);
    recorder d;
    recorder_init(&d);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    /* For one chunk the manager's callback runs first and the device's own after it. Blocking in
       the first holds the raise between the two, which is where the close has to meet it. */
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_RAW_RECEIVED, block_in_callback, &b));
    CHECK_OK(orvo_manager_start(manager));
    orvo_device** devices = NULL;
    size_t count = 0;
    CHECK_OK(orvo_manager_connected_devices(manager, &devices, &count));
    CHECK(count == 1);
    if (count == 1) {
        recorder_subscribe_device(&d, devices[0]);
        queue(sim, "LATE");
        pthread_mutex_lock(&b.mutex);
        while (!b.entered) pthread_cond_wait(&b.changed, &b.mutex);
        pthread_mutex_unlock(&b.mutex);
        CHECK_OK(orvo_device_close(devices[0])); /* while the manager's callback holds the chunk */
        /* The close returned with its disconnection recorded while the chunk was still held, so it
           did not wait for the chunk's callback. */
        CHECK(recorder_count(&d, ORVO_EVENT_DEVICE_DISCONNECTED) == 1);
        pthread_mutex_lock(&b.mutex);
        /* Both flags are set at once: the first ends the callback's wait for the other thread, the
           second its wait of 200 ms. What it then stores in `returned_early` is not looked at in
           this test. */
        b.destroying = b.destroyed = 1;
        pthread_cond_broadcast(&b.changed);
        pthread_mutex_unlock(&b.mutex);
    }
    orvo_device_list_free(devices);
    /* The count below means something once the reading thread is gone. Before that, a late
       callback could still be on its way. */
    CHECK(reading_threads_ended()); /* the chunk's raise is over */
    CHECK(recorder_count(&d, ORVO_EVENT_RAW_RECEIVED) == 0);
    orvo_manager_destroy(manager);
    recorder_destroy(&d);
    orvo_sim_device_free(sim);
    pthread_cond_destroy(&b.changed);
    pthread_mutex_destroy(&b.mutex);
}

/* One call ends everything: hot-plug, every device, their reading threads; the manager
 * starts again afterwards. */
static void test_shutdown(void) {
    orvo_sim_device* a = plug(NULL);
    orvo_sim_device* b = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    CHECK(orvo_manager_connected_count(manager) == 2);
    CHECK_FAILS(orvo_manager_shutdown(NULL), ORVO_ERROR_INVALID_ARGUMENT, "orvo_manager_shutdown: manager is null.");
    CHECK_OK(orvo_manager_shutdown(manager));
    /* Both disconnections are raised on this thread within the call, so they can be counted
       without waiting. */
    CHECK(recorder_count(&r, ORVO_EVENT_DEVICE_DISCONNECTED) == 2);
    for (size_t i = 0; i < 2; ++i) {
        const recorded_event* gone = recorder_nth(&r, ORVO_EVENT_DEVICE_DISCONNECTED, i);
        CHECK(gone && pthread_equal(gone->thread, pthread_self()) && orvo_device_is_closed(gone->device));
    }
    CHECK(orvo_manager_connected_count(manager) == 0);
    CHECK_OK(orvo_manager_shutdown(manager)); /* again: nothing */
    /* The simulated devices are still plugged in, so the new start finds and connects both again. */
    CHECK_OK(orvo_manager_start(manager));
    CHECK(orvo_manager_connected_count(manager) == 2);
    CHECK_OK(orvo_manager_shutdown(manager));
    orvo_manager_destroy(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(a);
    orvo_sim_device_free(b);
}

/* A hot-plug callback that waits for what the host's thread does after disposing. */
static void wait_for_work_after_dispose(void* user_data, const orvo_event* event) {
    (void)event;
    blocking* b = user_data;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&b->mutex);
    b->entered = 1;
    pthread_cond_broadcast(&b->changed);
    /* Ends when the test has done its work or after 10 s. With the limit, a dispose that did wait
       for this callback makes the test fail and does not hang it. */
    while (!b->destroyed && pthread_cond_timedwait(&b->changed, &b->mutex, &deadline) == 0) {
    }
    b->returned_early = b->destroyed; /* here: the work was done */
    b->destroying = 1;                /* here: the callback has left */
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mutex);
}

static void test_dispose_does_not_wait_for_hot_plug_callbacks(void) {
    blocking b;
    memset(&b, 0, sizeof b);
    pthread_mutex_init(&b.mutex, NULL);
    pthread_cond_init(&b.changed, NULL);
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_PNP_DEVICE_ATTACHED, wait_for_work_after_dispose, &b));
    CHECK_OK(orvo_manager_start(manager));
    orvo_sim_device* sim = plug(NULL);
    /* The dispose has to meet a callback that is running, so the test waits until this one has
       been entered. */
    pthread_mutex_lock(&b.mutex);
    while (!b.entered) pthread_cond_wait(&b.changed, &b.mutex);
    pthread_mutex_unlock(&b.mutex);
    /* Returns while the callback is still held. If it waited, the callback would run out of its 10
       s before `destroyed` was set below, and `returned_early` would stay 0. */
    CHECK_OK(orvo_manager_dispose(manager));
    pthread_mutex_lock(&b.mutex);
    b.destroyed = 1; /* the work the callback waits for */
    /* After waking the callback the test waits for its last flag. `b` is on this function's stack
       and is destroyed below, so the callback must have finished with it. */
    pthread_cond_broadcast(&b.changed);
    while (!b.destroying) pthread_cond_wait(&b.changed, &b.mutex);
    CHECK(b.returned_early); /* the callback saw the work: the dispose did not wait for it */
    pthread_mutex_unlock(&b.mutex);
    finish(manager);
    orvo_sim_device_free(sim);
    pthread_cond_destroy(&b.changed);
    pthread_mutex_destroy(&b.mutex);
}

/* Does for a device's callback what destroy_manager does for a manager: args holds the device and
   the blocking. The flag is announced first and the mutex released before the call, because the
   running callback needs both to leave and the removal waits for it. */
static void* remove_line_callback(void* data) {
    void** args = data;
    blocking* b = args[1];
    pthread_mutex_lock(&b->mutex);
    b->destroying = 1;
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mutex);
    CHECK_OK(orvo_device_set_callback(args[0], ORVO_EVENT_LINE_RECEIVED, NULL, NULL));
    pthread_mutex_lock(&b->mutex);
    b->destroyed = 1;
    pthread_cond_broadcast(&b->changed);
    pthread_mutex_unlock(&b->mutex);
    return NULL;
}

/* A device's own events: the same event, on the same thread, after the manager's. */
static void test_device_callbacks(void) {
    orvo_sim_device* sim = plug(NULL);
    recorder m, d;
    recorder_init(&m);
    recorder_init(&d);
    orvo_manager* manager = started_manager(&m);
    const recorded_event* connected = recorder_nth(&m, ORVO_EVENT_DEVICE_CONNECTED, 0);
    CHECK(connected != NULL);
    if (!connected) return;
    orvo_device* device = connected->device;
    CHECK_FAILS(orvo_device_set_callback(NULL, ORVO_EVENT_LINE_RECEIVED, recorder_callback, &d),
                ORVO_ERROR_INVALID_ARGUMENT, "orvo_device_set_callback: device is null.");
    /* A device's own events are raw data, lines, heartbeats and its disconnection, which are the
       ones recorded below. Connections and hot-plug notices stay with the manager. */
    CHECK_FAILS(orvo_device_set_callback(device, ORVO_EVENT_DEVICE_CONNECTED, recorder_callback, &d),
                ORVO_ERROR_INVALID_ARGUMENT, "orvo_device_set_callback: not an event of a device.");
    CHECK_FAILS(orvo_device_set_callback(device, ORVO_EVENT_PNP_DEVICE_ATTACHED, recorder_callback, &d),
                ORVO_ERROR_INVALID_ARGUMENT, "orvo_device_set_callback: not an event of a device.");
    recorder_subscribe_device(&d, device);
    queue(sim, "HEL");
    queue(sim, "LO\r");
    queue(sim, "ORVO: 471094000\r");
    /* Waiting on `d` is enough for both recorders. The heartbeat comes from the last chunk, and
       the device's callback runs after the manager's, so what came before is recorded in both. */
    CHECK(recorder_wait(&d, ORVO_EVENT_HEARTBEAT_RECEIVED, 1));
    /* HEL, LO\r and the heartbeat text are the three chunks, and HELLO is the one line. */
    CHECK(recorder_count(&d, ORVO_EVENT_RAW_RECEIVED) == 3 && recorder_count(&d, ORVO_EVENT_LINE_RECEIVED) == 1);
    static const orvo_event_kind kinds[] = {ORVO_EVENT_RAW_RECEIVED, ORVO_EVENT_LINE_RECEIVED,
                                            ORVO_EVENT_HEARTBEAT_RECEIVED};
    for (size_t k = 0; k < 3; ++k) {
        for (size_t n = 0; n < recorder_count(&d, kinds[k]); ++n) {
            const recorded_event* mine = recorder_nth(&d, kinds[k], n);
            /* The n-th event of a kind is the same event in both recorders, because both were
               subscribed before the first chunk was queued. */
            const recorded_event* relayed = recorder_nth(&m, kinds[k], n);
            CHECK(mine && relayed);
            if (!mine || !relayed) continue;
            CHECK(mine->device == device && mine->length == relayed->length &&
                  memcmp(mine->data, relayed->data, mine->length) == 0);
            CHECK(mine->read_time_ns == relayed->read_time_ns && mine->device_ticks == relayed->device_ticks);
            CHECK(pthread_equal(mine->thread, relayed->thread)); /* the reading thread, no dispatch */
            /* This needs sequence numbers that run on across both recorders. Positions within one
               recorder could not be compared with those in the other. */
            CHECK(relayed->sequence < mine->sequence);           /* the manager's first */
        }
    }
    const recorded_event* heartbeat = recorder_nth(&d, ORVO_EVENT_HEARTBEAT_RECEIVED, 0);
    CHECK(heartbeat && heartbeat->device_ticks == 471094000 && memcmp(heartbeat->data, "13:05:09.4", 10) == 0);

    /* Removing a callback waits for its call running on the reading thread. */
    blocking b;
    memset(&b, 0, sizeof b);
    pthread_mutex_init(&b.mutex, NULL);
    pthread_cond_init(&b.changed, NULL);
    /* Replaces the line callback of `d`. HOLD goes to the manager's recorder and to the blocking
       callback, so `d` stays at one line and the sum at the end counts one. */
    CHECK_OK(orvo_device_set_callback(device, ORVO_EVENT_LINE_RECEIVED, block_in_callback, &b));
    queue(sim, "HOLD\r");
    pthread_mutex_lock(&b.mutex);
    while (!b.entered) pthread_cond_wait(&b.changed, &b.mutex);
    pthread_mutex_unlock(&b.mutex);
    void* args[2] = {device, &b};
    pthread_t remover;
    pthread_create(&remover, NULL, remove_line_callback, args);
    pthread_join(remover, NULL);
    /* `returned_early` at 0 means that the removal had not returned when the callback left, 200 ms
       after it had been announced. */
    CHECK(b.destroyed && !b.returned_early);
    /* The manager's callback was not removed, so it has both lines, HELLO and HOLD. */
    CHECK(recorder_wait(&m, ORVO_EVENT_LINE_RECEIVED, 2));

    /* The disconnection: the manager's first, then the device's, on the reading thread;
     * nothing of the device after it. */
    CHECK_OK(orvo_sim_unplug(sim));
    CHECK(recorder_wait(&d, ORVO_EVENT_DEVICE_DISCONNECTED, 1));
    const recorded_event* gone = recorder_nth(&d, ORVO_EVENT_DEVICE_DISCONNECTED, 0);
    const recorded_event* relayed = recorder_nth(&m, ORVO_EVENT_DEVICE_DISCONNECTED, 0);
    CHECK(gone && relayed && gone->device == device && gone->connected == 0 && relayed->sequence < gone->sequence);
    /* Raised by the reading thread, which notices the unplugging, and not by this thread, which
       did the unplugging. */
    CHECK(gone && !pthread_equal(gone->thread, pthread_self()));
    /* Kind 0 asks for the events of all kinds together: 4 + 1 + 1 + 1 = 7. */
    CHECK(recorder_count(&d, 0) == 7); /* 4 chunks, 1 line, 1 heartbeat, the disconnection */
    orvo_manager_destroy(manager);
    recorder_destroy(&d);
    recorder_destroy(&m);
    orvo_sim_device_free(sim);
    pthread_cond_destroy(&b.changed);
    pthread_mutex_destroy(&b.mutex);
}

/* ---------------------------------------------------------------------------------- */
/* Diagnostics */

typedef struct diagnostics {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* `count` goes up with each diagnostic, while the other fields hold the latest one and are
       overwritten by the next. `status` is to be read together with `has_status`. */
    int count, kind, device_id, has_status;
    uint32_t status;
    char message[256], exception[96];
} diagnostics;

/* The handler given to orvo_set_diagnostic_handler, with a diagnostics as its user data. It copies
   under the mutex, because a report can come from a reading thread while the test is looking, and
   wakes a waiting test. */
static void record_diagnostic(void* user_data, const orvo_diagnostic* d) {
    diagnostics* out = user_data;
    pthread_mutex_lock(&out->mutex);
    ++out->count;
    out->kind = d->kind;
    out->device_id = d->device_id;
    out->has_status = d->has_status;
    out->status = d->status;
    /* The precision keeps the read within the given length, so the text needs no ending zero. The
       buffer size cuts a longer text, and the copy does end in a zero. */
    snprintf(out->message, sizeof out->message, "%.*s", (int)d->message_length, d->message);
    snprintf(out->exception, sizeof out->exception, "%.*s", (int)d->exception_length, d->exception);
    pthread_cond_broadcast(&out->changed);
    pthread_mutex_unlock(&out->mutex);
}

static void diagnostics_init(diagnostics* d) {
    /* The zeroing has to come first. After the two init calls it would overwrite the mutex and the
       condition. */
    memset(d, 0, sizeof *d);
    pthread_mutex_init(&d->mutex, NULL);
    pthread_cond_init(&d->changed, NULL);
}

static void diagnostics_destroy(diagnostics* d) {
    pthread_cond_destroy(&d->changed);
    pthread_mutex_destroy(&d->mutex);
}

/* Waits up to 10 s for a diagnostic of `kind`; returns with the mutex held. */
static void diagnostics_wait_locked(diagnostics* d, int kind) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&d->mutex);
    /* The result does not tell whether the time ran out, so the caller checks `kind` itself and
       then unlocks the mutex. */
    while (d->kind != kind && pthread_cond_timedwait(&d->changed, &d->mutex, &deadline) == 0) {
    }
}

static void test_diagnostics(void) {
    diagnostics seen;
    diagnostics_init(&seen);
    /* The handler is set for the library and not for one manager, and it writes into `seen`. It
       has to be set back to the default before `seen` is destroyed. */
    CHECK_OK(orvo_set_diagnostic_handler(record_diagnostic, &seen));

    /* The handler runs on this thread within the call, so `seen` can be checked right after it. 16
       is the length of the text, without its ending zero. */
    orvo_report_callback_failure(3, "ValueError: boom", 16);
    CHECK(seen.count == 1 && seen.kind == ORVO_DIAGNOSTIC_HANDLER_EXCEPTION && seen.device_id == 3);
    CHECK_TEXT(seen.message, "A callback failed; the failure was dropped.");
    CHECK_TEXT(seen.exception, "ValueError: boom");

    orvo_sim_device* sim = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* The next write fails, once. The send itself still returns OK, and the lost command shows up
       as the second diagnostic, with the device's id and the status planted here. */
    CHECK_OK(orvo_sim_fail_next(sim, ORVO_SIM_WRITE, ORVO_USB_STATUS_IO_ERROR, 1));
    CHECK_OK(orvo_manager_send(manager, "LOST", 4)); /* on this thread, within the call */
    CHECK(seen.count == 2 && seen.kind == ORVO_DIAGNOSTIC_WRITE_FAILED);
    CHECK(seen.device_id == 1 && seen.has_status && seen.status == ORVO_USB_STATUS_IO_ERROR);
    CHECK_TEXT(seen.message, "Writer->WriteSync failed.");
    CHECK_TEXT(seen.exception, "");
    CHECK_OK(orvo_sim_fail_next(sim, ORVO_SIM_WRITE, ORVO_USB_STATUS_IO_ERROR, 0)); /* cleared */
    CHECK_OK(orvo_manager_send(manager, "KEPT", 4));
    /* Still 2, so KEPT was written without a report: the fault count of 0 took nothing away from
       it. */
    CHECK(seen.count == 2);

    CHECK_TEXT(orvo_diagnostic_kind_name(ORVO_DIAGNOSTIC_WRITE_FAILED), "WriteFailed");
    CHECK_TEXT(orvo_diagnostic_kind_name(ORVO_DIAGNOSTIC_HANDLER_EXCEPTION), "HandlerException");
    CHECK_TEXT(orvo_diagnostic_kind_name(ORVO_DIAGNOSTIC_CLOCK_STEP), "ClockStep");
    CHECK_TEXT(orvo_diagnostic_kind_name(1000), "Unknown");

    /* Back to the default: the handler is not called any more. */
    CHECK_OK(orvo_set_diagnostic_handler(NULL, NULL));
    /* A failure can be reported without any text, as null with length 0. It goes to the default
       handler now, so `seen` stays as it was. */
    orvo_report_callback_failure(0, NULL, 0);
    CHECK(seen.count == 2);
    finish(manager);
    recorder_destroy(&r);
    orvo_sim_device_free(sim);
    diagnostics_destroy(&seen);
}

static void test_read_fault(void) {
    diagnostics seen;
    diagnostics_init(&seen);
    CHECK_OK(orvo_set_diagnostic_handler(record_diagnostic, &seen));
    orvo_sim_device* sim = plug(NULL);
    recorder r;
    recorder_init(&r);
    orvo_manager* manager = started_manager(&r);
    /* The fault is set up before the line is queued. The read that meets it can be the one for the
       line or the one after, and the line must arrive in both cases. */
    CHECK_OK(orvo_sim_fail_next(sim, ORVO_SIM_READ, ORVO_USB_STATUS_IO_ERROR, 1));
    queue(sim, "AFTER FAULT\r");
    CHECK(recorder_wait(&r, ORVO_EVENT_LINE_RECEIVED, 1)); /* a failed read is retried */
    CHECK(orvo_manager_connected_count(manager) == 1);
    /* Reported with the device and the status (the read that fails may be the one after
       the line's, when the reading thread was waiting already). */
    diagnostics_wait_locked(&seen, ORVO_DIAGNOSTIC_READ_FAILING);
    CHECK(seen.count >= 1 && seen.kind == ORVO_DIAGNOSTIC_READ_FAILING && seen.device_id == 1);
    CHECK(seen.has_status && seen.status == ORVO_USB_STATUS_IO_ERROR);
    /* Releases the mutex that diagnostics_wait_locked left held. The handler needs it for each
       further report, so it must be free before the device is closed. */
    pthread_mutex_unlock(&seen.mutex);
    finish(manager);
    CHECK_OK(orvo_set_diagnostic_handler(NULL, NULL));
    recorder_destroy(&r);
    orvo_sim_device_free(sim);
    diagnostics_destroy(&seen);
}

/* A device whose connection fails at one step is counted, not connected, and reported
   with that step's message and USB status. */
static void test_construction_failures(void) {
    static const struct {
        /* The operation that is made to fail, and the text that the report must end with. */
        orvo_sim_operation step;
        const char* reason;
    } cases[] = {
        {ORVO_SIM_GET_DEVICE_DESCRIPTOR, "usbIo->GetDeviceDescriptor() failed."},
        {ORVO_SIM_SET_CONFIGURATION, "Error on configuring device."},
        {ORVO_SIM_BIND_WRITER, "writer->Bind() failed."},
        {ORVO_SIM_BIND_READER, "reader->Bind() failed."},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        diagnostics seen;
        diagnostics_init(&seen);
        CHECK_OK(orvo_set_diagnostic_handler(record_diagnostic, &seen));
        orvo_sim_device* sim = plug(NULL);
        /* Set up before the manager exists, so the fault meets the first attempt to connect. It
           lasts for one call, and a later step would not fail by itself. */
        CHECK_OK(orvo_sim_fail_next(sim, cases[i].step, ORVO_USB_STATUS_TIMEOUT, 1));
        orvo_manager* manager = NULL;
        CHECK_OK(orvo_manager_create(NULL, &manager));
        CHECK_OK(orvo_manager_start(manager)); /* not a failure of the start */
        CHECK(orvo_manager_attached_count(manager) == 1 && orvo_manager_connected_count(manager) == 0);
        char expected[256];
        /* The report contains the simulated device's path, so the expected text is put together
           while the test runs. */
        snprintf(expected, sizeof expected, "The device %s was not connected: %s", orvo_sim_device_path(sim),
                 cases[i].reason);
        /* The mutex is held while the fields are compared, so they all belong to the same report. */
        pthread_mutex_lock(&seen.mutex);
        CHECK(seen.count == 1 && seen.kind == ORVO_DIAGNOSTIC_DEVICE_REFUSED);
        CHECK(seen.has_status && seen.status == ORVO_USB_STATUS_TIMEOUT);
        CHECK_TEXT(seen.message, expected);
        pthread_mutex_unlock(&seen.mutex);
        if (failures) fprintf(stderr, "  in the case of %s\n", cases[i].reason);
        orvo_manager_destroy(manager);
        CHECK_OK(orvo_set_diagnostic_handler(NULL, NULL));
        /* Takes the device off the bus before the next round, which expects to find exactly 1
           attached device. */
        CHECK_OK(orvo_sim_unplug(sim));
        orvo_sim_device_free(sim);
        diagnostics_destroy(&seen);
    }
}

/* ---------------------------------------------------------------------------------- */
/* The event queue: events copied on the raising threads, taken in batches. */

/* Takes until `want` lines have come or 10 s passed; copies their texts, checks order. */
typedef struct taken_lines {
    /* Room for 32 texts of up to 15 characters and an ending zero. take_lines passes over lines
       beyond the thirty-second. */
    char texts[32][16];
    /* The second number is the largest batch that a single take handed out. The test compares it
       with the capacity of the queue and with the room it offered. */
    size_t count, most_in_one_take;
    orvo_device* device; /* of the last line, referenced */
} taken_lines;

static void take_lines(orvo_event_queue* q, size_t capacity, size_t want, taken_lines* out) {
    /* `capacity` is passed on as the room in this array, so callers must not give more than 8. */
    orvo_event events[8];
    memset(out, 0, sizeof *out);
    /* 1000 takes that wait up to 10 ms each make the 10 s. */
    for (int round = 0; round < 1000 && out->count < want; ++round) {
        size_t count = 0;
        CHECK_OK(orvo_event_queue_take(q, events, capacity, &count, 10));
        CHECK(count <= capacity);
        if (count > out->most_in_one_take) out->most_in_one_take = count;
        for (size_t i = 0; i < count; ++i) {
            if (events[i].kind != ORVO_EVENT_LINE_RECEIVED || out->count >= 32) continue;
            CHECK(events[i].length < 16 && events[i].read_time_ns > 0);
            /* Copied, because the next round's take writes over the array. The check above keeps
               the text below 16 bytes, so the ending zero still fits. */
            memcpy(out->texts[out->count], events[i].data, events[i].length);
            out->texts[out->count][events[i].length] = '\0';
            ++out->count;
            /* The event keeps its own hold on the device until the next take, so the old reference
               can go before the new one is taken, even when both are for the same device. One
               reference, to the last line's device, is left in `out`. */
            if (out->device) orvo_device_unref(out->device);
            out->device = orvo_device_ref(events[i].device);
        }
    }
}

static void* close_queue_later(void* data) {
    /* Waits for the main thread to be blocked in its take, as far as one can tell. */
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, NULL);
    CHECK_OK(orvo_event_queue_close((orvo_event_queue*)data));
    return NULL;
}

static void test_event_queue(void) {
    orvo_event_queue* q = NULL;
    CHECK_FAILS(orvo_event_queue_create(0, &q), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_event_queue_create: the capacity must be at least 1.");
    CHECK(q == NULL);

    /* A queue of 2 while 12 lines come at once: the reading thread waits for room, so
       every line arrives, in order, never more than the capacity at a time beyond the
       take's own limit. */
    CHECK_OK(orvo_event_queue_create(2, &q));
    orvo_sim_device* sim = plug("QUEUE-1");
    orvo_manager* manager = NULL;
    CHECK_OK(orvo_manager_create(NULL, &manager));
    /* The push function has the form of an event callback, so it is registered directly, with the
       queue as its user data. */
    CHECK_OK(orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, orvo_event_queue_push, q));
    CHECK_OK(orvo_manager_start(manager));
    char line[16];
    /* Numbered from L00 to L11, so the loop after the take can check the order as well as the
       count. */
    for (int i = 0; i < 12; ++i) {
        snprintf(line, sizeof line, "L%02d\r", i);
        queue(sim, line);
    }
    /* Nobody takes: the reading thread stops at the full queue, the input stays. */
    CHECK(orvo_sim_wait_until_input_drained(sim, 200) == 0);
    taken_lines got;
    /* Each take offers room for 8, but the queue holds 2 at a time, so a take can bring no more
       than 2 and the 12 lines need at least 6 takes. */
    take_lines(q, 8, 12, &got);
    CHECK(got.count == 12);
    CHECK(got.most_in_one_take <= 2);
    for (size_t i = 0; i < got.count; ++i) {
        snprintf(line, sizeof line, "L%02d", (int)i);
        CHECK_TEXT(got.texts[i], line);
    }
    /* A take of at most 1 from a queue holding more hands out one. */
    queue(sim, "A\r");
    queue(sim, "B\r");
    take_lines(q, 1, 2, &got);
    CHECK(got.count == 2 && got.most_in_one_take == 1);

    /* A taken event keeps its device until the next take: closed, and let go of by the
       manager and by this test, it is still a valid, closed device. */
    queue(sim, "LAST\r");
    orvo_event events[4];
    size_t count = 0;
    CHECK_OK(orvo_event_queue_take(q, events, 4, &count, 10000));
    CHECK(count == 1);
    orvo_device_unref(got.device);
    if (count == 1) {
        CHECK_OK(orvo_device_close(events[0].device));
        CHECK(events[0].length == 4 && memcmp(events[0].data, "LAST", 4) == 0);
        CHECK(orvo_device_is_closed(events[0].device) == 1);
        CHECK(orvo_device_id(events[0].device) == 1);
    }

    /* Time out on an empty queue: OK, nothing. */
    CHECK_OK(orvo_event_queue_take(q, events, 4, &count, 1));
    CHECK(count == 0);

    /* The taker's own events never wait, past the capacity. */
    const orvo_event mine = {ORVO_EVENT_PNP_DEVICE_ATTACHED, NULL, NULL, 0, 0, 0, 0};
    /* Three events go into a queue of 2 from the thread that also takes. If the third push waited
       for room, no thread would be left to make it. */
    for (int i = 0; i < 3; ++i) orvo_event_queue_push(q, &mine);
    CHECK_OK(orvo_event_queue_take(q, events, 4, &count, 0));
    CHECK(count == 3 && events[0].kind == ORVO_EVENT_PNP_DEVICE_ATTACHED && events[0].device == NULL);

    /* Closing wakes a waiting take; later pushes are dropped, later takes refused. */
    pthread_t closer;
    pthread_create(&closer, NULL, close_queue_later, q);
    /* A time-out of -1 waits without end, and nothing is pushed in the meantime, so the close on
       the other thread is what ends this take. */
    CHECK(orvo_event_queue_take(q, events, 4, &count, -1) == ORVO_ERROR_QUEUE_STOPPED);
    pthread_join(closer, NULL);
    CHECK(count == 0);
    orvo_event_queue_push(q, &mine);
    CHECK(orvo_event_queue_take(q, events, 4, &count, 0) == ORVO_ERROR_QUEUE_STOPPED);

    /* The manager goes before the queue, because its line callback pushes into the queue and must
       not outlive it. */
    orvo_manager_destroy(manager);
    orvo_event_queue_destroy(q);
    orvo_sim_device_free(sim);
}

/* A drain on the pushing thread: who delivered each event, in order. */
typedef struct drain_log {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* The deliveries in order, each cut to 7 characters and an ending zero. `by_drain` at the same
       index is 1 when the pushing thread delivered the event through the drain and 0 when the
       taker did. */
    char texts[64][8];
    int by_drain[64];
    size_t count;
    int hold, holding;  /* a drain of "HOLD" waits while `hold` */
    int held_intact;    /* its event still read "HOLD" after the wait */
    /* Calls of the thread-end function, which the test compares with the number of pushing threads
       whose event was drained. */
    int thread_ends;
    int take_timeout_ms; /* the taker's: -1 waits without end, else it polls */
    orvo_event_queue* queue;
    pthread_t taker;
} drain_log;

/* Appends the events and wakes whoever waits for the count. The caller has to hold the mutex.
   Events beyond the sixty-fourth are left out, so the two arrays cannot overflow. */
static void log_events(drain_log* log, const orvo_event* events, size_t count, int by_drain) {
    for (size_t i = 0; i < count && log->count < 64; ++i, ++log->count) {
        const size_t n = events[i].length < 7 ? events[i].length : 7;
        memcpy(log->texts[log->count], events[i].data, n);
        log->texts[log->count][n] = '\0';
        log->by_drain[log->count] = by_drain;
    }
    pthread_cond_broadcast(&log->changed);
}

/* Runs on the thread that pushed. An event that reads HOLD keeps it inside until the test clears
   `hold`, and `holding` tells the test that it is there. The event is read once more after the
   wait, to see whether the queue left its data alone in the meantime. */
static void drain_into_log(void* data, const orvo_event* events, size_t count) {
    drain_log* log = data;
    pthread_mutex_lock(&log->mutex);
    log_events(log, events, count, 1);
    if (count && strncmp(events[0].data, "HOLD", events[0].length) == 0) {
        log->holding = 1;
        pthread_cond_broadcast(&log->changed);
        while (log->hold) pthread_cond_wait(&log->changed, &log->mutex);
        log->held_intact = strncmp(events[0].data, "HOLD", events[0].length) == 0;
    }
    pthread_mutex_unlock(&log->mutex);
}

/* Given to the queue together with the drain and called when a thread that has drained ends. It
   only counts, under the mutex, and wakes a waiting test. */
static void count_thread_end(void* data) {
    drain_log* log = data;
    pthread_mutex_lock(&log->mutex);
    ++log->thread_ends;
    pthread_cond_broadcast(&log->changed);
    pthread_mutex_unlock(&log->mutex);
}

/* The taker's thread. It takes until a take returns something other than ORVO_OK, which closing
   the queue brings about. A take that times out is still OK, with a count of 0, and logs nothing. */
static void* take_into_log(void* data) {
    drain_log* log = data;
    orvo_event events[8];
    size_t count = 0;
    while (orvo_event_queue_take(log->queue, events, 8, &count, log->take_timeout_ms) == ORVO_OK) {
        pthread_mutex_lock(&log->mutex);
        log_events(log, events, count, 0);
        pthread_mutex_unlock(&log->mutex);
    }
    return NULL;
}

/* Pushes one line event from the calling thread. It has no device, which the queue accepts, and
   its length leaves out the ending zero. */
static void push_text(orvo_event_queue* q, const char* text) {
    const orvo_event event = {ORVO_EVENT_LINE_RECEIVED, NULL, text, strlen(text), 0, 1, 0};
    orvo_event_queue_push(q, &event);
}

/* The argument of push_and_end. It must stay in place until that thread has read it, so whoever
   creates one joins the thread before it goes out of scope. */
typedef struct pushed {
    orvo_event_queue* queue;
    const char* text;
} pushed;

/* Pushes one event and ends. If the event was drained on this thread, the end that follows is the
   one the queue has to tell. */
static void* push_and_end(void* data) {
    const pushed* p = data;
    push_text(p->queue, p->text);
    return NULL;
}

/* On a thread of its own, which then ends. */
static void push_from_new_thread(orvo_event_queue* q, const char* text) {
    pushed p = {q, text};
    pthread_t thread;
    pthread_create(&thread, NULL, push_and_end, &p);
    /* Joined before returning, because `p` is on this stack and the tests count on the thread, and
       any drain on it, being over. */
    pthread_join(thread, NULL);
}

/* Waits until the log holds at least `count` entries, counted from the start of the log and not
   from this call, and returns 0 when the time runs out first. A limit of 100 ms adds 0 s and
   100000000 ns to the present time, one of 10000 ms adds 10 s and 0 ns. */
static int wait_for_count_ms(drain_log* log, size_t count, long ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&log->mutex);
    while (log->count < count && pthread_cond_timedwait(&log->changed, &log->mutex, &deadline) == 0) {
    }
    /* Taken from the log and not from the result of the wait, because the entry can arrive just as
       the time runs out. */
    const int reached = log->count >= count;
    pthread_mutex_unlock(&log->mutex);
    return reached;
}

static int wait_for_count(drain_log* log, size_t count) { return wait_for_count_ms(log, count, 10000); }

/* Destroys the queue from inside its own drain. The close ends the taker's loop, and the join
   makes sure the taker has left the queue before it is destroyed. `holding` tells the test that a
   drain has run, so that it pushes nothing more into this queue. */
static void close_and_destroy_in_drain(void* data, const orvo_event* events, size_t count) {
    (void)events;
    (void)count;
    drain_log* log = data;
    log->holding = 1;
    CHECK_OK(orvo_event_queue_close(log->queue));
    pthread_join(log->taker, NULL);
    orvo_event_queue_destroy(log->queue); /* freed once this drain returns */
}

/* An open queue with `drain` set and a taker thread logging into `log`, its takes
   waiting up to `take_timeout_ms` each. */
static void drain_log_start(drain_log* log, orvo_queue_drain_fn drain, orvo_thread_end_fn thread_end,
                            int take_timeout_ms) {
    memset(log, 0, sizeof *log);
    log->take_timeout_ms = take_timeout_ms;
    pthread_mutex_init(&log->mutex, NULL);
    pthread_cond_init(&log->changed, NULL);
    CHECK_OK(orvo_event_queue_create(16, &log->queue));
    /* The drain is set before the taker's thread exists, so each take runs on a queue that already
       has it. */
    CHECK_OK(orvo_event_queue_set_drain(log->queue, drain, thread_end, log));
    pthread_create(&log->taker, NULL, take_into_log, log);
}

/* While a drain runs, another thread's event waits for it, not for the taker, however
   the taker takes; when the drain returns, the taker delivers it, after the drained one. */
static void check_a_drain_holds_later_events(drain_log* log) {
    pthread_mutex_lock(&log->mutex);
    log->hold = 1;
    pthread_mutex_unlock(&log->mutex);
    /* Until one is drained: a polling taker is not waiting now and then. */
    pushed hold = {log->queue, "HOLD"};
    pthread_t holder;
    size_t before = 0;
    int drained = 0;
    /* An attempt ends in one of two ways. Either the drain holds HOLD and its thread stays
       blocked, or the taker got it, which raises the count. In the second case the thread is
       joined and the next attempt begins. */
    for (int attempt = 0; attempt < 100 && !drained; ++attempt) {
        pthread_mutex_lock(&log->mutex);
        before = log->count;
        pthread_mutex_unlock(&log->mutex);
        pthread_create(&holder, NULL, push_and_end, &hold);
        pthread_mutex_lock(&log->mutex);
        while (!log->holding && log->count == before) pthread_cond_wait(&log->changed, &log->mutex);
        /* Counted again with HOLD in the log. HOLD is therefore entry before - 1, and the B pushed
           next has to become entry before. */
        before = log->count;
        drained = log->holding;
        pthread_mutex_unlock(&log->mutex);
        if (!drained) pthread_join(holder, NULL);
    }
    CHECK(drained);
    if (!drained) return;
    push_text(log->queue, "B");
    /* B must not appear for 100 ms, although the taker is free to take it: the drain is still
       running, and B may not overtake it. */
    CHECK(!wait_for_count_ms(log, before + 1, 100));
    pthread_mutex_lock(&log->mutex);
    log->hold = 0;
    pthread_cond_broadcast(&log->changed);
    pthread_mutex_unlock(&log->mutex);
    /* The pushing thread ends after its drain has returned. Its end is therefore told before this
       function returns, which the caller's count relies on. */
    pthread_join(holder, NULL);
    CHECK(wait_for_count(log, before + 1));
    pthread_mutex_lock(&log->mutex);
    CHECK_TEXT(log->texts[before - 1], "HOLD");
    CHECK(log->by_drain[before - 1] == 1);
    CHECK(log->held_intact);
    CHECK_TEXT(log->texts[before], "B");
    CHECK(log->by_drain[before] == 0);
    log->holding = 0;
    pthread_mutex_unlock(&log->mutex);
}

static void test_event_queue_drain(void) {
    CHECK_FAILS(orvo_event_queue_set_drain(NULL, drain_into_log, NULL, NULL), ORVO_ERROR_INVALID_ARGUMENT,
                "orvo_event_queue_set_drain: queue is null.");
    drain_log log;
    drain_log_start(&log, drain_into_log, count_thread_end, -1);

    /* An event pushed while the taker waits on an empty queue: its own thread delivers
       it (once the taker is seen waiting), and its thread end is told, once. */
    int drained = 0;
    /* A push that comes before the taker waits is delivered by the taker. It is repeated until one
       is drained, 100 times at most. */
    for (int attempt = 0; attempt < 100 && !drained; ++attempt) {
        pthread_mutex_lock(&log.mutex);
        const size_t target = log.count + 1;
        pthread_mutex_unlock(&log.mutex);
        push_from_new_thread(log.queue, "A");
        /* The entry comes whoever delivers it, so the wait holds for both cases, and `by_drain`
           then tells which it was. */
        CHECK(wait_for_count(&log, target));
        pthread_mutex_lock(&log.mutex);
        drained = log.by_drain[log.count - 1];
        pthread_mutex_unlock(&log.mutex);
    }
    CHECK(drained);
    pthread_mutex_lock(&log.mutex);
    /* One end, however many attempts it took: threads whose event went to the taker drained
       nothing and are not counted. */
    CHECK(log.thread_ends == 1);
    pthread_mutex_unlock(&log.mutex);

    check_a_drain_holds_later_events(&log);
    pthread_mutex_lock(&log.mutex);
    /* The second end is that of the thread which pushed HOLD. B was pushed by this thread and
       delivered by the taker, so it adds none. */
    CHECK(log.thread_ends == 2);
    pthread_mutex_unlock(&log.mutex);
    /* The order is fixed: the close ends the taker's loop, the join waits until it has left the
       queue, and after that the queue can go. */
    CHECK_OK(orvo_event_queue_close(log.queue));
    pthread_join(log.taker, NULL);
    orvo_event_queue_destroy(log.queue);

    /* The same with a taker that polls: a take whose time runs out during a drain
       neither takes the events the drain holds back nor frees the drain's. */
    drain_log polled;
    /* With takes of 20 ms, about five run out during the 100 ms in which B is held back. */
    drain_log_start(&polled, drain_into_log, NULL, 20);
    check_a_drain_holds_later_events(&polled);
    CHECK_OK(orvo_event_queue_close(polled.queue));
    pthread_join(polled.taker, NULL);
    orvo_event_queue_destroy(polled.queue);
    pthread_mutex_destroy(&polled.mutex);
    pthread_cond_destroy(&polled.changed);

    /* Destroyed by its own drain: freed as the drain returns (the sanitizers watch). */
    drain_log other;
    drain_log_start(&other, close_and_destroy_in_drain, NULL, -1);
    /* Until a drain takes one: the taker may not wait yet. The pushing thread has ended
       when the call returns, and with it the drain. */
    for (int attempt = 0; attempt < 100 && !other.holding; ++attempt) push_from_new_thread(other.queue, "X");
    CHECK(other.holding);
    /* The queue and the taker's thread are already gone, both dealt with inside the drain, so the
       mutex and the condition are what is left. */
    pthread_mutex_destroy(&other.mutex);
    pthread_cond_destroy(&other.changed);
    pthread_mutex_destroy(&log.mutex);
    pthread_cond_destroy(&log.changed);
}

/* ---------------------------------------------------------------------------------- */

typedef struct named_test {
    const char* name;
    void (*run)(void);
} named_test;

/* A test runs when it has a row here, in this order, and its name is what the command line selects
   it by. */
static const named_test tests[] = {
    {"error_texts", test_error_texts},
    {"last_error_is_per_thread", test_last_error_is_per_thread},
    {"null_arguments", test_null_arguments},
    {"unknown_event_kind", test_unknown_event_kind},
    {"version", test_version},
    {"backend", test_backend},
    {"device_filter", test_device_filter},
    {"start_connects_and_lists", test_start_connects_and_lists},
    {"sim_options", test_sim_options},
    {"connected_device_needs_no_reference", test_connected_device_needs_no_reference},
    {"data_events", test_data_events},
    {"device_clock", test_device_clock},
    {"send", test_send},
    {"hot_plug", test_hot_plug},
    {"start_failure", test_start_failure},
    {"close_from_callback", test_close_from_callback},
    {"device_outlives_manager", test_device_outlives_manager},
    {"dispatch", test_dispatch},
    {"destroy_with_dispatch_pending", test_destroy_with_dispatch_pending},
    {"no_dispatch_after_destroy", test_no_dispatch_after_destroy},
    {"destroy_waits_for_callbacks", test_destroy_waits_for_callbacks},
    {"device_callbacks", test_device_callbacks},
    {"device_callbacks_end_with_the_disconnection", test_device_callbacks_end_with_the_disconnection},
    {"shutdown", test_shutdown},
    {"dispose_does_not_wait_for_hot_plug_callbacks", test_dispose_does_not_wait_for_hot_plug_callbacks},
    {"diagnostics", test_diagnostics},
    {"read_fault", test_read_fault},
    {"construction_failures", test_construction_failures},
    {"event_queue", test_event_queue},
    {"event_queue_drain", test_event_queue_drain},
};

int main(int argc, char** argv) {
    /* Has to come before the first USB operation, after which the backend can no longer be
       changed. The tests themselves depend on the simulated bus. */
    if (orvo_select_backend(ORVO_BACKEND_SIM) != ORVO_OK) {
        fprintf(stderr, "cannot select the simulated bus: %s\n", orvo_last_error_message());
        return 1;
    }
    int ran = 0;
    for (size_t i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        /* With an argument, the tests with exactly this name run and the others are passed over.
           Further arguments are not looked at. */
        if (argc > 1 && strcmp(argv[1], tests[i].name) != 0) continue;
        const int before = failures;
        /* Reset before and after a test, because many tests free their handles without unplugging
           the devices, and the next test counts what is attached. */
        orvo_sim_reset();
        tests[i].run();
        orvo_sim_reset();
        printf("%s %s\n", failures == before ? "ok  " : "FAIL", tests[i].name);
        ++ran;
    }
    /* A misspelt name would otherwise end with exit code 0 and look like success. */
    if (!ran) {
        fprintf(stderr, "no test named %s\n", argc > 1 ? argv[1] : "");
        return 1;
    }
    return failures ? 1 : 0;
}
