using System;
using System.ComponentModel;
using System.Reflection;
using System.Threading;

namespace Zarel
{
    // A SynchronizationContext as the manager's synchronization target: Send runs the
    // handlers in the context and returns once they have.
    internal sealed class SynchronizationContextTarget : ISynchronizeInvoke
    {
        private readonly SynchronizationContext context;

        internal SynchronizationContextTarget(SynchronizationContext context)
        {
            this.context = context;
        }

        public bool InvokeRequired
        {
            get { return SynchronizationContext.Current != context; }
        }

        public object Invoke(Delegate method, object[] args)
        {
            object result = null;
            Exception failure = null;
            context.Send(_ =>
            {
                try
                {
                    result = method.DynamicInvoke(args);
                }
                catch (TargetInvocationException e)
                {
                    failure = e.InnerException;
                }
                catch (Exception e)
                {
                    failure = e;
                }
            }, null);
            if (failure != null) throw failure;
            return result;
        }

        public IAsyncResult BeginInvoke(Delegate method, object[] args)
        {
            var result = new Pending();
            context.Post(_ =>
            {
                try
                {
                    result.Value = method.DynamicInvoke(args);
                }
                catch (Exception e)
                {
                    result.Failure = e;
                }
                result.Done.Set();
            }, null);
            return result;
        }

        public object EndInvoke(IAsyncResult asyncResult)
        {
            var pending = (Pending)asyncResult;
            pending.Done.WaitOne();
            if (pending.Failure != null) throw pending.Failure;
            return pending.Value;
        }

        private sealed class Pending : IAsyncResult
        {
            public readonly ManualResetEvent Done = new ManualResetEvent(false);
            public object Value;
            public Exception Failure;
            public object AsyncState { get { return null; } }
            public WaitHandle AsyncWaitHandle { get { return Done; } }
            public bool CompletedSynchronously { get { return false; } }
            public bool IsCompleted { get { return Done.WaitOne(0); } }
        }
    }
}
