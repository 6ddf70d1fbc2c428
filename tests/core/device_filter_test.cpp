// ORVO_USB_IDS as the library reads it: what each value asks for, and what is reported.

#include <zarel/diagnostics.hpp>

#include "usbio/device_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zarel::Testing {
namespace {

// One row: the variable's text, the ids it must yield in order, and the messages it must report in
// order. Empty reports mean that nothing may be reported.
struct FilterCase {
    const char* name;
    std::string value;
    std::vector<UsbId> ids;
    std::vector<std::string> reports;
};

class DeviceFilterVariable : public testing::TestWithParam<FilterCase> {
protected:
    // The test's handler writes to a vector local to the test body, so it is taken out again
    // before a later report can reach it.
    void TearDown() override { SetDiagnosticHandler({}); }
};

TEST_P(DeviceFilterVariable, AsksForWhatItSaysAndReportsWhatItCannotRead) {
    std::vector<std::string> reports;
    SetDiagnosticHandler([&reports](const Diagnostic& d) {
        // The message is copied at once, because it is a view that ends with the call.
        if (d.Kind == DiagnosticKind::DeviceFilter) reports.emplace_back(d.Message);
    });
    EXPECT_EQ(usbio::FilterFromVariable(GetParam().value), GetParam().ids);
    EXPECT_EQ(reports, GetParam().reports);
}

// Starts with the quote that closes the shown value; a case puts ORVO_USB_IDS=' and that value
// before it.
const std::string NoPair = "' names no vendor:product pair: no device is taken (unset it to take devices by their shape)";
std::string Unreadable(const std::string& shown) {
    return "ORVO_USB_IDS: '" + shown + "' is not a vendor:product pair in hex (such as 16d0:0f1e); it is ignored";
}

// "Pairs" covers blanks around items, either letter case, a short product id (a becomes 0x000A), a
// repeated pair that counts once and a trailing comma that is no error. "NothingReadable" yields
// NoDeviceId and not an empty list, which is what a blank value gives, so a mistyped value takes
// no device.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceFilterVariable,
    testing::Values(
        FilterCase{"Blank", " ", {}, {}},
        FilterCase{"Pairs", " 16d0:0F1E , 1209:a,16d0:0f1e,", {{0x16D0, 0x0F1E}, {0x1209, 0x000A}}, {}},
        FilterCase{"OneUnreadable", "16d0:0f1e,xyz", {{0x16D0, 0x0F1E}}, {Unreadable("xyz")}},
        FilterCase{"NothingReadable", "16d0", {usbio::NoDeviceId}, {Unreadable("16d0"), "ORVO_USB_IDS='16d0" + NoPair}},
        FilterCase{"ControlBytesEscaped", "1\x1b[2J:1",
                   {usbio::NoDeviceId},
                   {Unreadable("1\\x1b[2J:1"), "ORVO_USB_IDS='1\\x1b[2J:1" + NoPair}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zarel::Testing
