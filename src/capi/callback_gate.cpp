#include "capi/callback_gate.hpp"

#include <algorithm>
#include <vector>

namespace Zarel::capi {
namespace {

// The gates the calling thread is inside of, innermost last.
std::vector<const CallbackGate*>& EnteredHere() {
    thread_local std::vector<const CallbackGate*> entered;
    return entered;
}

}  // namespace

bool CallbackGate::EnterLocked() {
    if (closed_) return false;
    EnteredHere().push_back(this);
    ++inside_;
    return true;
}

bool CallbackGate::Enter() {
    std::lock_guard lock(mutex_);
    return EnterLocked();
}

void CallbackGate::Leave() {
    auto& here = EnteredHere();
    auto it = std::find(here.rbegin(), here.rend(), this);
    if (it != here.rend()) here.erase(std::next(it).base());
    std::lock_guard lock(mutex_);
    --inside_;
    if (closed_) left_.notify_all();
}

void CallbackGate::Close() {
    const auto& here = EnteredHere();
    const auto mine = static_cast<int>(std::count(here.begin(), here.end(), this));
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ <= mine; });
}

bool CallbackGate::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace Zarel::capi
