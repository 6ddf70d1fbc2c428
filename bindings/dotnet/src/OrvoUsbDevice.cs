using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zarel
{
    /// <summary>
    /// One connection to one timing device. The manager makes them and hands them out in
    /// its events and in <see cref="OrvoUsb.GetConnectedDevices"/>; one connection is
    /// always the same object for as long as the host holds it.
    /// </summary>
    /// <remarks>
    /// Its own events (<see cref="RawReceived"/>, <see cref="LineReceived"/>,
    /// <see cref="HeartbeatReceived"/>, <see cref="DeviceDisconnected"/>) have the device as
    /// sender and run on the thread that raises them, never through the manager's
    /// synchronization target: the reading thread for data, the closing thread for the
    /// disconnection, each right after the manager's handlers of the same event. Their
    /// handlers stay while the connection is open, whether or not the host holds the
    /// object; after the disconnection none begins.
    /// </remarks>
    public sealed class OrvoUsbDevice : IDisposable
    {
        // Every wrapper alive, by its native handle, so one connection has one object.
        private static readonly Dictionary<IntPtr, WeakReference> wrappers = new Dictionary<IntPtr, WeakReference>();

        // Devices with handlers of their own, by number (the native callbacks' user data);
        // held, so that the handlers stay while the connection is open.
        private static readonly Dictionary<long, OrvoUsbDevice> subscribed = new Dictionary<long, OrvoUsbDevice>();
        private static long lastNumber;
        private static readonly NativeMethods.EventFn deviceEventFn = OnNativeDeviceEvent;  // never collected

        private readonly IntPtr handle;      // one reference of our own, dropped by the finalizer
        private readonly WeakReference self;
        private readonly Delegate[] handlers = new Delegate[ManagerCore.KindCount];
        private long number;  // while subscribed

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
        /// Closes the connection; the DeviceDisconnected of the manager and of this device run
        /// on this thread before it returns. Only the first call does anything; safe from a
        /// handler.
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

        /// <summary>Every chunk as read (1 to 16 bytes), on the reading thread.</summary>
        public event EventHandler<DataReceivedEventArgs> RawReceived
        {
            add { AddHandler(ManagerCore.RawReceivedKind, value); }
            remove { RemoveHandler(ManagerCore.RawReceivedKind, value); }
        }

        /// <summary>Every complete line that is no heartbeat, on the reading thread.</summary>
        public event EventHandler<DataReceivedEventArgs> LineReceived
        {
            add { AddHandler(ManagerCore.LineReceivedKind, value); }
            remove { RemoveHandler(ManagerCore.LineReceivedKind, value); }
        }

        /// <summary>Every heartbeat, with the device's time of day, on the reading thread.</summary>
        public event EventHandler<HeartbeatReceivedEventArgs> HeartbeatReceived
        {
            add { AddHandler(ManagerCore.HeartbeatReceivedKind, value); }
            remove { RemoveHandler(ManagerCore.HeartbeatReceivedKind, value); }
        }

        /// <summary>The connection was closed, on the closing thread; its last event.</summary>
        public event EventHandler<DeviceChangedEventArgs> DeviceDisconnected
        {
            add { AddHandler(ManagerCore.DeviceDisconnectedKind, value); }
            remove { RemoveHandler(ManagerCore.DeviceDisconnectedKind, value); }
        }

        private void AddHandler(int kind, Delegate handler)
        {
            if (handler == null) return;
            var kinds = new List<int>();
            lock (subscribed)
            {
                if (handlers[kind] == null) kinds.Add(kind);
                handlers[kind] = Delegate.Combine(handlers[kind], handler);
                if (number == 0)
                {
                    number = ++lastNumber;
                    subscribed.Add(number, this);
                    // The disconnection always: the device is let go after it.
                    if (kind != ManagerCore.DeviceDisconnectedKind) kinds.Add(ManagerCore.DeviceDisconnectedKind);
                }
            }
            foreach (int k in kinds)
                OrvoUsbException.Check(NativeMethods.orvo_device_set_callback(handle, k, deviceEventFn, new IntPtr(number)));
            if (IsClosed) Unsubscribe();  // no disconnection is coming any more
        }

        private void RemoveHandler(int kind, Delegate handler)
        {
            if (handler == null) return;
            bool last;
            lock (subscribed)
            {
                handlers[kind] = Delegate.Remove(handlers[kind], handler);
                last = handlers[kind] == null && kind != ManagerCore.DeviceDisconnectedKind;
            }
            // Waits for a call running on another thread, so the handler is not called afterwards.
            if (last) NativeMethods.orvo_device_set_callback(handle, kind, null, IntPtr.Zero);
            GC.KeepAlive(this);
        }

        private void Unsubscribe()
        {
            lock (subscribed)
            {
                if (number != 0) subscribed.Remove(number);
            }
        }

        private static void OnNativeDeviceEvent(IntPtr userData, IntPtr nativeEvent)
        {
            OrvoUsbDevice device = null;
            try
            {
                lock (subscribed) subscribed.TryGetValue(userData.ToInt64(), out device);
                if (device == null) return;
                var e = (NativeMethods.Event)Marshal.PtrToStructure(nativeEvent, typeof(NativeMethods.Event));
                if (e.Kind != ManagerCore.DeviceDisconnectedKind) LibraryThreads.NoteReadingThread(e.Device);
                try
                {
                    device.Raise(e);
                }
                finally
                {
                    if (e.Kind == ManagerCore.DeviceDisconnectedKind) device.Unsubscribe();
                }
            }
            catch (Exception exception)
            {
                // A handler's exception must not unwind into native code.
                ManagerCore.ReportFailure(device != null ? device.Id : 0, exception);
            }
        }

        private void Raise(NativeMethods.Event e)
        {
            if (e.Kind <= 0 || e.Kind >= ManagerCore.KindCount) return;
            Delegate handler = Volatile.Read(ref handlers[e.Kind]);
            if (handler == null) return;
            switch (e.Kind)
            {
                case ManagerCore.DeviceDisconnectedKind:
                    ((EventHandler<DeviceChangedEventArgs>)handler)(this, new DeviceChangedEventArgs { Connected = false, Device = this });
                    break;
                case ManagerCore.RawReceivedKind:
                case ManagerCore.LineReceivedKind:
                    ((EventHandler<DataReceivedEventArgs>)handler)(this,
                        new DataReceivedEventArgs { Data = DeviceText.FromNative(e.Data, e.Length), Device = this, ReadTimeNs = e.ReadTimeNs });
                    break;
                case ManagerCore.HeartbeatReceivedKind:
                    ((EventHandler<HeartbeatReceivedEventArgs>)handler)(this,
                        new HeartbeatReceivedEventArgs
                        {
                            Time = DeviceText.FromNative(e.Data, e.Length), Device = this,
                            DeviceTicks = e.DeviceTicks, ReadTimeNs = e.ReadTimeNs,
                        });
                    break;
            }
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
