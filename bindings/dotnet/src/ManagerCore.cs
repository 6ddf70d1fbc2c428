using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.Runtime.InteropServices;
using System.Threading;

namespace Zarel
{
    // What native code reaches of a manager: the native handle, the handlers and the
    // synchronization target. Native code holds no .NET reference: its user_data is this
    // core's number in a registry, so a callback after the core is gone finds nothing, and
    // the OrvoUsb object (held here only weakly) can be collected and finalized.
    internal sealed class ManagerCore
    {
        internal const int DeviceConnectedKind = 1, DeviceDisconnectedKind = 2, RawReceivedKind = 3,
                           LineReceivedKind = 4, HeartbeatReceivedKind = 5, PnPAttachedKind = 6,
                           PnPDetachedKind = 7, KindCount = 8;

        private static readonly Dictionary<long, ManagerCore> registry = new Dictionary<long, ManagerCore>();
        private static long lastNumber;

        // One delegate of each signature for the life of the process: native code keeps
        // their function pointers, so they must never be collected.
        private static readonly NativeMethods.EventFn eventFn = OnNativeEvent;
        private static readonly NativeMethods.InvokeRequiredFn invokeRequiredFn = OnInvokeRequired;
        private static readonly NativeMethods.InvokeFn invokeFn = OnInvoke;

        private readonly long number;
        private readonly WeakReference owner;
        private readonly ISynchronizeInvoke target;
        private readonly Delegate[] handlers = new Delegate[KindCount];
        private readonly object handlersLock = new object();
        private readonly object lifeLock = new object();  // destruction against the end at process exit
        private IntPtr manager;
        private int destroyed;

        internal ManagerCore(OrvoUsb owner, ISynchronizeInvoke target)
        {
            NativeLibrary.Require();
            this.owner = new WeakReference(owner);
            this.target = target;
            lock (registry)
            {
                number = ++lastNumber;
                registry.Add(number, this);
            }
            int result;
            if (target != null)
            {
                var dispatch = new NativeMethods.Dispatch
                {
                    InvokeRequired = Marshal.GetFunctionPointerForDelegate(invokeRequiredFn),
                    Invoke = Marshal.GetFunctionPointerForDelegate(invokeFn),
                    UserData = new IntPtr(number),
                };
                result = NativeMethods.orvo_manager_create(ref dispatch, out manager);
            }
            else
            {
                result = NativeMethods.orvo_manager_create_plain(IntPtr.Zero, out manager);
            }
            if (result != NativeMethods.OK)
            {
                Unregister();
                OrvoUsbException.Check(result);
            }
            LibraryThreads.NoteManager(this);
        }

        internal IntPtr Handle
        {
            get
            {
                if (Volatile.Read(ref destroyed) != 0) throw new ObjectDisposedException("OrvoUsb");
                return manager;
            }
        }

        // Final: no callback of this manager runs on another thread once it returns.
        internal void Destroy()
        {
            lock (lifeLock)
            {
                if (Interlocked.Exchange(ref destroyed, 1) != 0) return;
                NativeMethods.orvo_manager_destroy(manager);
                manager = IntPtr.Zero;
            }
            Unregister();
        }

        // The process exits: hot-plug following ends and the devices close, so that their
        // threads end (see LibraryThreads). Nothing is waited for.
        internal void EndAtExit()
        {
            lock (lifeLock)
            {
                if (Volatile.Read(ref destroyed) != 0) return;
                NativeMethods.orvo_manager_dispose(manager);
                IntPtr list;
                UIntPtr count;
                if (NativeMethods.orvo_manager_connected_devices(manager, out list, out count) != NativeMethods.OK) return;
                for (int i = 0; i < (int)count.ToUInt64(); ++i)
                    NativeMethods.orvo_device_close(Marshal.ReadIntPtr(list, i * IntPtr.Size));
                NativeMethods.orvo_device_list_free(list);
            }
        }

        private void Unregister()
        {
            lock (registry) registry.Remove(number);
        }

        internal void AddHandler(int kind, Delegate handler)
        {
            if (handler == null) return;
            lock (handlersLock)
            {
                bool first = handlers[kind] == null;
                handlers[kind] = Delegate.Combine(handlers[kind], handler);
                if (first && Volatile.Read(ref destroyed) == 0)
                    OrvoUsbException.Check(NativeMethods.orvo_manager_set_callback(manager, kind, eventFn, new IntPtr(number)));
            }
        }

        internal void RemoveHandler(int kind, Delegate handler)
        {
            if (handler == null) return;
            lock (handlersLock)
            {
                handlers[kind] = Delegate.Remove(handlers[kind], handler);
                // An event without handlers is not raised at all, nor dispatched.
                if (handlers[kind] == null && Volatile.Read(ref destroyed) == 0)
                    NativeMethods.orvo_manager_set_callback(manager, kind, null, IntPtr.Zero);
            }
        }

        private static ManagerCore Find(IntPtr userData)
        {
            lock (registry)
            {
                ManagerCore core;
                return registry.TryGetValue(userData.ToInt64(), out core) ? core : null;
            }
        }

        private static void OnNativeEvent(IntPtr userData, IntPtr nativeEvent)
        {
            int deviceId = 0;
            try
            {
                ManagerCore core = Find(userData);
                if (core == null) return;
                var sender = core.owner.Target as OrvoUsb;
                if (sender == null) return;  // collected: its finalizer is about to destroy the manager
                var e = (NativeMethods.Event)Marshal.PtrToStructure(nativeEvent, typeof(NativeMethods.Event));
                deviceId = e.Device == IntPtr.Zero ? 0 : NativeMethods.orvo_device_id(e.Device);
                if (e.Kind <= 0 || e.Kind >= KindCount) return;  // a kind newer than this binding
                if (e.Kind == RawReceivedKind || e.Kind == LineReceivedKind || e.Kind == HeartbeatReceivedKind)
                    LibraryThreads.NoteReadingThread(e.Device);
                Delegate handler = Volatile.Read(ref core.handlers[e.Kind]);
                if (handler == null) return;
                core.Raise(sender, e, handler);
            }
            catch (Exception exception)
            {
                // A handler's exception must not unwind into native code.
                ReportFailure(deviceId, exception);
            }
        }

        private void Raise(OrvoUsb sender, NativeMethods.Event e, Delegate handler)
        {
            OrvoUsbDevice device = OrvoUsbDevice.FromNative(e.Device);
            switch (e.Kind)
            {
                case DeviceConnectedKind:
                case DeviceDisconnectedKind:
                    ((EventHandler<DeviceChangedEventArgs>)handler)(sender,
                        new DeviceChangedEventArgs { Connected = e.Connected != 0, Device = device });
                    break;
                case RawReceivedKind:
                case LineReceivedKind:
                    ((EventHandler<DataReceivedEventArgs>)handler)(sender,
                        new DataReceivedEventArgs { Data = DeviceText.FromNative(e.Data, e.Length), Device = device, ReadTimeNs = e.ReadTimeNs });
                    break;
                case HeartbeatReceivedKind:
                    ((EventHandler<HeartbeatReceivedEventArgs>)handler)(sender,
                        new HeartbeatReceivedEventArgs
                        {
                            Time = DeviceText.FromNative(e.Data, e.Length), Device = device,
                            DeviceTicks = e.DeviceTicks, ReadTimeNs = e.ReadTimeNs,
                        });
                    break;
                case PnPAttachedKind:
                case PnPDetachedKind:
                    ((EventHandler)handler)(sender, EventArgs.Empty);
                    break;
            }
        }

        internal static void ReportFailure(int deviceId, Exception exception)
        {
            try
            {
                byte[] text = System.Text.Encoding.UTF8.GetBytes(exception.GetType().FullName + ": " + exception.Message);
                NativeMethods.orvo_report_callback_failure(deviceId, text, (UIntPtr)text.Length);
            }
            catch
            {
                // Nothing is left to report to.
            }
        }

        private static int OnInvokeRequired(IntPtr userData)
        {
            try
            {
                ManagerCore core = Find(userData);
                return core != null && core.target.InvokeRequired ? 1 : 0;
            }
            catch (Exception exception)
            {
                ReportFailure(0, exception);
                return 0;
            }
        }

        private static int OnInvoke(IntPtr userData, IntPtr work, IntPtr workData)
        {
            try
            {
                var run = (NativeMethods.WorkFn)Marshal.GetDelegateForFunctionPointer(work, typeof(NativeMethods.WorkFn));
                ManagerCore core = Find(userData);
                if (core == null)
                {
                    // Destroyed while this call was on its way: the work runs no handler now.
                    run(workData);
                    return 0;
                }
                core.target.Invoke(run, new object[] { workData });
                return 0;
            }
            catch (Exception exception)
            {
                ReportFailure(0, exception);
                return 1;
            }
        }
    }
}
