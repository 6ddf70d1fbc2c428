#pragma once

namespace Zarel::platform {

// Asks the scheduler to end the calling thread's short sleeps on time. Linux lets a
// thread's timed sleep run late by its timer slack (50 µs by default, more under some
// power settings) to batch wake-ups; a reading thread pauses 1 ms after every read, so
// that slack would lengthen every pause. Does nothing where there is no such setting.
void KeepCurrentThreadSleepsShort();

}  // namespace Zarel::platform
