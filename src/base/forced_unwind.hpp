#pragma once

// The unwinding of a thread that is cancelled or exits (pthread_cancel, pthread_exit; an
// interpreter that ends its threads as it finalizes does the same) passes catch (...)
// handlers like an exception, glibc's abi::__forced_unwind. A handler that swallows it
// aborts the process ("FATAL: exception not rethrown"), so every catch (...) that does
// not rethrow begins with
//     if (IsForcedUnwind()) throw;
// and nothing on the way from host code down to a thread's start is noexcept.

#include <exception>

namespace Zarel {

// Inside a catch (...) handler: true when what is caught is not a C++ exception of
// this program but a forced unwind (or another runtime's exception), which carries no
// object for std::current_exception() to hold. Tested this way rather than by
// catch (abi::__forced_unwind&), which binds a reference to no object (UBSan: "reference
// binding to null pointer"), and which Windows does not have.
inline bool IsForcedUnwind() noexcept { return !std::current_exception(); }

}  // namespace Zarel
