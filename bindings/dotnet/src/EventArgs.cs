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

        /// <summary>
        /// When the host read the chunk (for a line, the one that completed it), in
        /// nanoseconds of its steady clock (<see cref="DeviceClockEstimate.SteadyTimeNs"/>).
        /// </summary>
        public long ReadTimeNs { get; set; }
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

        /// <summary>
        /// The heartbeat's count exactly as sent: the device's time of day in tenths of a
        /// millisecond, the number <see cref="Time"/> is made from.
        /// </summary>
        public int DeviceTicks { get; set; }

        /// <summary>When the host read the chunk that completed the heartbeat, in nanoseconds of its steady clock.</summary>
        public long ReadTimeNs { get; set; }
    }

    /// <summary>
    /// What a device's clock says at one host instant (<see cref="OrvoUsbDevice.ClockEstimate"/>),
    /// fitted to its earliest-arriving heartbeats. The fixed part of the delivery delay
    /// cannot be seen from the host: the estimate reads the device's clock that much late.
    /// </summary>
    public sealed class DeviceClockEstimate
    {
        /// <summary>The host's steady clock now, in nanoseconds: the clock of the events' ReadTimeNs.</summary>
        public static long SteadyTimeNs
        {
            get { return NativeMethods.orvo_steady_time_ns(); }
        }

        /// <summary>The host instant, in nanoseconds of its steady clock.</summary>
        public long HostTimeNs { get; internal set; }

        /// <summary>The device's time of day then, from zero to just under 24 hours.</summary>
        public TimeSpan DeviceTimeOfDay { get; internal set; }

        /// <summary>The device's clock minus the host's steady clock, in nanoseconds.</summary>
        public long OffsetFromSteadyNs { get; internal set; }

        /// <summary>The device's time of day minus the host's UTC time of day, within ±12 hours.</summary>
        public TimeSpan OffsetFromUtc { get; internal set; }

        /// <summary>How fast the device's clock gains on the host's, in parts per million.</summary>
        public double DriftPpm { get; internal set; }

        /// <summary>A bound on the error of the device time, the fixed delivery delay aside.</summary>
        public TimeSpan Uncertainty { get; internal set; }

        /// <summary>The heartbeats the estimate rests on.</summary>
        public int Heartbeats { get; internal set; }
    }
}
