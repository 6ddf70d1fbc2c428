// A small .NET host: prints what the timing devices send.
//   mono OrvoMonitor.exe [--simulate N] [--duration SECONDS]
// With --simulate, N virtual devices on the simulated bus send a heartbeat every second.
using System;
using System.Collections.Generic;
using System.Threading;
using Zarel;
using Zarel.Sim;

internal static class Monitor
{
    private static int Main(string[] args)
    {
        int simulate = 0;
        double duration = 5;
        for (int i = 0; i < args.Length; ++i)
        {
            if (args[i] == "--simulate" && i + 1 < args.Length) simulate = int.Parse(args[++i]);
            else if (args[i] == "--duration" && i + 1 < args.Length) duration = double.Parse(args[++i]);
            else
            {
                Console.Error.WriteLine("usage: OrvoMonitor.exe [--simulate N] [--duration SECONDS]");
                return 2;
            }
        }

        var devices = new List<VirtualDevice>();
        if (simulate > 0)
        {
            OrvoUsb.SelectUsbBackend(UsbBackend.Simulated);
            for (int i = 0; i < simulate; ++i)
                devices.Add(SimulatedBus.Plug(new VirtualDeviceOptions { SerialNumber = "SIM-" + (i + 1) }));
        }

        var manager = new OrvoUsb();
        manager.DeviceConnected += (s, e) => Console.WriteLine("connected    {0}", e.Device);
        manager.DeviceDisconnected += (s, e) => Console.WriteLine("disconnected #{0}", e.Device.Id);
        manager.LineReceived += (s, e) => Console.WriteLine("line         #{0} {1}", e.Device.Id, e.Data);
        manager.HeartbeatReceived += (s, e) => Console.WriteLine("heartbeat    #{0} {1}", e.Device.Id, e.Time);
        Diagnostics.Reported += (s, e) => Console.Error.WriteLine("diagnostic   {0}: {1}", e.KindName, e.Message);
        try
        {
            manager.Start();
        }
        catch (OrvoUsbException e)
        {
            Console.Error.WriteLine("OrvoMonitor: {0}", e.Message);
            return 1;
        }

        DateTime end = DateTime.UtcNow.AddSeconds(duration);
        for (DateTime next = DateTime.UtcNow; next < end; next = next.AddSeconds(1))
        {
            TimeSpan wait = next - DateTime.UtcNow;
            if (wait > TimeSpan.Zero) Thread.Sleep(wait);
            // A heartbeat's number is the time of day in tenths of a millisecond.
            long tenths = (long)(DateTime.Now.TimeOfDay.TotalMilliseconds * 10);
            foreach (VirtualDevice device in devices) device.QueueChunk("ORVO: " + tenths + "\r");
        }
        TimeSpan rest = end - DateTime.UtcNow;
        if (rest > TimeSpan.Zero) Thread.Sleep(rest);

        // Ends everything: no more hot-plug, every connection closed, its reading thread ended.
        manager.Shutdown();
        return 0;
    }
}
