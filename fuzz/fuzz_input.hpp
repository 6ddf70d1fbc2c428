#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads decisions off a fuzz input, front to back; once it is used up every value is
// the smallest allowed, so a run always ends.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }

    std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
    bool Bool() { return Byte() & 1; }

    // A value in [low, high], from as many bytes as the range needs.
    template <class T>
    T Range(T low, T high) {
        const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
        std::uint64_t value = 0;
        for (std::uint64_t seen = 0; seen < span && !Empty(); seen = (seen << 8) | 0xFF) value = (value << 8) | Byte();
        return static_cast<T>(static_cast<std::uint64_t>(low) + (span == UINT64_MAX ? value : value % (span + 1)));
    }

    template <class T, std::size_t N>
    const T& Pick(const T (&values)[N]) {
        return values[Range<std::size_t>(0, N - 1)];
    }

    // Up to `count` bytes, fewer when the input ends.
    std::string Bytes(std::size_t count) {
        std::string bytes;
        while (bytes.size() < count && !Empty()) bytes += static_cast<char>(Byte());
        return bytes;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
