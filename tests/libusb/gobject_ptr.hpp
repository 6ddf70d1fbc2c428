#pragma once

#include <glib-object.h>

#include <memory>

namespace orvo_test {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace orvo_test
