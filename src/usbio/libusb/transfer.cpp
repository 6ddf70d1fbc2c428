/*
 * Lets a thread block on a callback-driven libusb transfer: after Submit, the thread handling
 * libusb's events runs OnCompleted, which stores the result under mutex_ and wakes Wait. done_ is
 * never reset, so an object serves one submission.
 */
#include "usbio/libusb/transfer.hpp"

#include "usbio/libusb/status_map.hpp"

namespace Zarel::usbio::libusb {

Transfer::Transfer() : transfer_(libusb_alloc_transfer(0)) {}

int Transfer::Submit() {
    transfer_->callback = &Transfer::OnCompleted;
    transfer_->user_data = this;
    return libusb_submit_transfer(transfer_.get());
}

// Only asks for cancellation: the end still arrives through OnCompleted, so Wait is needed before
// the buffer is reused.
void Transfer::Cancel() { libusb_cancel_transfer(transfer_.get()); }

void Transfer::Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a callback that ran before this wait began.
    completed_.wait(lock, [this] { return done_; });
}

UsbioStatus Transfer::Status() const {
    std::lock_guard lock(mutex_);
    return StatusFromTransfer(status_);
}

std::uint32_t Transfer::Transferred() const {
    std::lock_guard lock(mutex_);
    return transferred_;
}

void LIBUSB_CALL Transfer::OnCompleted(libusb_transfer* transfer) {
    auto* self = static_cast<Transfer*>(transfer->user_data);
    // Notified under the lock: the waiter may destroy *self as soon as it can lock.
    std::lock_guard lock(self->mutex_);
    self->status_ = transfer->status;
    self->transferred_ = transfer->actual_length > 0 ? static_cast<std::uint32_t>(transfer->actual_length) : 0;
    self->done_ = true;
    self->completed_.notify_all();
}

}  // namespace Zarel::usbio::libusb
