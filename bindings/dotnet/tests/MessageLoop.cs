using System;
using System.Collections.Concurrent;
using System.ComponentModel;
using System.Threading;

namespace Zarel.Tests
{
    // A synchronization target like a Windows Forms control: one thread runs a message
    // loop, and Invoke from any other thread runs the work there and waits for it.
    internal sealed class MessageLoop : ISynchronizeInvoke, IDisposable
    {
        private readonly BlockingCollection<Action> queue = new BlockingCollection<Action>();
        private readonly Thread thread;
        private int invokes;

        public MessageLoop()
        {
            thread = new Thread(() =>
            {
                foreach (Action work in queue.GetConsumingEnumerable()) work();
            });
            thread.IsBackground = true;
            thread.Start();
        }

        public Thread Thread { get { return thread; } }
        public int Invokes { get { return Volatile.Read(ref invokes); } }

        public bool InvokeRequired { get { return Thread.CurrentThread != thread; } }

        public IAsyncResult BeginInvoke(Delegate method, object[] args)
        {
            var result = new Result();
            queue.Add(() =>
            {
                try { result.Value = method.DynamicInvoke(args); }
                catch (Exception e) { result.Failure = e; }
                result.Done.Set();
            });
            return result;
        }

        public object EndInvoke(IAsyncResult asyncResult)
        {
            var result = (Result)asyncResult;
            result.Done.Wait();
            if (result.Failure != null) throw result.Failure;
            return result.Value;
        }

        public object Invoke(Delegate method, object[] args)
        {
            Interlocked.Increment(ref invokes);
            if (!InvokeRequired) return method.DynamicInvoke(args);
            return EndInvoke(BeginInvoke(method, args));
        }

        public void Dispose()
        {
            queue.CompleteAdding();
            thread.Join(TimeSpan.FromSeconds(10));
        }

        private sealed class Result : IAsyncResult
        {
            public readonly ManualResetEventSlim Done = new ManualResetEventSlim();
            public object Value;
            public Exception Failure;
            public object AsyncState { get { return null; } }
            public WaitHandle AsyncWaitHandle { get { return Done.WaitHandle; } }
            public bool CompletedSynchronously { get { return false; } }
            public bool IsCompleted { get { return Done.IsSet; } }
        }
    }
}
