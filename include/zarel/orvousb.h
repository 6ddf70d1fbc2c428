/*
 * orvousb.h - the C interface of OrvoUsb.
 *
 * Plain C11, usable from C and C++, loadable from any language with a foreign-function
 * interface (Python ctypes, .NET P/Invoke, Rust, Go). It is exported by the same
 * shared library as the C++ interface (liborvousb.so, orvousb.dll).
 */
#ifndef ZAREL_ORVOUSB_H
#define ZAREL_ORVOUSB_H

/**
 * @file
 * The C interface: the device manager, its devices, their events, the USB backend and
 * device filter, diagnostics and the simulated bus, for hosts in any language.
 *
 * @par Conventions
 * - Every name is `orvo_`-prefixed (`ORVO_` for constants).
 * - A function that can fail returns an ::orvo_error; #ORVO_OK (0) is success. On
 *   failure orvo_last_error_message() gives the exact message of this thread's last
 *   failure (for example "Unable to create device list. CreateDeviceList returned
 *   NULL.") and orvo_last_error_status() the USB status behind it.
 * - No C++ exception ever leaves a function of this interface. A thread that is
 *   cancelled or exits (pthread_cancel, pthread_exit) inside a call or a callback
 *   unwinds through the library, which lets it.
 * - Booleans are `int`: 0 is false, anything else true.
 * - Text and data are bytes given as (pointer, length), 8-bit text as the devices send
 *   it, not necessarily zero-terminated and possibly holding zero bytes. Text that the
 *   library returns as `const char*` is zero-terminated.
 * - Handles are opaque: ::orvo_manager (one owner, orvo_manager_destroy()),
 *   ::orvo_device (reference-counted, orvo_device_ref() / orvo_device_unref()) and
 *   ::orvo_sim_device (one owner, orvo_sim_device_free()).
 * - All functions are safe from any thread, also from inside a callback, except where
 *   a function says otherwise.
 *
 * @par Threads
 * Callbacks run on the threads that raise the events, as in the C++ interface: a
 * device's data events on its reading thread "Read", hot-plug events on the thread
 * "PnP Notifications", connections on the thread of the enumeration pass (the caller of
 * orvo_manager_start() or "PnP Notifications"), a disconnection on the thread that
 * closed the device. With an ::orvo_dispatch they are handed to the host's thread
 * instead (see ::orvo_dispatch). A device's own callbacks (orvo_device_set_callback())
 * always run on the raising thread, after the manager's of the same event. A reading
 * thread reads again only when the callbacks of its data have returned: a slow callback
 * holds up that device, never loses data.
 *
 * @code
 * static void on_line(void* user_data, const orvo_event* event) {
 *     printf("device %d: %.*s\n", orvo_device_id(event->device), (int)event->length, event->data);
 * }
 * ...
 * orvo_manager* manager;
 * if (orvo_manager_create(NULL, &manager) != ORVO_OK) return 1;
 * orvo_manager_set_callback(manager, ORVO_EVENT_LINE_RECEIVED, on_line, NULL);
 * if (orvo_manager_start(manager) != ORVO_OK) fprintf(stderr, "%s\n", orvo_last_error_message());
 * orvo_manager_send(manager, "STATUS", 6);
 * ...
 * orvo_manager_destroy(manager);
 * @endcode
 */

#include <stddef.h>
#include <stdint.h>

#include <zarel/export.hpp> /* ORVOUSB_EXPORT: plain preprocessor macros, valid C */

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------ */
/** @name Errors */
/** @{ */

/**
 * The result of every function that can fail. Codes 1 to 8 are those of the C++
 * interface's `Zarel::OrvoUsbErrorCode`, with the same meaning.
 */
typedef enum orvo_error {
    ORVO_OK = 0,                                /**< Success. */
    ORVO_ERROR_USB_STATUS = 1,                  /**< A USB operation failed: orvo_last_error_status() has its status. */
    ORVO_ERROR_DEVICE_LIST = 2,                 /**< The device list could not be taken. */
    ORVO_ERROR_NOTIFICATION_SETUP = 3,          /**< The hot-plug notification thread did not start or report back. */
    ORVO_ERROR_NOTIFICATION_REGISTRATION = 4,   /**< Hot-plug notification could not be registered. */
    ORVO_ERROR_BACKEND = 5,                     /**< The USB backend cannot be chosen or is not built in. */
    ORVO_ERROR_THREAD = 6,                      /**< A library thread could not be started. */
    ORVO_ERROR_QUEUE_STOPPED = 7,               /**< A synchronization queue was stopped before it ran the call. */
    ORVO_ERROR_INVALID_ARGUMENT = 8,            /**< An argument was null or out of range. */
    ORVO_ERROR_DISPATCH = 9,                    /**< The ::orvo_dispatch invoke function reported that it did not run the work. */
    ORVO_ERROR_NO_MEMORY = 10,                  /**< Memory ran out. */
    ORVO_ERROR_INTERNAL = 11                    /**< Any other failure inside the library; the message says what. */
} orvo_error;

/**
 * A fixed English description of `code`, for example "A USB operation failed." for
 * #ORVO_ERROR_USB_STATUS; "Unknown error code." for a value that is no ::orvo_error.
 * Never null; the text lives as long as the process.
 */
ORVOUSB_EXPORT const char* orvo_strerror(orvo_error code);

/**
 * The exact message of the last failure of a function of this interface on the calling
 * thread (thread-local), for example "usbIo->Open() failed."; "" when none failed yet.
 * A successful call leaves it unchanged. Valid until the next failing call on this
 * thread.
 */
ORVOUSB_EXPORT const char* orvo_last_error_message(void);

/**
 * The USB status behind the last failure on the calling thread (thread-local); 0 when
 * that failure had none (its code was not #ORVO_ERROR_USB_STATUS).
 */
ORVOUSB_EXPORT uint32_t orvo_last_error_status(void);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name USB statuses
 * A few of the 32-bit USB statuses (`Zarel::UsbioStatusCode`), for the simulated bus's
 * faults and for reading orvo_last_error_status(). */
/** @{ */

#define ORVO_USB_STATUS_SUCCESS 0x00000000u             /**< "No error." */
#define ORVO_USB_STATUS_ALREADY_CONFIGURED 0xE0001005u  /**< "USB device is already configured." */
#define ORVO_USB_STATUS_DEVICE_REMOVED 0xE000100Au      /**< "Device is removed." */
#define ORVO_USB_STATUS_TIMEOUT 0xE000100Cu             /**< "The request has been timed out." */
#define ORVO_USB_STATUS_NO_SUCH_DEVICE 0xE0001104u      /**< "No such device instance." */
#define ORVO_USB_STATUS_DEVICE_GONE 0xE0007000u         /**< "USBD Error: Device gone." */
#define ORVO_USB_STATUS_PIPE_STALLED 0xE0002006u        /**< "The endpoint is stalled." */
#define ORVO_USB_STATUS_IO_ERROR 0xE0002007u            /**< "Input/output error." */

/**
 * The fixed English text of a USB status, for example "No such device instance.";
 * "Unknown USB status." for a code the library does not know. Never null.
 */
ORVOUSB_EXPORT const char* orvo_usb_status_text(uint32_t status);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Version */
/** @{ */

/**
 * The version of the library loaded at run time. Any of the pointers may be null.
 */
ORVOUSB_EXPORT void orvo_version(int* major, int* minor, int* patch);

/** The version of the library loaded at run time as "MAJOR.MINOR.PATCH". Never null. */
ORVOUSB_EXPORT const char* orvo_version_string(void);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name USB backend and device filter */
/** @{ */

/** The USB backends. */
typedef enum orvo_backend {
    ORVO_BACKEND_SIM = 0,     /**< The simulated bus (orvo_sim_*): virtual devices, no hardware. Name "sim". */
    ORVO_BACKEND_LIBUSB = 1,  /**< Real devices through libusb-1.0 (Linux). Name "libusb". */
    ORVO_BACKEND_WINUSB = 2   /**< Real devices through WinUSB (Windows). Name "winusb". */
} orvo_backend;

/**
 * Chooses the process's USB backend. A process uses one backend, chosen at its first
 * USB operation: the one selected here before that; else the one named by the
 * environment variable ORVO_USB_BACKEND ("sim", "libusb" or "winusb"); else the
 * platform's real backend where built; else the simulated bus. Selecting the backend
 * already in use again succeeds and does nothing.
 * @return #ORVO_ERROR_BACKEND when another backend is in use already, or `backend` is
 *         not built in; #ORVO_ERROR_INVALID_ARGUMENT for a value that is no backend.
 */
ORVOUSB_EXPORT orvo_error orvo_select_backend(orvo_backend backend);

/**
 * The backend in use, choosing it now if none was chosen yet (see orvo_select_backend()).
 * @param[out] backend receives it.
 * @return #ORVO_ERROR_BACKEND when ORVO_USB_BACKEND names no usable backend;
 *         #ORVO_ERROR_INVALID_ARGUMENT when `backend` is null.
 */
ORVOUSB_EXPORT orvo_error orvo_active_backend(orvo_backend* backend);

/** The backend's name, "sim", "libusb" or "winusb"; "" for a value that is no backend. */
ORVOUSB_EXPORT const char* orvo_backend_name(orvo_backend backend);

/** Nonzero when `backend` is built into this library; the simulated bus always is. */
ORVOUSB_EXPORT int orvo_backend_available(orvo_backend backend);

/** A vendor:product pair of USB ids. */
typedef struct orvo_usb_id {
    uint16_t vendor_id;   /**< idVendor */
    uint16_t product_id;  /**< idProduct */
} orvo_usb_id;

/**
 * Names the real devices that are timing devices (libusb and WinUSB backends): only
 * devices with one of these `count` pairs are listed. Call it before the first device
 * list is taken. An empty filter (`count` 0) lets a device match by its shape (a
 * vendor-specific interface 0 with bulk endpoints 0x81 IN and 0x01 OUT). The simulated
 * bus ignores the filter. Without a call, the filter is read from ORVO_USB_IDS.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `ids` is null and `count` is not 0.
 */
ORVOUSB_EXPORT orvo_error orvo_set_device_filter(const orvo_usb_id* ids, size_t count);

/**
 * The filter in use: copies up to `capacity` pairs to `ids` and stores the number of
 * pairs in the filter in `*count` (which may exceed `capacity`: call again with more
 * room). `ids` may be null when `capacity` is 0.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `count` is null, or `ids` is null and
 *         `capacity` is not 0.
 */
ORVOUSB_EXPORT orvo_error orvo_get_device_filter(orvo_usb_id* ids, size_t capacity, size_t* count);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Diagnostics */
/** @{ */

/**
 * The kinds of diagnostic (`Zarel::DiagnosticKind`). Later versions may add kinds after
 * the last; a handler should accept any value.
 */
typedef enum orvo_diagnostic_kind {
    ORVO_DIAGNOSTIC_WRITE_FAILED = 1,       /**< A write failed or timed out: "Writer->WriteSync failed.". */
    ORVO_DIAGNOSTIC_HANDLER_EXCEPTION = 2,  /**< A handler or callback failed on a library thread; `exception` says how. */
    ORVO_DIAGNOSTIC_READ_FAILING = 3,       /**< Reads from a device fail and are retried. */
    ORVO_DIAGNOSTIC_DEVICE_REFUSED = 4,     /**< A present device was not connected, with the reason. */
    ORVO_DIAGNOSTIC_HOT_PLUG = 5,           /**< Hot-plug notification failed, or a pass on the hot-plug thread did. */
    ORVO_DIAGNOSTIC_DEVICE_FILTER = 6,      /**< An ORVO_USB_IDS entry could not be read. */
    ORVO_DIAGNOSTIC_READ_OVERFLOW = 7,      /**< A device sent a packet larger than the read could take. */
    ORVO_DIAGNOSTIC_ENDPOINT_STALLED = 8,   /**< A device's IN endpoint stalled; the stall was cleared. */
    ORVO_DIAGNOSTIC_CLOCK_STEP = 9          /**< A device's clock was set; its clock estimate restarted. */
} orvo_diagnostic_kind;

/** One diagnostic; its pointers are valid only during the handler's call. */
typedef struct orvo_diagnostic {
    int kind;                  /**< An ::orvo_diagnostic_kind, or a later one. */
    const char* message;       /**< A sentence for people (zero-terminated as well). */
    size_t message_length;     /**< Its length in bytes. */
    int device_id;             /**< orvo_device_id() of the device concerned; 0 when none or unknown. */
    int has_status;            /**< Nonzero when `status` holds the USB status behind it. */
    uint32_t status;           /**< The USB status, when `has_status`. */
    const char* exception;     /**< For #ORVO_DIAGNOSTIC_HANDLER_EXCEPTION, what failed; "" otherwise (zero-terminated). */
    size_t exception_length;   /**< Its length in bytes. */
} orvo_diagnostic;

/**
 * A diagnostic handler. Called on the thread that noticed (a reading thread, the
 * hot-plug thread, or a host thread inside a call); it should return quickly, since
 * that thread waits for it.
 */
typedef void (*orvo_diagnostic_fn)(void* user_data, const orvo_diagnostic* diagnostic);

/**
 * Takes every diagnostic of the process from now on; a null `handler` gives the default
 * back (which prints the one line "Writer->WriteSync failed." on standard output for a
 * failed write, and nothing for any other diagnostic). When this returns, the previous
 * handler is no longer running on any other thread, so its `user_data` may be freed;
 * do not hold, while calling this, anything that a running handler waits for.
 */
ORVOUSB_EXPORT orvo_error orvo_set_diagnostic_handler(orvo_diagnostic_fn handler, void* user_data);

/** The name of a diagnostic kind, e.g. "WriteFailed"; "Unknown" for another value. */
ORVOUSB_EXPORT const char* orvo_diagnostic_kind_name(int kind);

/**
 * Reports that a callback of the host failed in a way it could not handle itself (a
 * binding's callback raised an exception, say): the diagnostic handler receives
 * #ORVO_DIAGNOSTIC_HANDLER_EXCEPTION with the message "A callback failed; the failure
 * was dropped." and `exception` as given. For bindings to other languages, whose
 * callbacks must not unwind into the library.
 * @param device_id the device whose event it was, 0 for none.
 * @param exception what failed, as bytes; may be null when `length` is 0.
 * @param length the number of bytes at `exception`.
 */
ORVOUSB_EXPORT void orvo_report_callback_failure(int device_id, const char* exception, size_t length);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Devices */
/** @{ */

/**
 * One connection to one timing device. Reference-counted: the manager holds one
 * reference while the device is connected; a device given to a callback is borrowed for
 * the call, and a host that keeps it takes a reference with orvo_device_ref(). The
 * same connection is always the same pointer, as long as anyone holds a reference.
 * A closed device stays a valid handle for as long as it is referenced.
 */
typedef struct orvo_device orvo_device;

/** Takes a reference to `device` and returns it; null stays null. */
ORVOUSB_EXPORT orvo_device* orvo_device_ref(orvo_device* device);

/** Drops a reference; the last one frees the handle (not the connection's state: an open
 * connection keeps reading). Null does nothing. */
ORVOUSB_EXPORT void orvo_device_unref(orvo_device* device);

/**
 * Writes `length` bytes of `data` to the device exactly as given (no carriage return is
 * added, unlike orvo_manager_send()), in one transfer with a 500 ms time-out; blocks
 * until the device has taken them or the time-out has passed. A failed write, also on a
 * closed device, is reported as #ORVO_DIAGNOSTIC_WRITE_FAILED, not as an error.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `device` is null, or `data` is null and
 *         `length` is not 0.
 */
ORVOUSB_EXPORT orvo_error orvo_device_send(orvo_device* device, const char* data, size_t length);

/**
 * Closes the connection; the manager's #ORVO_EVENT_DEVICE_DISCONNECTED callback runs on
 * the calling thread before this returns. Only the first call does anything. Safe from a
 * callback, also one on the device's own reading thread.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `device` is null; #ORVO_ERROR_DISPATCH (or
 *         the error it led to) when the disconnection could not be dispatched; the
 *         device is closed all the same.
 */
ORVOUSB_EXPORT orvo_error orvo_device_close(orvo_device* device);

/** Nonzero once the connection has been closed (by the host, or because the device went away). */
ORVOUSB_EXPORT int orvo_device_is_closed(const orvo_device* device);

/** The manager's number for the device: 1, 2, 3, ... in connection order, never reused
 * within one manager; 0 for null. */
ORVOUSB_EXPORT int orvo_device_id(const orvo_device* device);

/** The device's USB vendor id; 0 for null. */
ORVOUSB_EXPORT uint16_t orvo_device_vendor_id(const orvo_device* device);

/** The device's USB product id; 0 for null. */
ORVOUSB_EXPORT uint16_t orvo_device_product_id(const orvo_device* device);

/** The device's bus path or interface name; "" for null. Valid as long as the handle. */
ORVOUSB_EXPORT const char* orvo_device_path(const orvo_device* device);

/** The device's serial number, "" when unknown or for null. Valid as long as the handle. */
ORVOUSB_EXPORT const char* orvo_device_serial_number(const orvo_device* device);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Device clock */
/** @{ */

/**
 * What a device's clock says at one instant of the host, fitted to its earliest-arriving
 * heartbeats. The fixed part of the delivery delay cannot be seen from the host: the
 * estimate reads the device's clock that much late.
 */
typedef struct orvo_clock_estimate {
    int64_t host_time_ns;           /**< The host instant, on its steady clock (orvo_steady_time_ns()). */
    int64_t device_time_of_day_ns;  /**< The device's time of day then, from 0 to just under 24 h. */
    int64_t offset_from_steady_ns;  /**< The device's clock minus the host's steady clock (counting on across midnight). */
    int64_t offset_from_utc_ns;     /**< The device's time of day minus the host's UTC time of day, within [-12 h, 12 h). */
    double drift_ppm;               /**< How fast the device's clock gains on the host's, in parts per million. */
    int64_t uncertainty_ns;         /**< A bound on the error of the device time, the fixed delivery delay aside. */
    int heartbeats;                 /**< The heartbeats the estimate rests on. */
} orvo_clock_estimate;

/** The host's steady clock now, in nanoseconds: the clock of orvo_event::read_time_ns. */
ORVOUSB_EXPORT int64_t orvo_steady_time_ns(void);

/**
 * Starts keeping an estimate of the device's clock from its heartbeats; counted: kept
 * until as many orvo_device_stop_clock_estimate() calls. A step of the device's clock
 * restarts it and is reported as #ORVO_DIAGNOSTIC_CLOCK_STEP. Safe from any thread.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `device` is null.
 */
ORVOUSB_EXPORT orvo_error orvo_device_start_clock_estimate(orvo_device* device);

/** Ends one orvo_device_start_clock_estimate(); the last one drops the estimate.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `device` is null. */
ORVOUSB_EXPORT orvo_error orvo_device_stop_clock_estimate(orvo_device* device);

/**
 * Fills `*out` with the device's clock at host steady time `at_ns` (for example an
 * event's read_time_ns, or orvo_steady_time_ns()). Safe from any thread, callbacks
 * included.
 * @return 1 when `*out` was filled; 0 without orvo_device_start_clock_estimate(), before
 *         the first heartbeat since, or when `device` or `out` is null.
 */
ORVOUSB_EXPORT int orvo_device_clock_estimate(const orvo_device* device, int64_t at_ns, orvo_clock_estimate* out);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Events */
/** @{ */

/** The events; each kind has its own callback, on the manager (orvo_manager_set_callback()) and,
 * for a device's data and disconnection, on the device too (orvo_device_set_callback()). */
typedef enum orvo_event_kind {
    ORVO_EVENT_DEVICE_CONNECTED = 1,     /**< A device was connected: once per device an enumeration pass connected, after the pass. */
    ORVO_EVENT_DEVICE_DISCONNECTED = 2,  /**< A connected device's connection was closed: once, on the closing thread. */
    ORVO_EVENT_RAW_RECEIVED = 3,         /**< A chunk as read, 1 to 16 bytes, carriage returns and all. */
    ORVO_EVENT_LINE_RECEIVED = 4,        /**< A complete line that is no heartbeat, without its carriage return. */
    ORVO_EVENT_HEARTBEAT_RECEIVED = 5,   /**< A heartbeat: `data` is the device's time of day, e.g. "13:05:09.4". */
    ORVO_EVENT_PNP_DEVICE_ATTACHED = 6,  /**< A device of the interface class arrived (after the pass that followed). */
    ORVO_EVENT_PNP_DEVICE_DETACHED = 7   /**< A device of the interface class was removed (after the pass that followed). */
} orvo_event_kind;

/**
 * One event. The library owns it; everything in it is valid only during the callback's
 * call (take a reference to keep the device, copy the data to keep it). Later versions
 * may add fields at the end.
 */
typedef struct orvo_event {
    orvo_event_kind kind;  /**< What happened. */
    orvo_device* device;   /**< The device (borrowed); null for the two PnP events. */
    const char* data;      /**< Raw chunk, line text or heartbeat time as bytes, not zero-terminated; null when `length` is 0. */
    size_t length;         /**< The number of bytes at `data`. */
    int connected;         /**< 1 for #ORVO_EVENT_DEVICE_CONNECTED, else 0. */
    int64_t read_time_ns;  /**< Raw chunk, line, heartbeat: when the host read the chunk (for a line, the one that completed it), on its steady clock (orvo_steady_time_ns()); else 0. */
    int32_t device_ticks;  /**< Heartbeat: its count exactly as sent, the device's time of day in tenths of a millisecond (negative stays negative); else 0. */
} orvo_event;

/**
 * An event callback. It runs on the thread that raised the event (see "Threads" above)
 * or, with an ::orvo_dispatch, on the host's thread. It may call any function of this
 * interface, orvo_device_close() and orvo_manager_dispose() included, but not
 * orvo_manager_destroy() of its own manager. It must not unwind (no C++ exception, no
 * longjmp) into the library; a binding reports its language's failure with
 * orvo_report_callback_failure().
 */
typedef void (*orvo_event_fn)(void* user_data, const orvo_event* event);

/**
 * Sets the callback for one of the device's own events, replacing the one before; a
 * null `callback` removes it. `kind` is #ORVO_EVENT_RAW_RECEIVED,
 * #ORVO_EVENT_LINE_RECEIVED, #ORVO_EVENT_HEARTBEAT_RECEIVED or
 * #ORVO_EVENT_DEVICE_DISCONNECTED.
 *
 * The callback receives the same ::orvo_event as the manager's, with `device` this
 * device. It runs on the thread that raises the event: the device's reading thread for
 * its data, the closing thread for the disconnection; a device's own events never go
 * through an ::orvo_dispatch. For one chunk, line, heartbeat or disconnection the
 * manager's callback of the same kind runs first, then the device's. An event without a
 * callback is not raised. A reading thread reads again only when both have returned.
 *
 * The callbacks stay set while the connection is open, whether or not the host holds a
 * reference. Once the disconnection's callback has begun, no other callback of the
 * device begins (a data callback already running on the reading thread may finish after
 * it, when another thread closed the device). When this
 * function returns, the callback it replaced is not running on any other thread and is
 * not called any more, so its `user_data` may be freed; hence do not hold, while calling
 * it, anything that a running callback waits for. Called from a callback, it does not
 * wait for that call itself.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null device or another kind.
 */
ORVOUSB_EXPORT orvo_error orvo_device_set_callback(orvo_device* device, orvo_event_kind kind,
                                                   orvo_event_fn callback, void* user_data);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Event queue: events taken in batches on a thread of the host's */
/** @{ */

/**
 * A bounded queue of events, for a host that takes the events on one thread of its own,
 * many at a time, instead of running its code on the library's threads: a language
 * runtime with one interpreter lock, for one, takes that lock once per batch.
 *
 * Set orvo_event_queue_push() as the callback of each event wanted, with the queue as
 * its `user_data`: `orvo_manager_set_callback(manager, kind, orvo_event_queue_push,
 * queue)`. The raising thread copies the event (its bytes, and a reference to its
 * device) into the queue and goes on at once. When `capacity` events wait, the thread
 * that raises the next one waits until the taker has taken some: memory stays bounded
 * and no event is lost, and a taker that falls behind holds the devices up, as a slow
 * callback does. An event raised on the taking thread itself (a device it closes, a
 * manager it starts) never waits: it is queued beyond the capacity.
 */
typedef struct orvo_event_queue orvo_event_queue;

/**
 * Creates an empty, open queue.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `queue` is null or `capacity` is 0;
 *         #ORVO_ERROR_NO_MEMORY.
 */
ORVOUSB_EXPORT orvo_error orvo_event_queue_create(size_t capacity, orvo_event_queue** queue);

/**
 * An ::orvo_event_fn: copies `event` into the queue `queue` (an orvo_event_queue*),
 * waiting for room as described above; once the queue is closed, drops it. Null
 * arguments do nothing.
 */
ORVOUSB_EXPORT void orvo_event_queue_push(void* queue, const orvo_event* event);

/**
 * Waits up to `timeout_ms` milliseconds (a negative value: without end) for events, then
 * moves up to `capacity` of them, in the order they were pushed, into `events`, and sets
 * `*count`. Their data and devices stay valid until the next orvo_event_queue_take() on
 * this queue or its destruction (take a reference to keep a device, copy the data to
 * keep it). One thread takes from a queue; it counts as the taker from its first call.
 * @return #ORVO_OK, with `*count` 0 when the time ran out; #ORVO_ERROR_QUEUE_STOPPED once
 *         the queue is closed (events still in it are not handed out);
 *         #ORVO_ERROR_INVALID_ARGUMENT for a null queue, `events` or `count`, or a zero
 *         `capacity`.
 */
ORVOUSB_EXPORT orvo_error orvo_event_queue_take(orvo_event_queue* queue, orvo_event* events, size_t capacity,
                                                size_t* count, int32_t timeout_ms);

/** What a raising thread calls to deliver events itself; see orvo_event_queue_set_drain(). */
typedef void (*orvo_queue_drain_fn)(void* user_data, const orvo_event* events, size_t count);

/** What ends a thread's state of the host's; see orvo_event_queue_set_drain(). */
typedef void (*orvo_thread_end_fn)(void* user_data);

/**
 * Lets a raising thread deliver the events itself while the taker keeps up, which spares
 * each event a second thread's wake-up. When an event is pushed onto an empty queue while
 * the taker waits in orvo_event_queue_take() and nobody else drains, the pushing thread
 * takes the waiting events (its own, and any queued meanwhile) and calls `drain(user_data,
 * events, count)` with them, instead of waking the taker; they stay valid until `drain`
 * returns or the thread calls orvo_event_queue_take(), as it may from `drain` with a zero
 * timeout. Until `drain` returns, the taker's take returns nothing, no other push drains,
 * and the draining thread's own pushes never wait for room; events still queued then are
 * the taker's. So events are handed out one batch at a time and in order, on either
 * thread; a drain that waits (for a lock, say) holds up the device whose event it raised,
 * and a taker that polls with a zero timeout counts as busy, not waiting. A queue
 * destroyed during a drain is freed when the drain returns. A null `drain` ends it: from
 * then on every event waits for the taker.
 *
 * `thread_end(user_data)`, when not null, runs once on each thread that has drained, as it
 * ends, if the queue still exists (its destruction waits for a run under way): a language
 * runtime can keep its state of such a thread for the thread's life, then free it. It must
 * not call the queue.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null queue; #ORVO_ERROR_NO_MEMORY.
 */
ORVOUSB_EXPORT orvo_error orvo_event_queue_set_drain(orvo_event_queue* queue, orvo_queue_drain_fn drain,
                                                     orvo_thread_end_fn thread_end, void* user_data);

/**
 * Closes the queue, from any thread: a waiting take returns #ORVO_ERROR_QUEUE_STOPPED,
 * and so does every later one; a push waiting for room goes on, and every later push
 * drops its event. Closing it again does nothing.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null queue.
 */
ORVOUSB_EXPORT orvo_error orvo_event_queue_close(orvo_event_queue* queue);

/**
 * Frees the queue with the events and references still in it. Call it only when nothing
 * can push to it any more (its callbacks removed, or their manager destroyed) and no
 * take is running. Null does nothing.
 */
ORVOUSB_EXPORT void orvo_event_queue_destroy(orvo_event_queue* queue);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Device manager */
/** @{ */

/** The device manager: finds, connects and follows the timing devices. */
typedef struct orvo_manager orvo_manager;

/** A unit of work that the library hands to ::orvo_dispatch's `invoke`. */
typedef void (*orvo_work_fn)(void* work_data);

/**
 * A synchronization target: the host's own thread (a GUI or event loop) on which it
 * wants its callbacks to run. When an event arises that has a callback, the library
 * calls `invoke_required` on the raising thread; when it returns nonzero, it calls
 * `invoke` there, which must run `work(work_data)` on the host's thread and return only
 * once it has run (the raising thread waits meanwhile: a reading thread waiting here
 * holds up its device). `invoke` returns 0 when the work ran, nonzero when it could not
 * (the loop is shutting down, say): the event is then dropped, reported as a diagnostic
 * on a library thread, and in a host call (orvo_manager_start(), orvo_device_close())
 * returned as #ORVO_ERROR_DISPATCH. The host's thread must never wait for a thread that
 * waits in `invoke`.
 *
 * Both functions may be called from several threads at once. After
 * orvo_manager_destroy() returns they are not called again, but an `invoke` that began
 * before may still be running; its work then runs no callback.
 */
typedef struct orvo_dispatch {
    /** Nonzero when the calling thread is not the host's thread. Required. */
    int (*invoke_required)(void* user_data);
    /** Runs `work(work_data)` on the host's thread, returns once it has run: 0, or nonzero when it could not. Required. */
    int (*invoke)(void* user_data, orvo_work_fn work, void* work_data);
    /** Passed to both. */
    void* user_data;
} orvo_dispatch;

/**
 * Creates a manager. Nothing starts until orvo_manager_start().
 * @param dispatch null for none (callbacks run on the raising threads), else copied.
 * @param[out] manager receives the new manager.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `manager` is null, or `dispatch` lacks a
 *         function; #ORVO_ERROR_NO_MEMORY.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_create(const orvo_dispatch* dispatch, orvo_manager** manager);

/**
 * Disposes and frees the manager. It closes no device: open devices keep reading until
 * closed or unplugged, though no callback of this manager runs any more. When it
 * returns, no callback of this manager is running on any other thread, so their
 * `user_data` may be freed; hence do not hold, while calling it, anything that a
 * running callback waits for, and never call it from a callback of its own manager.
 * Until it returns, those callbacks may still call any other function of the manager.
 * Null does nothing.
 */
ORVOUSB_EXPORT void orvo_manager_destroy(orvo_manager* manager);

/**
 * Sets the callback for one kind of event, replacing the one before; a null `callback`
 * removes it (an event without a callback is not raised at all, and not dispatched).
 * A raise that began before may still call the previous callback.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null manager or an unknown kind.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_set_callback(orvo_manager* manager, orvo_event_kind kind,
                                                    orvo_event_fn callback, void* user_data);

/**
 * Starts the manager: on the first call, and the first after orvo_manager_dispose(),
 * sets up hot-plug notification and runs an enumeration pass on the calling thread,
 * whose #ORVO_EVENT_DEVICE_CONNECTED callbacks run before it returns. Any other call
 * does nothing. After a failure the manager counts as started all the same.
 * @return #ORVO_ERROR_NOTIFICATION_SETUP, #ORVO_ERROR_NOTIFICATION_REGISTRATION,
 *         #ORVO_ERROR_DEVICE_LIST, #ORVO_ERROR_BACKEND, #ORVO_ERROR_DISPATCH, with the
 *         exact message in orvo_last_error_message().
 */
ORVOUSB_EXPORT orvo_error orvo_manager_start(orvo_manager* manager);

/**
 * Releases hot-plug notification; no pass runs and no hot-plug callback begins until the
 * next orvo_manager_start(). A hot-plug callback already running is not waited for and
 * may finish after this returns (it may be waiting for the calling thread); to wait for
 * every callback, destroy the manager. Closes no device: they stay connected, and their
 * events still arrive. A second call does nothing. Safe from a callback.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_dispose(orvo_manager* manager);

/**
 * Ends everything: orvo_manager_dispose(), then closes every connected device (each
 * disconnection's callbacks run on this thread), then waits until their reading threads
 * have ended, so that none of their data callbacks runs any more. The manager stays
 * usable: a later orvo_manager_start() starts again. Python's Manager.shutdown() and
 * .NET's OrvoUsb.Shutdown() are this call. It does not wait for the reading threads
 * when called from a callback on a library thread, nor on the ::orvo_dispatch's thread
 * (where `invoke_required` returns 0): a reading thread may be waiting for that very
 * thread. The devices are closed all the same.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `manager` is null; #ORVO_ERROR_DISPATCH (or
 *         the error it led to) when a disconnection could not be dispatched.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_shutdown(orvo_manager* manager);

/**
 * Sends `length` bytes of `data` to every connected device in connection order, with a
 * carriage return appended unless the data ends with one (empty data sends a lone
 * carriage return). Each write blocks for up to 500 ms; a device that fails to take it
 * is reported as #ORVO_DIAGNOSTIC_WRITE_FAILED and the others still get it.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `manager` is null, or `data` is null and
 *         `length` is not 0.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_send(orvo_manager* manager, const char* data, size_t length);

/**
 * The connected devices in connection order, as a new array of `*count` references
 * followed by a null entry; free it with orvo_device_list_free(), which drops the
 * references. The array is a copy: later changes of the manager's list do not show in it.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null argument; #ORVO_ERROR_NO_MEMORY.
 */
ORVOUSB_EXPORT orvo_error orvo_manager_connected_devices(orvo_manager* manager, orvo_device*** devices,
                                                         size_t* count);

/** Drops every reference of a list from orvo_manager_connected_devices() and frees it. Null does nothing. */
ORVOUSB_EXPORT void orvo_device_list_free(orvo_device** devices);

/** The number of devices the last complete pass found attached, connected or not; 0 for null. */
ORVOUSB_EXPORT int32_t orvo_manager_attached_count(orvo_manager* manager);

/** The number of connected devices; 0 for null. */
ORVOUSB_EXPORT int32_t orvo_manager_connected_count(orvo_manager* manager);

/** @} */

/* ------------------------------------------------------------------------------------ */
/** @name Simulated bus
 * Virtual timing devices in the process, for testing hosts and bindings without
 * hardware. Select the simulated backend first (orvo_select_backend(#ORVO_BACKEND_SIM)
 * or ORVO_USB_BACKEND=sim); a started manager then follows plugs and unplugs as it
 * follows real ones. */
/** @{ */

/** One virtual device: a handle owned by the caller (orvo_sim_device_free()). */
typedef struct orvo_sim_device orvo_sim_device;

/** What a virtual device looks like; a null options pointer means all defaults. */
typedef struct orvo_sim_options {
    uint16_t vendor_id;         /**< Its vendor id; 0 for the default 0x16D0. */
    uint16_t product_id;        /**< Its product id; 0 for the default 0x0F1E. */
    const char* serial_number;  /**< Its serial number (zero-terminated); null or "" for none. */
} orvo_sim_options;

/** The operations of a virtual device that orvo_sim_fail_next() can make fail. */
typedef enum orvo_sim_operation {
    ORVO_SIM_OPEN = 0,                   /**< Opening the device (also when binding a pipe). */
    ORVO_SIM_GET_DEVICE_DESCRIPTOR = 1,  /**< Reading its device descriptor. */
    ORVO_SIM_SET_CONFIGURATION = 2,      /**< Configuring it. */
    ORVO_SIM_UNCONFIGURE_DEVICE = 3,     /**< Unconfiguring it. */
    ORVO_SIM_BIND_WRITER = 4,            /**< Binding the OUT pipe 0x01. */
    ORVO_SIM_BIND_READER = 5,            /**< Binding the IN pipe 0x81. */
    ORVO_SIM_READ = 6,                   /**< A read from IN 0x81. */
    ORVO_SIM_WRITE = 7                   /**< A write to OUT 0x01. */
} orvo_sim_operation;

/**
 * Plugs a new virtual device in and announces its arrival on the calling thread.
 * @param options null for the defaults.
 * @param[out] device receives a handle to it; the bus keeps the device plugged until
 *             orvo_sim_unplug(), also after the handle is freed.
 * @return #ORVO_ERROR_INVALID_ARGUMENT when `device` is null.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_plug(const orvo_sim_options* options, orvo_sim_device** device);

/** Frees the handle; the device stays plugged in. Null does nothing. */
ORVOUSB_EXPORT void orvo_sim_device_free(orvo_sim_device* device);

/**
 * Unplugs the device: its transfers fail with "Device is removed.", its connection
 * closes itself (#ORVO_EVENT_DEVICE_DISCONNECTED on its reading thread) and the removal
 * is announced on the calling thread. Unplugging an unplugged device does nothing.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_unplug(orvo_sim_device* device);

/** Unplugs every plugged device and clears the bus's faults: a clean bus for the next test. */
ORVOUSB_EXPORT orvo_error orvo_sim_reset(void);

/** The device path, unique on the bus; orvo_device_path() of its connection gives the same. "" for null. */
ORVOUSB_EXPORT const char* orvo_sim_device_path(const orvo_sim_device* device);

/** Nonzero from orvo_sim_plug() until orvo_sim_unplug(). */
ORVOUSB_EXPORT int orvo_sim_is_plugged(const orvo_sim_device* device);

/**
 * Queues `length` bytes (1 or more) for the device's IN endpoint; the next read takes
 * them as one chunk (a read that asks for fewer takes the front part).
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null device, null data or length 0.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_queue_chunk(orvo_sim_device* device, const char* data, size_t length);

/**
 * The next `times` calls of `operation` on the device fail with `status` (nonzero, e.g.
 * #ORVO_USB_STATUS_IO_ERROR), before they have any other effect. A later call for the
 * same operation replaces it; `times` 0 clears it.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null device, an unknown operation, status
 *         0 or negative `times`.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_fail_next(orvo_sim_device* device, orvo_sim_operation operation,
                                             uint32_t status, int times);

/** The next `times` device lists cannot be taken (a pass then fails with #ORVO_ERROR_DEVICE_LIST). */
ORVOUSB_EXPORT orvo_error orvo_sim_fail_next_device_list(int times);

/**
 * The number of writes the device's OUT endpoint took so far (one per transfer).
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null argument.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_write_count(const orvo_sim_device* device, size_t* count);

/**
 * Copies write number `index` (0 = oldest) to `buffer`, at most `capacity` bytes, and
 * stores its full length in `*length` (call again with more room when it exceeds
 * `capacity`). `buffer` may be null when `capacity` is 0.
 * @return #ORVO_ERROR_INVALID_ARGUMENT for a null device or length, or an index past the
 *         last write.
 */
ORVOUSB_EXPORT orvo_error orvo_sim_get_write(const orvo_sim_device* device, size_t index, char* buffer,
                                             size_t capacity, size_t* length);

/** Forgets the recorded writes. */
ORVOUSB_EXPORT orvo_error orvo_sim_clear_writes(orvo_sim_device* device);

/**
 * Waits up to `timeout_ms` milliseconds until at least `count` writes are recorded.
 * @return nonzero if so, 0 on time-out or a null device.
 */
ORVOUSB_EXPORT int orvo_sim_wait_for_writes(const orvo_sim_device* device, size_t count, int timeout_ms);

/**
 * Waits up to `timeout_ms` milliseconds until every queued chunk has been taken by a
 * read (its callbacks may still be running).
 * @return nonzero if so, 0 on time-out or a null device.
 */
ORVOUSB_EXPORT int orvo_sim_wait_until_input_drained(const orvo_sim_device* device, int timeout_ms);

/** @} */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZAREL_ORVOUSB_H */
