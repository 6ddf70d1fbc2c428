// P/Invoke declarations of the C interface (include/zarel/orvousb.h). Nothing here is
// public: the binding's classes wrap it.
using System;
using System.Runtime.InteropServices;

namespace Zarel
{
    internal static class NativeMethods
    {
        // "orvousb" resolves to liborvousb.so on Linux (through the dllmap in
        // Zarel.OrvoUsb.dll.config under Mono) and to orvousb.dll on Windows.
        private const string Library = "orvousb";

        internal const int OK = 0;

        [StructLayout(LayoutKind.Sequential)]
        internal struct Event
        {
            public int Kind;
            public IntPtr Device;
            public IntPtr Data;
            public UIntPtr Length;
            public int Connected;
            public long ReadTimeNs;
            public int DeviceTicks;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ClockEstimate
        {
            public long HostTimeNs;
            public long DeviceTimeOfDayNs;
            public long OffsetFromSteadyNs;
            public long OffsetFromUtcNs;
            public double DriftPpm;
            public long UncertaintyNs;
            public int Heartbeats;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Diagnostic
        {
            public int Kind;
            public IntPtr Message;
            public UIntPtr MessageLength;
            public int DeviceId;
            public int HasStatus;
            public uint Status;
            public IntPtr Exception;
            public UIntPtr ExceptionLength;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Dispatch
        {
            public IntPtr InvokeRequired;
            public IntPtr Invoke;
            public IntPtr UserData;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct SimOptions
        {
            public ushort VendorId;
            public ushort ProductId;
            public IntPtr SerialNumber;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EventFn(IntPtr userData, IntPtr nativeEvent);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void DiagnosticFn(IntPtr userData, IntPtr diagnostic);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void WorkFn(IntPtr workData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int InvokeRequiredFn(IntPtr userData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int InvokeFn(IntPtr userData, IntPtr work, IntPtr workData);

        // Errors and versions
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_strerror(int code);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_last_error_message();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern uint orvo_last_error_status();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_usb_status_text(uint status);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_version_string();

        // Backend and filter
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_select_backend(int backend);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_active_backend(out int backend);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_backend_available(int backend);

        // Diagnostics
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_set_diagnostic_handler(DiagnosticFn handler, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_diagnostic_kind_name(int kind);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void orvo_report_callback_failure(int deviceId, byte[] exception, UIntPtr length);

        // Devices
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_device_ref(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void orvo_device_unref(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_send(IntPtr device, byte[] data, UIntPtr length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_close(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_is_closed(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_set_callback(IntPtr device, int kind, EventFn callback, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_id(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ushort orvo_device_vendor_id(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern ushort orvo_device_product_id(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_device_path(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_device_serial_number(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long orvo_steady_time_ns();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_start_clock_estimate(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_stop_clock_estimate(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_device_clock_estimate(IntPtr device, long atNs, out ClockEstimate estimate);

        // Manager
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_create(ref Dispatch dispatch, out IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "orvo_manager_create")]
        internal static extern int orvo_manager_create_plain(IntPtr noDispatch, out IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void orvo_manager_destroy(IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_set_callback(IntPtr manager, int kind, EventFn callback, IntPtr userData);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_start(IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_dispose(IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_shutdown(IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_send(IntPtr manager, byte[] data, UIntPtr length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_connected_devices(IntPtr manager, out IntPtr devices, out UIntPtr count);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void orvo_device_list_free(IntPtr devices);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_attached_count(IntPtr manager);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_manager_connected_count(IntPtr manager);

        // Simulated bus
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_plug(ref SimOptions options, out IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void orvo_sim_device_free(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_unplug(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_reset();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr orvo_sim_device_path(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_is_plugged(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_queue_chunk(IntPtr device, byte[] data, UIntPtr length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_fail_next(IntPtr device, int operation, uint status, int times);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_fail_next_device_list(int times);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_write_count(IntPtr device, out UIntPtr count);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_get_write(IntPtr device, UIntPtr index, byte[] buffer, UIntPtr capacity, out UIntPtr length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_clear_writes(IntPtr device);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_wait_for_writes(IntPtr device, UIntPtr count, int timeoutMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int orvo_sim_wait_until_input_drained(IntPtr device, int timeoutMs);

        // Zero-terminated UTF-8/ASCII text the library owns.
        internal static string Text(IntPtr text)
        {
            return text == IntPtr.Zero ? string.Empty : Marshal.PtrToStringAnsi(text);
        }
    }
}
