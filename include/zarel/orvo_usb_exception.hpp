#pragma once

#include <stdexcept>
#include <string>

namespace Zarel {

// Every failure the library reports by exception. what() is the fixed message only.
class OrvoUsbException : public std::runtime_error {
public:
    explicit OrvoUsbException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Zarel
