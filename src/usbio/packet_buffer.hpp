#pragma once

// Reads an IN endpoint in whole packets. A transfer shorter than the packet the device
// sends cannot take it: the host controller reports an overflow and the packet is
// gone. So a read shorter than the endpoint's packet size is served from a packet-sized
// buffer of our own, in order, across as many reads as the packet takes.

#include <zarel/usbio_status.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace Zarel::usbio {

class PacketBuffer {
public:
    // The size of a full-speed bulk packet, for an endpoint that tells none.
    static constexpr std::size_t kDefaultPacketSize = 64;

    // The endpoint's wMaxPacketSize; drops whatever is buffered.
    void SetPacketSize(std::size_t packetSize) {
        packetSize_ = packetSize > 0 ? packetSize : kDefaultPacketSize;
        Clear();
    }
    std::size_t PacketSize() const { return packetSize_; }
    std::size_t Buffered() const { return end_ - begin_; }
    void Clear() { begin_ = end_ = 0; }

    // One read of up to buffer.size() bytes. Bytes left from an earlier packet come
    // first, without a transfer. Otherwise `transfer(into, got)` reads from the device:
    // straight into the caller's buffer when it holds whole packets, else into ours.
    // Returns the transfer's status (Success when served from the buffer). A transfer
    // that overflowed holds only the start of a packet: none of it is delivered.
    template <class Transfer>
    UsbioStatus Read(std::span<std::uint8_t> buffer, std::uint32_t& transferred, Transfer&& transfer) {
        transferred = 0;
        if (buffer.empty()) return UsbioStatusCode::Success;
        if (Buffered() > 0) {
            transferred = Take(buffer);
            return UsbioStatusCode::Success;
        }
        if (buffer.size() >= packetSize_) {
            const UsbioStatus status = transfer(buffer.first(buffer.size() - buffer.size() % packetSize_), transferred);
            transferred = status == UsbioStatusCode::Overflow
                              ? 0
                              : std::min<std::uint32_t>(transferred, static_cast<std::uint32_t>(buffer.size()));
            return status;
        }
        storage_.resize(packetSize_);
        std::uint32_t got = 0;
        const UsbioStatus status = transfer(std::span<std::uint8_t>(storage_), got);
        begin_ = 0;
        end_ = status == UsbioStatusCode::Overflow ? 0 : std::min<std::size_t>(got, storage_.size());
        transferred = Take(buffer);
        return status;
    }

private:
    std::uint32_t Take(std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min(buffer.size(), Buffered());
        std::memcpy(buffer.data(), storage_.data() + begin_, count);
        begin_ += count;
        if (begin_ == end_) Clear();
        return static_cast<std::uint32_t>(count);
    }

    std::size_t packetSize_ = kDefaultPacketSize;
    std::vector<std::uint8_t> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace Zarel::usbio
