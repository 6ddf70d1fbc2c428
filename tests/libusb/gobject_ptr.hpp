/*
 * Gives GLib references, memory and errors, and plain file descriptors, a single C++ owner whose
 * destructor releases them.
 */
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace Zarel::Testing {

struct GObjectUnref {
    // unique_ptr skips its deleter when it holds null, so no null check is needed here.
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Fills a GError** and takes ownership of what it got: Call(out.Out()).
class GErrorOut {
public:
    GError** Out() { return &raw_; }
    // Leaves raw_ null, so the destructor won't free the error again and Out() can serve another
    // call; GLib expects a null GError* there. Returns null if no error was set.
    GErrorPtr Take() { return GErrorPtr(std::exchange(raw_, nullptr)); }
    ~GErrorOut() { Take(); }
    GErrorOut() = default;
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;

private:
    GError* raw_ = nullptr;
};

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1);

private:
    // -1 means none held, as 0 is a valid descriptor.
    int fd_ = -1;
};

}  // namespace Zarel::Testing
