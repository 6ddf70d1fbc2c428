using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Zarel.Sim
{
    /// <summary>The operations of a virtual device that <see cref="VirtualDevice.FailNext"/> can make fail.</summary>
    public enum Operation
    {
        /// <summary>Opening the device (also when binding a pipe).</summary>
        Open = 0,
        /// <summary>Reading its device descriptor.</summary>
        GetDeviceDescriptor = 1,
        /// <summary>Configuring it.</summary>
        SetConfiguration = 2,
        /// <summary>Unconfiguring it.</summary>
        UnconfigureDevice = 3,
        /// <summary>Binding the OUT pipe 0x01.</summary>
        BindWriter = 4,
        /// <summary>Binding the IN pipe 0x81.</summary>
        BindReader = 5,
        /// <summary>A read from IN 0x81.</summary>
        Read = 6,
        /// <summary>A write to OUT 0x01.</summary>
        Write = 7,
    }

    /// <summary>A few USB statuses for <see cref="VirtualDevice.FailNext"/>.</summary>
    public static class UsbStatus
    {
        /// <summary>"Input/output error."</summary>
        public const uint IoError = 0xE0002007;
        /// <summary>"The request has been timed out."</summary>
        public const uint Timeout = 0xE000100C;
        /// <summary>"USBD Error: Device gone."</summary>
        public const uint DeviceGone = 0xE0007000;
        /// <summary>"USB device is already configured."</summary>
        public const uint AlreadyConfigured = 0xE0001005;
    }

    /// <summary>What a virtual device looks like.</summary>
    public class VirtualDeviceOptions
    {
        /// <summary>Its vendor id.</summary>
        public ushort VendorId = 0x16D0;
        /// <summary>Its product id.</summary>
        public ushort ProductId = 0x0F1E;
        /// <summary>Its serial number; empty for none.</summary>
        public string SerialNumber = string.Empty;
    }

    /// <summary>
    /// The simulated bus: virtual timing devices in the process, so a host's logic can be
    /// tested without hardware. Select it first (<c>OrvoUsb.SelectUsbBackend(UsbBackend.Simulated)</c>
    /// or ORVO_USB_BACKEND=sim); a started manager follows its plugs and unplugs.
    /// </summary>
    public static class SimulatedBus
    {
        /// <summary>Plugs a new virtual device in and announces its arrival.</summary>
        public static VirtualDevice Plug(VirtualDeviceOptions options = null)
        {
            NativeLibrary.Require();
            options = options ?? new VirtualDeviceOptions();
            IntPtr serial = Marshal.StringToHGlobalAnsi(options.SerialNumber ?? string.Empty);
            try
            {
                var native = new Zarel.NativeMethods.SimOptions
                {
                    VendorId = options.VendorId,
                    ProductId = options.ProductId,
                    SerialNumber = serial,
                };
                IntPtr device;
                OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_plug(ref native, out device));
                return new VirtualDevice(device);
            }
            finally
            {
                Marshal.FreeHGlobal(serial);
            }
        }

        /// <summary>Unplugs every device and clears the bus's faults.</summary>
        public static void Reset()
        {
            NativeLibrary.Require();
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_reset());
        }

        /// <summary>The next <paramref name="times"/> device lists cannot be taken.</summary>
        public static void FailNextDeviceList(int times)
        {
            NativeLibrary.Require();
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_fail_next_device_list(times));
        }
    }

    /// <summary>One virtual timing device. Disposing the object leaves the device plugged in.</summary>
    public sealed class VirtualDevice : IDisposable
    {
        private IntPtr handle;

        internal VirtualDevice(IntPtr handle)
        {
            this.handle = handle;
            Path = Zarel.NativeMethods.Text(Zarel.NativeMethods.orvo_sim_device_path(handle));
        }

        /// <summary>Frees the handle.</summary>
        ~VirtualDevice()
        {
            Free();
        }

        /// <summary>Frees the handle; the device stays plugged in.</summary>
        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }

        private void Free()
        {
            IntPtr h = System.Threading.Interlocked.Exchange(ref handle, IntPtr.Zero);
            if (h != IntPtr.Zero) Zarel.NativeMethods.orvo_sim_device_free(h);
        }

        private IntPtr Handle
        {
            get
            {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("VirtualDevice");
                return handle;
            }
        }

        /// <summary>Its device path; <see cref="OrvoUsbDevice.Path"/> of its connection is the same.</summary>
        public string Path { get; private set; }

        /// <summary>True from Plug until Unplug.</summary>
        public bool IsPlugged
        {
            get
            {
                bool plugged = Zarel.NativeMethods.orvo_sim_is_plugged(Handle) != 0;
                GC.KeepAlive(this);
                return plugged;
            }
        }

        /// <summary>Unplugs it: its connection closes itself and the removal is announced.</summary>
        public void Unplug()
        {
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_unplug(Handle));
            GC.KeepAlive(this);
        }

        /// <summary>Queues bytes for the IN endpoint; the next read takes them as one chunk.</summary>
        public void QueueChunk(byte[] bytes)
        {
            if (bytes == null) throw new ArgumentNullException("bytes");
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_queue_chunk(Handle, bytes, (UIntPtr)bytes.Length));
            GC.KeepAlive(this);
        }

        /// <summary>Queues the characters of <paramref name="text"/> as bytes (see <see cref="DeviceText"/>).</summary>
        public void QueueChunk(string text)
        {
            QueueChunk(DeviceText.Encode(text));
        }

        /// <summary>The next <paramref name="times"/> calls of <paramref name="operation"/> fail with <paramref name="status"/>.</summary>
        public void FailNext(Operation operation, uint status, int times = 1)
        {
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_fail_next(Handle, (int)operation, status, times));
            GC.KeepAlive(this);
        }

        /// <summary>What the host wrote to the OUT endpoint so far, one entry per transfer, as bytes.</summary>
        public IList<byte[]> WrittenBytes()
        {
            UIntPtr count;
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_write_count(Handle, out count));
            var writes = new List<byte[]>();
            for (ulong i = 0; i < count.ToUInt64(); ++i)
            {
                UIntPtr length;
                OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_get_write(Handle, (UIntPtr)i, null, UIntPtr.Zero, out length));
                var buffer = new byte[(int)length.ToUInt64()];
                OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_get_write(Handle, (UIntPtr)i, buffer, (UIntPtr)buffer.Length, out length));
                writes.Add(buffer);
            }
            GC.KeepAlive(this);
            return writes;
        }

        /// <summary>What the host wrote, one string per transfer (see <see cref="DeviceText"/>).</summary>
        public IList<string> Writes()
        {
            var texts = new List<string>();
            foreach (byte[] write in WrittenBytes()) texts.Add(DeviceText.Decode(write));
            return texts;
        }

        /// <summary>Forgets the recorded writes.</summary>
        public void ClearWrites()
        {
            OrvoUsbException.Check(Zarel.NativeMethods.orvo_sim_clear_writes(Handle));
            GC.KeepAlive(this);
        }

        /// <summary>Waits until at least <paramref name="count"/> writes are recorded; false on time-out.</summary>
        public bool WaitForWrites(int count, TimeSpan timeout)
        {
            bool done = Zarel.NativeMethods.orvo_sim_wait_for_writes(Handle, (UIntPtr)count, (int)timeout.TotalMilliseconds) != 0;
            GC.KeepAlive(this);
            return done;
        }

        /// <summary>Waits until every queued chunk has been read; false on time-out.</summary>
        public bool WaitUntilInputDrained(TimeSpan timeout)
        {
            bool done = Zarel.NativeMethods.orvo_sim_wait_until_input_drained(Handle, (int)timeout.TotalMilliseconds) != 0;
            GC.KeepAlive(this);
            return done;
        }
    }
}
