#include "capi/dispatch_target.hpp"

#include "capi/errors.hpp"

#include <exception>

namespace Zarel::capi {
namespace {

// One work item on its way to the host's thread, and how it ended there: no exception
// may unwind through the host's frames.
struct Work {
    const std::function<void()>* work;
    std::exception_ptr failure;
    static void Run(void* data) {
        auto* self = static_cast<Work*>(data);
        try {
            (*self->work)();
        } catch (...) {
            if (IsForcedUnwind()) throw;
            self->failure = std::current_exception();
        }
    }
};

}  // namespace

bool DispatchTarget::InvokeRequired() const {
    CallPass pass(gate_);
    // A closed target runs nothing through the host: the manager then finds its gate
    // closed as well and calls no handler.
    return pass && dispatch_.invoke_required(dispatch_.user_data) != 0;
}

void DispatchTarget::Invoke(const std::function<void()>& work) {
    {
        CallPass pass(gate_);
        if (!pass) return;
    }
    // Waiting for the host's thread is not running a callback: destruction does not wait
    // for it (the host's thread may be the one destroying).
    Work item{&work, nullptr};
    if (dispatch_.invoke(dispatch_.user_data, &Work::Run, &item) != 0) {
        if (!gate_.IsClosed()) throw DispatchFailed();
        return;
    }
    if (item.failure) std::rethrow_exception(item.failure);
}

}  // namespace Zarel::capi
