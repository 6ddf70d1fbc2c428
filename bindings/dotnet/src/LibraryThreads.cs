using System;
using System.Collections.Generic;
using System.Threading;

namespace Zarel
{
    // The library's threads never keep the process alive. Under Mono a native thread that
    // has once called into managed code stays known to the runtime, which at exit waits for
    // it to end; a reading thread blocked in a read never would. So when the process exits,
    // hot-plug following ends and every device whose reading thread entered managed code is
    // closed: the threads end, and the process with them. (That is what the process's exit
    // does to the devices anyway.)
    internal static class LibraryThreads
    {
        private static readonly object listLock = new object();
        private static readonly List<IntPtr> devices = new List<IntPtr>();  // one reference each
        private static readonly List<WeakReference> managers = new List<WeakReference>();
        private static bool hooked;

        [ThreadStatic] private static bool noted;

        // Called on a reading thread at each of its calls into managed code.
        internal static void NoteReadingThread(IntPtr device)
        {
            if (noted || device == IntPtr.Zero) return;
            noted = true;
            lock (listLock)
            {
                Hook();
                // Closed devices' threads have ended or are ending: forget them.
                devices.RemoveAll(d =>
                {
                    if (NativeMethods.orvo_device_is_closed(d) == 0) return false;
                    NativeMethods.orvo_device_unref(d);
                    return true;
                });
                devices.Add(NativeMethods.orvo_device_ref(device));
            }
        }

        // A manager whose hot-plug thread may call into managed code.
        internal static void NoteManager(ManagerCore core)
        {
            lock (listLock)
            {
                Hook();
                managers.RemoveAll(m => !m.IsAlive);
                managers.Add(new WeakReference(core));
            }
        }

        private static void Hook()
        {
            if (hooked) return;
            hooked = true;
            AppDomain.CurrentDomain.ProcessExit += (s, e) => EndAll();
        }

        private static void EndAll()
        {
            List<IntPtr> open;
            List<ManagerCore> cores = new List<ManagerCore>();
            lock (listLock)
            {
                open = new List<IntPtr>(devices);
                devices.Clear();
                foreach (WeakReference m in managers)
                {
                    var core = m.Target as ManagerCore;
                    if (core != null) cores.Add(core);
                }
                managers.Clear();
            }
            foreach (ManagerCore core in cores) core.EndAtExit();
            foreach (IntPtr device in open)
            {
                NativeMethods.orvo_device_close(device);
                NativeMethods.orvo_device_unref(device);
            }
        }
    }
}
