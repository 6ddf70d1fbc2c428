using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zarel
{
    /// <summary>The USB backends.</summary>
    public enum UsbBackend
    {
        /// <summary>The simulated bus (<see cref="Sim.SimulatedBus"/>): virtual devices, no hardware.</summary>
        Simulated = 0,
        /// <summary>Real devices through libusb (Linux).</summary>
        Libusb = 1,
        /// <summary>Real devices through WinUSB (Windows).</summary>
        WinUsb = 2,
    }

    /// <summary>
    /// The device manager: finds and connects the attached timing devices, and once started
    /// those plugged in later; relays every connected device's events; sends commands.
    /// </summary>
    /// <remarks>
    /// <para>Events run on the library's threads (a device's reading thread "Read", the
    /// hot-plug thread "PnP Notifications", or the thread of the call that caused them).
    /// Given an <see cref="ISynchronizeInvoke"/> (a Windows Forms control, say), every
    /// event whose handlers are subscribed runs through its <c>Invoke</c> whenever its
    /// <c>InvokeRequired</c> is true, and the raising thread waits until the handlers
    /// have returned: a device's data waits meanwhile, and none is lost.</para>
    /// <para>An exception thrown by a handler is reported as a diagnostic
    /// (<see cref="Diagnostics"/>) and goes no further.</para>
    /// <para><see cref="Dispose"/> is the library's Dispose: it ends hot-plug following,
    /// closes no device, and a later <see cref="Start"/> starts again. To end everything,
    /// call <see cref="Shutdown"/>. When the object is collected, its finalizer releases
    /// the native manager, after which none of its handlers runs. The library's threads
    /// never keep the process from exiting: at exit, devices still open are closed.</para>
    /// </remarks>
    public sealed class OrvoUsb : IDisposable
    {
        private readonly ManagerCore core;

        /// <summary>A manager whose events run on the threads that raise them.</summary>
        public OrvoUsb() : this((ISynchronizeInvoke)null)
        {
        }

        /// <summary>A manager whose events run through <paramref name="synchronizingObject"/> when it requires it; null for none.</summary>
        public OrvoUsb(ISynchronizeInvoke synchronizingObject)
        {
            core = new ManagerCore(this, synchronizingObject);
        }

        /// <summary>
        /// A manager whose events run through <paramref name="context"/>'s <c>Send</c> (WPF,
        /// Avalonia, a console loop with a context) on every thread whose current context is
        /// not it; null for none.
        /// </summary>
        public OrvoUsb(SynchronizationContext context)
            : this(context == null ? null : new SynchronizationContextTarget(context))
        {
        }

        /// <summary>Releases the native manager; safe on the finalizer thread.</summary>
        ~OrvoUsb()
        {
            core.Destroy();
        }

        /// <summary>Chooses the process's USB backend, before the first USB operation.</summary>
        public static void SelectUsbBackend(UsbBackend backend)
        {
            NativeLibrary.Require();
            OrvoUsbException.Check(NativeMethods.orvo_select_backend((int)backend));
        }

        /// <summary>The backend in use, choosing it now if none was chosen yet.</summary>
        public static UsbBackend ActiveUsbBackend
        {
            get
            {
                NativeLibrary.Require();
                int backend;
                OrvoUsbException.Check(NativeMethods.orvo_active_backend(out backend));
                return (UsbBackend)backend;
            }
        }

        /// <summary>True when the backend is built into the native library.</summary>
        public static bool IsUsbBackendAvailable(UsbBackend backend)
        {
            NativeLibrary.Require();
            return NativeMethods.orvo_backend_available((int)backend) != 0;
        }

        /// <summary>The native library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string LibraryVersion
        {
            get
            {
                NativeLibrary.Require();
                return NativeMethods.Text(NativeMethods.orvo_version_string());
            }
        }

        /// <summary>
        /// On the first call, and the first after <see cref="Dispose"/>: sets up hot-plug
        /// following and connects every attached device, raising DeviceConnected for each
        /// before it returns. Any other call does nothing.
        /// </summary>
        /// <exception cref="OrvoUsbException">With the library's message, e.g.
        /// "CPnPNotificator.EnableDeviceNotifcation failed." or "Unable to create device list.
        /// CreateDeviceList returned NULL."; the manager counts as started all the same.</exception>
        public void Start()
        {
            OrvoUsbException.Check(NativeMethods.orvo_manager_start(core.Handle));
            GC.KeepAlive(this);  // the finalizer must not release the manager during the call
        }

        /// <summary>
        /// Sends <paramref name="command"/> to every connected device in connection order,
        /// with a carriage return appended unless it ends with one. Each write blocks up to
        /// 500 ms; a device that fails to take it is reported as a diagnostic.
        /// </summary>
        /// <exception cref="ArgumentException">A character above U+00FF.</exception>
        public void Send(string command)
        {
            byte[] bytes = DeviceText.Encode(command);
            OrvoUsbException.Check(NativeMethods.orvo_manager_send(core.Handle, bytes, (UIntPtr)bytes.Length));
            GC.KeepAlive(this);
        }

        /// <summary>A copy of the list of connected devices, in connection order.</summary>
        public List<OrvoUsbDevice> GetConnectedDevices()
        {
            IntPtr list;
            UIntPtr count;
            OrvoUsbException.Check(NativeMethods.orvo_manager_connected_devices(core.Handle, out list, out count));
            try
            {
                var devices = new List<OrvoUsbDevice>();
                for (int i = 0; i < (int)count.ToUInt64(); ++i)
                    devices.Add(OrvoUsbDevice.FromNative(Marshal.ReadIntPtr(list, i * IntPtr.Size)));
                return devices;
            }
            finally
            {
                NativeMethods.orvo_device_list_free(list);
                GC.KeepAlive(this);
            }
        }

        /// <summary>The number of devices the last complete pass found attached, connected or not.</summary>
        public int AttachedDevicesCount
        {
            get
            {
                int count = NativeMethods.orvo_manager_attached_count(core.Handle);
                GC.KeepAlive(this);
                return count;
            }
        }

        /// <summary>The number of connected devices.</summary>
        public int ConnectedDevicesCount
        {
            get
            {
                int count = NativeMethods.orvo_manager_connected_count(core.Handle);
                GC.KeepAlive(this);
                return count;
            }
        }

        /// <summary>
        /// Ends hot-plug following until the next <see cref="Start"/>: no PnPDeviceAttached or
        /// PnPDeviceDetached handler begins once it has returned; one already running is not
        /// waited for (it may be waiting for this thread). Closes no device: their events
        /// still arrive. Safe from any thread, also from a handler; a second call does
        /// nothing. <see cref="Shutdown"/> ends everything.
        /// </summary>
        public void Dispose()
        {
            IntPtr handle;
            try
            {
                handle = core.Handle;
            }
            catch (ObjectDisposedException)
            {
                return;
            }
            OrvoUsbException.Check(NativeMethods.orvo_manager_dispose(handle));
            GC.KeepAlive(this);
        }

        /// <summary>
        /// Ends everything: <see cref="Dispose"/>, then closes every connected device (each
        /// raising DeviceDisconnected on this thread), then waits until their reading threads
        /// have ended, so that none of their handlers runs any more. The manager stays
        /// usable; a later <see cref="Start"/> starts again. Called from a handler on a
        /// library thread, or on the synchronization target's thread, it does not wait for
        /// the reading threads (one may be waiting for that very thread). The C interface's
        /// orvo_manager_shutdown, Python's Manager.shutdown.
        /// </summary>
        public void Shutdown()
        {
            OrvoUsbException.Check(NativeMethods.orvo_manager_shutdown(core.Handle));
            GC.KeepAlive(this);
        }

        /// <summary>A device was connected (after the pass that connected it).</summary>
        public event EventHandler<DeviceChangedEventArgs> DeviceConnected
        {
            add { core.AddHandler(ManagerCore.DeviceConnectedKind, value); }
            remove { core.RemoveHandler(ManagerCore.DeviceConnectedKind, value); }
        }

        /// <summary>A connected device's connection was closed.</summary>
        public event EventHandler<DeviceChangedEventArgs> DeviceDisconnected
        {
            add { core.AddHandler(ManagerCore.DeviceDisconnectedKind, value); }
            remove { core.RemoveHandler(ManagerCore.DeviceDisconnectedKind, value); }
        }

        /// <summary>Every chunk a device sends, as read (1 to 16 bytes).</summary>
        public event EventHandler<DataReceivedEventArgs> RawReceived
        {
            add { core.AddHandler(ManagerCore.RawReceivedKind, value); }
            remove { core.RemoveHandler(ManagerCore.RawReceivedKind, value); }
        }

        /// <summary>Every complete line that is no heartbeat, without its carriage return.</summary>
        public event EventHandler<DataReceivedEventArgs> LineReceived
        {
            add { core.AddHandler(ManagerCore.LineReceivedKind, value); }
            remove { core.RemoveHandler(ManagerCore.LineReceivedKind, value); }
        }

        /// <summary>Every heartbeat, with the device's time of day.</summary>
        public event EventHandler<HeartbeatReceivedEventArgs> HeartbeatReceived
        {
            add { core.AddHandler(ManagerCore.HeartbeatReceivedKind, value); }
            remove { core.RemoveHandler(ManagerCore.HeartbeatReceivedKind, value); }
        }

        /// <summary>A device of the timing devices' class arrived (after the pass that followed).</summary>
        public event EventHandler PnPDeviceAttached
        {
            add { core.AddHandler(ManagerCore.PnPAttachedKind, value); }
            remove { core.RemoveHandler(ManagerCore.PnPAttachedKind, value); }
        }

        /// <summary>A device of the timing devices' class was removed (after the pass that followed).</summary>
        public event EventHandler PnPDeviceDetached
        {
            add { core.AddHandler(ManagerCore.PnPDetachedKind, value); }
            remove { core.RemoveHandler(ManagerCore.PnPDetachedKind, value); }
        }
    }
}
