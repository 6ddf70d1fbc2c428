#pragma once

// The calling thread's own object, made on first use and destroyed when the thread
// ends, with its storage intact until its destructor has returned. A plain
// thread_local object does not get that from mingw-w64's GCC: its emulated TLS frees
// the objects' storage at the end of a thread before it runs their destructors, which
// then read and write freed memory. There the object lives on the heap, owned by a
// thread key whose destructor deletes it; elsewhere it is a plain thread_local.

#include <memory>

#if defined(__MINGW32__)
#include <pthread.h>

#include <system_error>
#endif

namespace Zarel {

// One object per thread and type T; `Tag` tells apart two uses of the same type.
template <class T, class Tag = T>
T& ThreadOwned() {
#if defined(__MINGW32__)
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        const int failed = pthread_key_create(&made, [](void* object) {
            const std::unique_ptr<T> owned(static_cast<T*>(object));
        });
        if (failed) throw std::system_error(failed, std::generic_category(), "pthread_key_create");
        return made;
    }();
    if (void* object = pthread_getspecific(key)) return *static_cast<T*>(object);
    auto made = std::make_unique<T>();
    if (const int failed = pthread_setspecific(key, made.get()))
        throw std::system_error(failed, std::generic_category(), "pthread_setspecific");
    return *made.release();
#else
    thread_local T object;
    return object;
#endif
}

}  // namespace Zarel
