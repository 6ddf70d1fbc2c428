using System;

namespace Zarel
{
    /// <summary>A raw chunk (<c>RawReceived</c>) or a complete line (<c>LineReceived</c>) from one device.</summary>
    public class DataReceivedEventArgs : EventArgs
    {
        /// <summary>
        /// The device's bytes as characters U+0000 to U+00FF (see <see cref="DeviceText"/>):
        /// for RawReceived one chunk as read, 1 to 16 bytes, carriage returns and all; for
        /// LineReceived one line without its carriage return.
        /// </summary>
        public string Data { get; set; }

        /// <summary>The device it came from.</summary>
        public OrvoUsbDevice Device { get; set; }
    }

    /// <summary>A device was connected (<c>DeviceConnected</c>) or its connection closed (<c>DeviceDisconnected</c>).</summary>
    public class DeviceChangedEventArgs : EventArgs
    {
        /// <summary>True on connection, false on disconnection.</summary>
        public bool Connected { get; set; }

        /// <summary>The device.</summary>
        public OrvoUsbDevice Device { get; set; }
    }

    /// <summary>A heartbeat: a line holding "ORVO:" and the device's time of day.</summary>
    public class HeartbeatReceivedEventArgs : EventArgs
    {
        /// <summary>The device it came from.</summary>
        public OrvoUsbDevice Device { get; set; }

        /// <summary>The device's time of day as HH:MM:SS.t, for example "13:05:09.4".</summary>
        public string Time { get; set; }
    }
}
