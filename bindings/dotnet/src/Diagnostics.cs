using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zarel
{
    /// <summary>The kinds of diagnostic; later library versions may add more.</summary>
    public enum DiagnosticKind
    {
        /// <summary>A write failed or timed out: "Writer->WriteSync failed.".</summary>
        WriteFailed = 1,
        /// <summary>A handler failed on a library thread; the failure was dropped.</summary>
        HandlerException = 2,
        /// <summary>Reads from a device fail and are retried.</summary>
        ReadFailing = 3,
        /// <summary>A present device was not connected.</summary>
        DeviceRefused = 4,
        /// <summary>Hot-plug following failed.</summary>
        HotPlug = 5,
        /// <summary>An ORVO_USB_IDS entry could not be read.</summary>
        DeviceFilter = 6,
        /// <summary>A device sent a packet larger than a read could take.</summary>
        ReadOverflow = 7,
        /// <summary>A device's IN endpoint stalled; the stall was cleared.</summary>
        EndpointStalled = 8,
        /// <summary>A device's clock was set.</summary>
        ClockStep = 9,
    }

    /// <summary>One diagnostic.</summary>
    public class DiagnosticEventArgs : EventArgs
    {
        /// <summary>What kind it is.</summary>
        public DiagnosticKind Kind { get; set; }
        /// <summary>The kind's name, e.g. "WriteFailed" (also for kinds newer than this binding).</summary>
        public string KindName { get; set; }
        /// <summary>A sentence for people; for WriteFailed exactly "Writer->WriteSync failed.".</summary>
        public string Message { get; set; }
        /// <summary>The device's Id; 0 when none or unknown.</summary>
        public int DeviceId { get; set; }
        /// <summary>The USB status behind it, where there is one.</summary>
        public uint? Status { get; set; }
        /// <summary>For HandlerException, what failed (for a .NET handler: its exception's type and message).</summary>
        public string Exception { get; set; }
    }

    /// <summary>
    /// What the library notices but does not throw. Without a subscriber the library prints
    /// the one line "Writer->WriteSync failed." on standard output for a failed write, and
    /// nothing else; with one, every diagnostic goes to it instead.
    /// </summary>
    public static class Diagnostics
    {
        private static readonly object handlersLock = new object();
        private static readonly NativeMethods.DiagnosticFn diagnosticFn = OnNativeDiagnostic;  // never collected
        private static EventHandler<DiagnosticEventArgs> handlers;

        /// <summary>
        /// Raised on the thread that noticed (a library thread or the caller's); handlers should
        /// return quickly. The sender is null. An exception from a handler is dropped.
        /// </summary>
        public static event EventHandler<DiagnosticEventArgs> Reported
        {
            add
            {
                NativeLibrary.Require();
                lock (handlersLock)
                {
                    bool first = handlers == null;
                    handlers += value;
                    if (first && handlers != null)
                        OrvoUsbException.Check(NativeMethods.orvo_set_diagnostic_handler(diagnosticFn, IntPtr.Zero));
                }
            }
            remove
            {
                lock (handlersLock)
                {
                    handlers -= value;
                    if (handlers == null) NativeMethods.orvo_set_diagnostic_handler(null, IntPtr.Zero);
                }
            }
        }

        private static void OnNativeDiagnostic(IntPtr userData, IntPtr nativeDiagnostic)
        {
            try
            {
                // No lock here: removing the last handler waits for a running call to end.
                EventHandler<DiagnosticEventArgs> current = Volatile.Read(ref handlers);
                if (current == null) return;
                var d = (NativeMethods.Diagnostic)Marshal.PtrToStructure(nativeDiagnostic, typeof(NativeMethods.Diagnostic));
                current(null, new DiagnosticEventArgs
                {
                    Kind = (DiagnosticKind)d.Kind,
                    KindName = NativeMethods.Text(NativeMethods.orvo_diagnostic_kind_name(d.Kind)),
                    Message = Utf8(d.Message, d.MessageLength),
                    DeviceId = d.DeviceId,
                    Status = d.HasStatus != 0 ? d.Status : (uint?)null,
                    Exception = Utf8(d.Exception, d.ExceptionLength),
                });
            }
            catch
            {
                // A diagnostic handler must not unwind into native code; nowhere is left to report it.
            }
        }

        private static string Utf8(IntPtr text, UIntPtr length)
        {
            int count = checked((int)length.ToUInt64());
            if (text == IntPtr.Zero || count == 0) return string.Empty;
            var bytes = new byte[count];
            Marshal.Copy(text, bytes, 0, count);
            return System.Text.Encoding.UTF8.GetString(bytes);
        }
    }
}
