using System;
using System.Collections.Generic;

namespace Zarel
{
    /// <summary>
    /// One connection to one timing device. The manager makes them and hands them out in
    /// its events and in <see cref="OrvoUsb.GetConnectedDevices"/>; one connection is
    /// always the same object for as long as the host holds it.
    /// </summary>
    public sealed class OrvoUsbDevice : IDisposable
    {
        // Every wrapper alive, by its native handle, so one connection has one object.
        private static readonly Dictionary<IntPtr, WeakReference> wrappers = new Dictionary<IntPtr, WeakReference>();

        private readonly IntPtr handle;      // one reference of our own, dropped by the finalizer
        private readonly WeakReference self;

        private OrvoUsbDevice(IntPtr handle)
        {
            this.handle = NativeMethods.orvo_device_ref(handle);
            self = new WeakReference(this);
            Id = NativeMethods.orvo_device_id(handle);
            VendorId = NativeMethods.orvo_device_vendor_id(handle);
            ProductId = NativeMethods.orvo_device_product_id(handle);
            Path = NativeMethods.Text(NativeMethods.orvo_device_path(handle));
            SerialNumber = NativeMethods.Text(NativeMethods.orvo_device_serial_number(handle));
        }

        /// <summary>Drops the reference to the native connection (which an open device keeps reading).</summary>
        ~OrvoUsbDevice()
        {
            lock (wrappers)
            {
                WeakReference current;
                if (wrappers.TryGetValue(handle, out current) && ReferenceEquals(current, self)) wrappers.Remove(handle);
            }
            NativeMethods.orvo_device_unref(handle);
        }

        internal static OrvoUsbDevice FromNative(IntPtr handle)
        {
            if (handle == IntPtr.Zero) return null;
            lock (wrappers)
            {
                WeakReference known;
                if (wrappers.TryGetValue(handle, out known))
                {
                    var alive = known.Target as OrvoUsbDevice;
                    if (alive != null) return alive;
                }
                var device = new OrvoUsbDevice(handle);
                wrappers[handle] = device.self;
                return device;
            }
        }

        /// <summary>The manager's number for it: 1, 2, 3, ... in connection order, never reused.</summary>
        public int Id { get; private set; }

        /// <summary>Free for the host's own use; the library never reads or writes it.</summary>
        public object Tag { get; set; }

        /// <summary>The USB vendor id.</summary>
        public ushort VendorId { get; private set; }

        /// <summary>The USB product id.</summary>
        public ushort ProductId { get; private set; }

        /// <summary>The device's bus path or interface name.</summary>
        public string Path { get; private set; }

        /// <summary>The serial number; empty when unknown.</summary>
        public string SerialNumber { get; private set; }

        /// <summary>True once the connection has been closed.</summary>
        public bool IsClosed
        {
            get
            {
                bool closed = NativeMethods.orvo_device_is_closed(handle) != 0;
                GC.KeepAlive(this);  // the finalizer must not drop the handle during the call
                return closed;
            }
        }

        /// <summary>
        /// Writes the characters of <paramref name="command"/> as bytes, exactly as given (no
        /// carriage return is added; <see cref="OrvoUsb.Send"/> adds one), with a 500 ms
        /// time-out. A failed write is reported as a diagnostic, not thrown.
        /// </summary>
        /// <exception cref="ArgumentException">A character above U+00FF.</exception>
        public void Send(string command)
        {
            byte[] bytes = DeviceText.Encode(command);
            OrvoUsbException.Check(NativeMethods.orvo_device_send(handle, bytes, (UIntPtr)bytes.Length));
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Closes the connection; the manager's DeviceDisconnected runs on this thread before
        /// it returns. Only the first call does anything; safe from a handler.
        /// </summary>
        public void Close()
        {
            OrvoUsbException.Check(NativeMethods.orvo_device_close(handle));
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Starts keeping an estimate of the device's clock from its heartbeats; counted:
        /// kept until as many <see cref="StopClockEstimate"/> calls. A step of the device's
        /// clock restarts it and is reported as a ClockStep diagnostic.
        /// </summary>
        public void StartClockEstimate()
        {
            OrvoUsbException.Check(NativeMethods.orvo_device_start_clock_estimate(handle));
            GC.KeepAlive(this);
        }

        /// <summary>Ends one <see cref="StartClockEstimate"/>; the last one drops the estimate.</summary>
        public void StopClockEstimate()
        {
            OrvoUsbException.Check(NativeMethods.orvo_device_stop_clock_estimate(handle));
            GC.KeepAlive(this);
        }

        /// <summary>
        /// The device's clock at host time <paramref name="atNs"/> (an event's ReadTimeNs;
        /// now when null); null without <see cref="StartClockEstimate"/> or before a
        /// heartbeat since.
        /// </summary>
        public DeviceClockEstimate ClockEstimate(long? atNs = null)
        {
            NativeMethods.ClockEstimate raw;
            long at = atNs ?? NativeMethods.orvo_steady_time_ns();
            bool known = NativeMethods.orvo_device_clock_estimate(handle, at, out raw) != 0;
            GC.KeepAlive(this);
            if (!known) return null;
            return new DeviceClockEstimate
            {
                HostTimeNs = raw.HostTimeNs,
                DeviceTimeOfDay = TimeSpan.FromTicks(raw.DeviceTimeOfDayNs / 100),
                OffsetFromSteadyNs = raw.OffsetFromSteadyNs,
                OffsetFromUtc = TimeSpan.FromTicks(raw.OffsetFromUtcNs / 100),
                DriftPpm = raw.DriftPpm,
                Uncertainty = TimeSpan.FromTicks(raw.UncertaintyNs / 100),
                Heartbeats = raw.Heartbeats,
            };
        }

        /// <summary>The same as <see cref="Close"/>.</summary>
        public void Dispose()
        {
            Close();
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return string.Format("#{0} {1:x4}:{2:x4} {3}", Id, VendorId, ProductId, Path);
        }
    }
}
