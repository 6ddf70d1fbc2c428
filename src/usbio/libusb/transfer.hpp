#pragma once

// One asynchronous libusb transfer that a calling thread waits for. The event
// thread completes it; the caller owns it and waits on a condition variable.

#include "usbio/libusb/raii.hpp"

#include <zarel/usbio_status.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Zarel::usbio::libusb {

class Transfer {
public:
    Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool Allocated() const { return transfer_ != nullptr; }
    // For the caller to fill (libusb_fill_*_transfer); the callback is set by Submit.
    libusb_transfer* Raw() { return transfer_.get(); }

    // libusb's error code of the submission (0: submitted, Wait() must follow).
    int Submit();
    // Harmless once the transfer has completed.
    void Cancel();
    // Returns when the callback has run; afterwards the buffer is the caller's again.
    void Wait();

    UsbioStatus Status() const;
    std::uint32_t Transferred() const;

private:
    static void LIBUSB_CALL OnCompleted(libusb_transfer* transfer);

    TransferPtr transfer_;
    mutable std::mutex mutex_;
    std::condition_variable completed_;
    bool done_ = false;
    int status_ = LIBUSB_TRANSFER_ERROR;
    std::uint32_t transferred_ = 0;
};

}  // namespace Zarel::usbio::libusb
