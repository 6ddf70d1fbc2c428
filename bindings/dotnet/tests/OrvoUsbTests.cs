using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using System.Threading;
using NUnit.Framework;
using Zarel.Sim;

namespace Zarel.Tests
{
    [TestFixture]
    public class OrvoUsbTests
    {
        private readonly List<OrvoUsb> managers = new List<OrvoUsb>();

        [TestFixtureSetUp]
        public void SelectTheSimulatedBus()
        {
            OrvoUsb.SelectUsbBackend(UsbBackend.Simulated);
        }

        [SetUp]
        public void CleanBus()
        {
            SimulatedBus.Reset();
        }

        // Ends everything a test started, as a host does: Dispose, then close every device.
        [TearDown]
        public void EndEverything()
        {
            foreach (OrvoUsb manager in managers)
            {
                manager.Dispose();
                foreach (OrvoUsbDevice device in manager.GetConnectedDevices()) device.Close();
            }
            managers.Clear();
            SimulatedBus.Reset();
        }

        private OrvoUsb NewManager(System.ComponentModel.ISynchronizeInvoke target = null)
        {
            var manager = new OrvoUsb(target);
            managers.Add(manager);
            return manager;
        }

        [Test]
        public void EveryByteValueReachesDataUnchanged()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var raw = new Recorder<string>();
            var lines = new Recorder<string>();
            manager.RawReceived += (s, e) => raw.Add(e.Data);
            manager.LineReceived += (s, e) => lines.Add(e.Data);
            manager.Start();

            var all = new byte[256];
            for (int i = 0; i < 256; ++i) all[i] = (byte)i;
            for (int i = 0; i < 256; i += 16) device.QueueChunk(all.Skip(i).Take(16).ToArray());
            device.QueueChunk("\r");
            Assert.IsTrue(raw.WaitFor(list => string.Concat(list).Length == 257), "every chunk raised");
            Assert.AreEqual(DeviceText.Decode(all) + "\r", string.Concat(raw.Items));

            Assert.IsTrue(lines.WaitForCount(2));
            // The carriage return 0x0D ends the first line; the rest is the second.
            Assert.AreEqual(DeviceText.Decode(all.Take(13).ToArray()), lines.Items[0]);
            Assert.AreEqual(DeviceText.Decode(all.Skip(14).ToArray()), lines.Items[1]);
        }

        [Test]
        public void HeartbeatsCarryTheDevicesTimeOfDay()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var beats = new Recorder<HeartbeatReceivedEventArgs>();
            manager.HeartbeatReceived += (s, e) => beats.Add(e);
            manager.Start();
            device.QueueChunk("ORVO: 471094000\r");
            Assert.IsTrue(beats.WaitForCount(1));
            Assert.AreEqual("13:05:09.4", beats.Items[0].Time);
            Assert.AreEqual(1, beats.Items[0].Device.Id);
            Assert.AreSame(manager.GetConnectedDevices()[0], beats.Items[0].Device, "one connection, one object");
        }

        [Test]
        public void ReadTimesHeartbeatCountsAndTheClockEstimate()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var beats = new Recorder<HeartbeatReceivedEventArgs>();
            manager.HeartbeatReceived += (s, e) => beats.Add(e);
            manager.Start();
            OrvoUsbDevice connection = manager.GetConnectedDevices()[0];
            Assert.IsNull(connection.ClockEstimate(), "kept only while asked for");
            connection.StartClockEstimate();
            long before = DeviceClockEstimate.SteadyTimeNs;
            device.QueueChunk("ORVO: 471094000\r");
            Assert.IsTrue(beats.WaitForCount(1));
            HeartbeatReceivedEventArgs beat = beats.Items[0];
            Assert.AreEqual(471094000, beat.DeviceTicks);
            Assert.That(beat.ReadTimeNs, Is.InRange(before, DeviceClockEstimate.SteadyTimeNs));
            DeviceClockEstimate estimate = connection.ClockEstimate(beat.ReadTimeNs + 1000000000L);
            Assert.IsNotNull(estimate);
            Assert.AreEqual(1, estimate.Heartbeats);
            // A second later on the host, a second later on the device: 13:05:10.4.
            Assert.That(estimate.DeviceTimeOfDay.TotalMilliseconds, Is.EqualTo(47110400.0).Within(0.01));
            Assert.That(estimate.Uncertainty, Is.GreaterThan(TimeSpan.Zero));
            connection.StopClockEstimate();
            Assert.IsNull(connection.ClockEstimate());
        }

        [Test]
        public void SendReachesTheDevicesAsBytes()
        {
            VirtualDevice first = SimulatedBus.Plug();
            VirtualDevice second = SimulatedBus.Plug(new VirtualDeviceOptions { SerialNumber = "B-2" });
            OrvoUsb manager = NewManager();
            manager.Start();
            Assert.AreEqual(2, manager.ConnectedDevicesCount);
            Assert.AreEqual(2, manager.AttachedDevicesCount);

            manager.Send("ARM\u00E9");
            Assert.IsTrue(first.WaitForWrites(1, TimeSpan.FromSeconds(20)));
            Assert.IsTrue(second.WaitForWrites(1, TimeSpan.FromSeconds(20)));
            CollectionAssert.AreEqual(new byte[] { 0x41, 0x52, 0x4D, 0xE9, 0x0D }, first.WrittenBytes()[0]);

            OrvoUsbDevice two = manager.GetConnectedDevices()[1];
            Assert.AreEqual("B-2", two.SerialNumber);
            Assert.AreEqual(0x16D0, two.VendorId);
            Assert.AreEqual(second.Path, two.Path);
            two.Send("X");
            Assert.IsTrue(second.WaitForWrites(2, TimeSpan.FromSeconds(20)));
            Assert.AreEqual("X", second.Writes()[1], "a device's own Send adds nothing");

            Assert.Throws<ArgumentException>(() => manager.Send("\u20AC"), "no byte stands for the euro sign");
        }

        [Test]
        public void PluggingAndUnpluggingWhileRunningIsFollowed()
        {
            OrvoUsb manager = NewManager();
            var changes = new Recorder<string>();
            manager.DeviceConnected += (s, e) => changes.Add("connected " + e.Device.Id + " " + e.Connected);
            manager.DeviceDisconnected += (s, e) => changes.Add("disconnected " + e.Device.Id + " " + e.Connected);
            manager.PnPDeviceAttached += (s, e) => changes.Add("attached");
            manager.PnPDeviceDetached += (s, e) => changes.Add("detached");
            manager.Start();
            Assert.AreEqual(0, manager.ConnectedDevicesCount);

            VirtualDevice device = SimulatedBus.Plug();
            Assert.IsTrue(changes.WaitFor(list => list.Contains("attached")));
            CollectionAssert.AreEqual(new[] { "connected 1 True", "attached" }, changes.Items);

            device.Unplug();
            Assert.IsTrue(changes.WaitFor(list => list.Contains("detached") && list.Contains("disconnected 1 False")));
            Assert.AreEqual(0, manager.ConnectedDevicesCount);
        }

        [Test]
        public void WithASynchronizationTargetHandlersRunOnItsThreadAndTheDeviceWaits()
        {
            using (var loop = new MessageLoop())
            {
                VirtualDevice device = SimulatedBus.Plug();
                OrvoUsb manager = NewManager(loop);
                var threads = new Recorder<Thread>();
                var release = new ManualResetEventSlim();
                var lines = new Recorder<string>();
                manager.LineReceived += (s, e) =>
                {
                    threads.Add(Thread.CurrentThread);
                    lines.Add(e.Data);
                    if (e.Data == "first") release.Wait(TimeSpan.FromSeconds(20));
                };
                manager.Start();

                device.QueueChunk("first\r");
                device.QueueChunk("second\r");
                Assert.IsTrue(lines.WaitForCount(1));
                // The reading thread waits in Invoke while the first handler runs: the
                // second line is not read, let alone raised, until it returns.
                Assert.IsFalse(device.WaitUntilInputDrained(TimeSpan.FromMilliseconds(300)));
                Assert.AreEqual(1, lines.Items.Count);
                release.Set();
                Assert.IsTrue(lines.WaitForCount(2));
                CollectionAssert.AreEqual(new[] { "first", "second" }, lines.Items);
                Assert.IsTrue(threads.Items.All(t => t == loop.Thread), "every handler on the loop's thread");

                manager.Dispose();
                foreach (OrvoUsbDevice d in manager.GetConnectedDevices()) d.Close();
            }
        }

        [Test]
        public void WithoutHandlersTheTargetIsNotAsked()
        {
            using (var loop = new MessageLoop())
            {
                VirtualDevice device = SimulatedBus.Plug();
                OrvoUsb manager = NewManager(loop);
                var heartbeats = new Recorder<string>();
                manager.HeartbeatReceived += (s, e) => heartbeats.Add(e.Time);
                manager.Start();
                device.QueueChunk("a line nobody hears\r");
                device.QueueChunk("ORVO: 0\r");
                Assert.IsTrue(heartbeats.WaitForCount(1));
                Assert.AreEqual(1, loop.Invokes, "only the heartbeat went through the target");
                manager.Dispose();
                foreach (OrvoUsbDevice d in manager.GetConnectedDevices()) d.Close();
            }
        }

        [Test]
        public void DisposeFromAHandlerEndsHotPlugAndKeepsTheDevices()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var lines = new Recorder<string>();
            manager.DeviceConnected += (s, e) => ((OrvoUsb)s).Dispose();
            manager.LineReceived += (s, e) => lines.Add(e.Data);
            manager.Start();
            Assert.AreEqual(1, manager.ConnectedDevicesCount);

            device.QueueChunk("still here\r");
            Assert.IsTrue(lines.WaitForCount(1), "a disposed manager still relays its devices");

            SimulatedBus.Plug();
            Assert.IsFalse(lines.WaitFor(list => manager.ConnectedDevicesCount > 1, 0.5), "no hot-plug after Dispose");
        }

        [Test]
        public void AHandlersExceptionIsReportedAndTheDeviceReadsOn()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var diagnostics = new Recorder<DiagnosticEventArgs>();
            EventHandler<DiagnosticEventArgs> onDiagnostic = (s, e) => diagnostics.Add(e);
            Diagnostics.Reported += onDiagnostic;
            try
            {
                var lines = new Recorder<string>();
                manager.LineReceived += (s, e) =>
                {
                    lines.Add(e.Data);
                    if (e.Data == "boom") throw new InvalidOperationException("handler failed on purpose");
                };
                manager.Start();
                device.QueueChunk("boom\r");
                device.QueueChunk("after\r");
                Assert.IsTrue(lines.WaitForCount(2));
                Assert.IsTrue(diagnostics.WaitFor(list => list.Any(d => d.Kind == DiagnosticKind.HandlerException)));
                DiagnosticEventArgs report = diagnostics.Items.First(d => d.Kind == DiagnosticKind.HandlerException);
                StringAssert.Contains("handler failed on purpose", report.Exception);
                Assert.AreEqual(1, report.DeviceId);
            }
            finally
            {
                Diagnostics.Reported -= onDiagnostic;
            }
        }

        [Test]
        public void AFailedWriteIsADiagnosticNamingItsDevice()
        {
            VirtualDevice device = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            manager.Start();
            var diagnostics = new Recorder<DiagnosticEventArgs>();
            EventHandler<DiagnosticEventArgs> onDiagnostic = (s, e) => diagnostics.Add(e);
            Diagnostics.Reported += onDiagnostic;
            try
            {
                device.FailNext(Operation.Write, UsbStatus.IoError);
                manager.Send("ARM");
                Assert.IsTrue(diagnostics.WaitFor(list => list.Any(d => d.Kind == DiagnosticKind.WriteFailed)));
                DiagnosticEventArgs report = diagnostics.Items.First(d => d.Kind == DiagnosticKind.WriteFailed);
                Assert.AreEqual("Writer->WriteSync failed.", report.Message);
                Assert.AreEqual("WriteFailed", report.KindName);
                Assert.AreEqual(1, report.DeviceId);
                Assert.AreEqual(UsbStatus.IoError, report.Status);
            }
            finally
            {
                Diagnostics.Reported -= onDiagnostic;
            }
        }

        [Test]
        public void FailuresCarryTheLibrarysMessageAndCode()
        {
            SimulatedBus.Plug();
            SimulatedBus.FailNextDeviceList(1);
            OrvoUsb manager = NewManager();
            var failure = Assert.Throws<OrvoUsbException>(() => manager.Start());
            Assert.AreEqual("Unable to create device list. CreateDeviceList returned NULL.", failure.Message);
            Assert.AreEqual(OrvoUsbErrorCode.DeviceList, failure.Code);
            Assert.DoesNotThrow(() => manager.Start(), "counts as started: a second Start does nothing");
        }

        [Test]
        public void GarbageCollectionWhileDevicesStreamLosesNothing()
        {
            const int devices = 4, linesPerDevice = 300;
            var plugged = Enumerable.Range(0, devices).Select(i => SimulatedBus.Plug()).ToList();
            OrvoUsb manager = NewManager();
            var lines = new Recorder<string>();
            manager.LineReceived += (s, e) => lines.Add(e.Device.Id + ":" + e.Data);
            manager.Start();

            var stop = new ManualResetEventSlim();
            var collector = new Thread(() =>
            {
                while (!stop.IsSet)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
            });
            collector.Start();
            try
            {
                for (int n = 0; n < linesPerDevice; ++n)
                    foreach (VirtualDevice device in plugged) device.QueueChunk("line " + n + "\r");
                Assert.IsTrue(lines.WaitForCount(devices * linesPerDevice, 60));
            }
            finally
            {
                stop.Set();
                collector.Join();
            }
            for (int id = 1; id <= devices; ++id)
            {
                string prefix = id + ":";
                var mine = lines.Items.Where(l => l.StartsWith(prefix)).ToList();
                CollectionAssert.AreEqual(Enumerable.Range(0, linesPerDevice).Select(n => prefix + "line " + n), mine);
            }
        }

        [Test]
        public void AnAbandonedManagerIsFinalizedAndCallsNothingAfterwards()
        {
            VirtualDevice device = SimulatedBus.Plug();
            var lines = new Recorder<string>();
            WeakReference abandoned = StartAndAbandon(lines);
            for (int i = 0; i < 10 && abandoned.IsAlive; ++i)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            if (abandoned.IsAlive) Assert.Ignore("the collector still saw a reference to the manager");
            device.QueueChunk("nobody listens\r");
            Assert.IsTrue(device.WaitUntilInputDrained(TimeSpan.FromSeconds(20)));
            Assert.AreEqual(0, lines.Items.Count);
            device.Unplug();
        }

        // In a method of its own so that no local keeps the manager reachable.
        private static WeakReference StartAndAbandon(Recorder<string> lines)
        {
            var manager = new OrvoUsb();
            manager.LineReceived += (s, e) => lines.Add(e.Data);
            manager.Start();
            manager.Dispose();
            return new WeakReference(manager);
        }

        [Test]
        public void DisposeDoesNotWaitForAHotPlugHandlerThatWaitsForTheDisposingThread()
        {
            OrvoUsb manager = NewManager();
            var entered = new ManualResetEventSlim();
            var workDone = new ManualResetEventSlim();
            var left = new ManualResetEventSlim();
            bool sawWork = false;
            manager.PnPDeviceAttached += (s, e) =>
            {
                entered.Set();
                // As a synchronous Invoke to the disposing thread does: waits for what that
                // thread does once Dispose has returned.
                sawWork = workDone.Wait(TimeSpan.FromSeconds(10));
                left.Set();
            };
            manager.Start();
            SimulatedBus.Plug();
            Assert.IsTrue(entered.Wait(TimeSpan.FromSeconds(20)));
            manager.Dispose();
            workDone.Set();
            Assert.IsTrue(left.Wait(TimeSpan.FromSeconds(20)));
            Assert.IsTrue(sawWork, "Dispose waited for a hot-plug handler that was waiting for the disposing thread");
        }

        [Test]
        public void ADeviceHasEventsOfItsOwnAfterTheManagers()
        {
            VirtualDevice virtualDevice = SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var order = new Recorder<string>();
            var threads = new Recorder<Thread>();
            manager.RawReceived += (s, e) => order.Add("manager raw " + e.Data.Trim('\r'));
            manager.LineReceived += (s, e) => order.Add("manager line " + e.Data);
            manager.HeartbeatReceived += (s, e) => order.Add("manager heartbeat " + e.Time);
            manager.DeviceDisconnected += (s, e) => order.Add("manager disconnected");
            manager.Start();
            OrvoUsbDevice device = manager.GetConnectedDevices()[0];
            device.RawReceived += (s, e) =>
            {
                threads.Add(Thread.CurrentThread);
                order.Add("device raw " + e.Data.Trim('\r') + (s is OrvoUsbDevice && ReferenceEquals(s, e.Device) ? "" : " (sender?)"));
            };
            device.LineReceived += (s, e) => order.Add("device line " + e.Data + " " + ReferenceEquals(e.Device, s));
            device.HeartbeatReceived += (s, e) => order.Add("device heartbeat " + e.Time + " " + e.DeviceTicks);
            device.DeviceDisconnected += (s, e) => order.Add("device disconnected " + e.Connected);
            device = null;  // the handlers stay while the connection is open
            GC.Collect();
            GC.WaitForPendingFinalizers();

            virtualDevice.QueueChunk("HI\r");
            virtualDevice.QueueChunk("ORVO: 471094000\r");
            Assert.IsTrue(order.WaitFor(list => list.Contains("device heartbeat 13:05:09.4 471094000")));
            virtualDevice.Unplug();
            Assert.IsTrue(order.WaitFor(list => list.Contains("device disconnected False")));
            CollectionAssert.AreEqual(new[]
            {
                "manager raw HI", "device raw HI", "manager line HI", "device line HI True",
                "manager raw ORVO: 471094000", "device raw ORVO: 471094000",
                "manager heartbeat 13:05:09.4", "device heartbeat 13:05:09.4 471094000",
                "manager disconnected", "device disconnected False",
            }, order.Items);
            Assert.IsTrue(threads.Items.All(t => t == threads.Items[0] && t != Thread.CurrentThread), "on the reading thread");
        }

        [Test]
        public void ASynchronizationContextIsATargetToo()
        {
            using (var loop = new MessageLoop())
            {
                var context = new LoopContext(loop);
                loop.Invoke(new Action(() => SynchronizationContext.SetSynchronizationContext(context)), new object[0]);
                VirtualDevice device = SimulatedBus.Plug();
                var manager = new OrvoUsb(context);
                managers.Add(manager);
                var threads = new Recorder<Thread>();
                manager.LineReceived += (s, e) => threads.Add(Thread.CurrentThread);
                manager.Start();
                device.QueueChunk("one\r");
                device.QueueChunk("two\r");
                Assert.IsTrue(threads.WaitForCount(2));
                Assert.IsTrue(threads.Items.All(t => t == loop.Thread), "every handler in the context");
                Assert.AreEqual(2, context.Sends);
            }
        }

        // A context whose Send runs the work on a message loop's thread and waits for it.
        private sealed class LoopContext : SynchronizationContext
        {
            private readonly MessageLoop loop;
            private int sends;

            public LoopContext(MessageLoop loop)
            {
                this.loop = loop;
            }

            public int Sends { get { return Volatile.Read(ref sends); } }

            public override void Send(SendOrPostCallback d, object state)
            {
                Interlocked.Increment(ref sends);
                loop.Invoke(d, new[] { state });
            }

            public override void Post(SendOrPostCallback d, object state)
            {
                loop.BeginInvoke(d, new[] { state });
            }
        }

        [Test]
        public void ShutdownEndsEverythingAndTheManagerStartsAgain()
        {
            SimulatedBus.Plug();
            SimulatedBus.Plug();
            OrvoUsb manager = NewManager();
            var gone = new Recorder<Thread>();
            manager.DeviceDisconnected += (s, e) => gone.Add(Thread.CurrentThread);
            manager.Start();
            List<OrvoUsbDevice> devices = manager.GetConnectedDevices();
            manager.Shutdown();
            Assert.AreEqual(2, gone.Items.Count);
            Assert.IsTrue(gone.Items.All(t => t == Thread.CurrentThread), "closed on this thread");
            Assert.IsTrue(devices.All(d => d.IsClosed));
            Assert.AreEqual(0, manager.ConnectedDevicesCount);
            manager.Start();
            Assert.AreEqual(2, manager.ConnectedDevicesCount);
            manager.Shutdown();
        }

        private static System.Diagnostics.Process RunProgram(string arguments, bool withLibrary)
        {
            var start = new System.Diagnostics.ProcessStartInfo("mono",
                System.IO.Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "ExitWithDevicesOpen.exe") + " " + arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            start.EnvironmentVariables["ORVO_USB_BACKEND"] = "sim";
            if (!withLibrary) start.EnvironmentVariables.Remove("LD_LIBRARY_PATH");
            return System.Diagnostics.Process.Start(start);
        }

        [Test]
        public void AProgramThatReturnsFromMainWithDevicesOpenExits()
        {
            using (System.Diagnostics.Process program = RunProgram("", true))
            {
                string line;
                while ((line = program.StandardOutput.ReadLine()) != null && line != "returning")
                {
                }
                Assert.AreEqual("returning", line, "the program did not reach the end of Main");
                var sinceReturn = System.Diagnostics.Stopwatch.StartNew();
                bool exited = program.WaitForExit(2000);
                if (!exited) program.Kill();
                Assert.IsTrue(exited, "still running 2 s after Main returned: the library's threads keep it alive");
                program.WaitForExit();
                Assert.AreEqual(0, program.ExitCode, program.StandardError.ReadToEnd());
                Assert.Less(sinceReturn.Elapsed.TotalSeconds, 2.0);
            }
        }

        [Test]
        public void AMissingNativeLibrarySaysWhereItLookedAndHowToFixIt()
        {
            using (System.Diagnostics.Process program = RunProgram("--version", false))
            {
                string error = program.StandardError.ReadToEnd();
                Assert.IsTrue(program.WaitForExit(60000));
                Assert.AreNotEqual(0, program.ExitCode);
                StringAssert.Contains("Zarel.LibraryNotFoundException: The native library liborvousb.so.0.1 could not be loaded", error);
                StringAssert.Contains("LD_LIBRARY_PATH (not set)", error);
                StringAssert.Contains("put liborvousb.so.0.1 beside Zarel.OrvoUsb.dll", error);
            }
        }
    }
}
