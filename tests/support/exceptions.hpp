#pragma once

// The exception-message matcher: the library's exceptions carry fixed texts, and a
// test checks the exact text.

#include <zarel/orvo_usb_exception.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <string_view>

namespace Zarel::Testing {

// Whether `call` throws OrvoUsbException whose what() is exactly `message`; otherwise
// the failure tells what happened instead.
//   EXPECT_TRUE(ThrowsOrvoUsbException([&] { manager.Start(); }, "usbIo->Open() failed."));
template <class Call>
::testing::AssertionResult ThrowsOrvoUsbException(Call&& call, std::string_view message) {
    try {
        call();
    } catch (const OrvoUsbException& e) {
        if (e.what() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << e.what() << "\", not \"" << message << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another exception: " << e.what();
    } catch (...) {
        return ::testing::AssertionFailure() << "threw something that is no std::exception";
    }
    return ::testing::AssertionFailure() << "did not throw; expected \"" << message << "\"";
}

}  // namespace Zarel::Testing
