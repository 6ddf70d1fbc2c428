using System;
using System.Collections.Generic;
using System.Threading;

namespace Zarel.Tests
{
    // Collects what handlers see, and waits for a condition on it with a generous deadline.
    internal sealed class Recorder<T>
    {
        private readonly List<T> items = new List<T>();

        public void Add(T item)
        {
            lock (items)
            {
                items.Add(item);
                Monitor.PulseAll(items);
            }
        }

        public List<T> Items
        {
            get { lock (items) return new List<T>(items); }
        }

        public bool WaitFor(Func<List<T>, bool> condition, double seconds = 20)
        {
            DateTime deadline = DateTime.UtcNow.AddSeconds(seconds);
            lock (items)
            {
                while (!condition(items))
                {
                    TimeSpan left = deadline - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero) return false;
                    Monitor.Wait(items, left);
                }
                return true;
            }
        }

        public bool WaitForCount(int count, double seconds = 20)
        {
            return WaitFor(list => list.Count >= count, seconds);
        }
    }
}
