// A host that returns from Main with devices still open and streaming, its manager
// disposed by a using block: the process must exit right away. With "--version" it only
// asks the library for its version (the test of a library that cannot be found).
using System;
using System.Threading;
using Zarel;
using Zarel.Sim;

internal static class ExitWithDevicesOpen
{
    private static int Main(string[] args)
    {
        if (args.Length > 0 && args[0] == "--version")
        {
            Console.WriteLine(OrvoUsb.LibraryVersion);
            return 0;
        }
        OrvoUsb.SelectUsbBackend(UsbBackend.Simulated);
        VirtualDevice[] devices = { SimulatedBus.Plug(), SimulatedBus.Plug() };
        var lines = new CountdownEvent(devices.Length);
        var attached = new ManualResetEventSlim();
        using (var manager = new OrvoUsb())
        {
            // Every kind of library thread calls into managed code: the reading threads,
            // and the hot-plug thread for the third device.
            manager.LineReceived += (s, e) =>
            {
                if (!lines.IsSet) lines.Signal();
            };
            manager.PnPDeviceAttached += (s, e) => attached.Set();
            manager.Start();
            foreach (VirtualDevice device in devices) device.QueueChunk("line\r");
            if (!lines.Wait(TimeSpan.FromSeconds(20))) return 3;
            SimulatedBus.Plug();
            if (!attached.Wait(TimeSpan.FromSeconds(20))) return 4;
            foreach (OrvoUsbDevice device in manager.GetConnectedDevices()) device.LineReceived += (s, e) => { };
        }
        // Still streaming after the using block: the devices are open.
        foreach (VirtualDevice device in devices) device.QueueChunk("after\r");
        Console.WriteLine("returning");
        Console.Out.Flush();
        return 0;
    }
}
