#include "api/raise_gate.hpp"

namespace Zarel::detail {

RaiseGate::Pass::Pass(RaiseGate& gate, std::optional<std::uint64_t> hotPlugGeneration)
    : pass_(gate.calls_), hotPlugGeneration_(hotPlugGeneration) {
    // Checked once inside, so that a set-up retired meanwhile is seen by StillAdmits.
    if (pass_ && hotPlugGeneration_ && !gate.IsCurrentHotPlug(*hotPlugGeneration_)) pass_.Release();
}

bool RaiseGate::StillAdmits(const Pass& pass) const {
    if (!IsOpen()) return false;
    return !pass.hotPlugGeneration_ || *pass.hotPlugGeneration_ == hotPlugGeneration_.load();
}

void RaiseGate::Close() {
    hotPlugGeneration_.fetch_add(1);
    calls_.Close();
}

}  // namespace Zarel::detail
