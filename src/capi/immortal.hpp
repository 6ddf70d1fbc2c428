#pragma once

// A process-wide object built on first use and never destroyed: the library's threads
// may call into the C interface while the process exits, after static destructors ran.

#include <new>
#include <utility>

namespace Zarel::capi {

template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;
    ~Immortal() = default;  // leaves the object alive on purpose

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace Zarel::capi
