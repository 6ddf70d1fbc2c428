using System;

namespace Zarel
{
    /// <summary>What made an operation fail (the C interface's <c>orvo_error</c>).</summary>
    public enum OrvoUsbErrorCode
    {
        /// <summary>A USB operation failed; <see cref="OrvoUsbException.Status"/> has its status.</summary>
        UsbStatus = 1,
        /// <summary>The device list could not be taken.</summary>
        DeviceList = 2,
        /// <summary>The hot-plug notification thread did not start or report back.</summary>
        NotificationSetup = 3,
        /// <summary>Hot-plug notification could not be registered.</summary>
        NotificationRegistration = 4,
        /// <summary>The USB backend cannot be chosen or is not built in.</summary>
        Backend = 5,
        /// <summary>A library thread could not be started.</summary>
        Thread = 6,
        /// <summary>A synchronization queue was stopped before it ran the call.</summary>
        QueueStopped = 7,
        /// <summary>An argument was out of range.</summary>
        InvalidArgument = 8,
        /// <summary>The synchronization target did not run the work.</summary>
        Dispatch = 9,
        /// <summary>Memory ran out.</summary>
        NoMemory = 10,
        /// <summary>Any other failure inside the library.</summary>
        Internal = 11,
    }

    /// <summary>
    /// A failure of the library. <see cref="Exception.Message"/> is the library's exact
    /// message, for example "Unable to create device list. CreateDeviceList returned NULL.".
    /// </summary>
    public class OrvoUsbException : Exception
    {
        /// <summary>An exception with the library's message, code and USB status.</summary>
        public OrvoUsbException(string message, OrvoUsbErrorCode code, uint status) : base(message)
        {
            Code = code;
            Status = status;
        }

        /// <summary>What kind of failure it was.</summary>
        public OrvoUsbErrorCode Code { get; private set; }

        /// <summary>The USB status behind it (<see cref="Code"/> is UsbStatus), else 0.</summary>
        public uint Status { get; private set; }

        // Turns a failing result of the C interface into the exception, with this thread's
        // last message and status, which the failing call has just set.
        internal static void Check(int result)
        {
            if (result == NativeMethods.OK) return;
            string message = NativeMethods.Text(NativeMethods.orvo_last_error_message());
            if (message.Length == 0) message = NativeMethods.Text(NativeMethods.orvo_strerror(result));
            throw new OrvoUsbException(message, (OrvoUsbErrorCode)result, NativeMethods.orvo_last_error_status());
        }
    }
}
