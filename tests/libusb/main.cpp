// Runs the tests under umockdev's preload, re-executing itself with it when needed,
// so that ctest needs no wrapper.

#include "emulated_device.hpp"

#include <zarel/usb_backend.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* Preload = "libumockdev-preload.so.0";

bool Preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Adds `option` to a sanitizer's option variable unless it names that flag already.
void AddOption(const char* variable, const std::string& option) {
    std::string value = std::getenv(variable) ? std::getenv(variable) : "";
    std::string flag = option.substr(0, option.find('='));
    if (value.find(flag) != std::string::npos) return;
    value = value.empty() ? option : value + ":" + option;
    setenv(variable, value.c_str(), 1);
}

void ReexecPreloaded(char** argv) {
    if (std::getenv("ORVO_UMOCKDEV_REEXEC")) {
        std::fprintf(stderr, "%s is not preloaded after re-executing; is umockdev installed?\n", Preload);
        std::exit(2);
    }
    std::string preload = Preload;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ORVO_UMOCKDEV_REEXEC", "1", 1);
    // The preload comes before the sanitizer runtimes in the library list.
    AddOption("ASAN_OPTIONS", "verify_asan_link_order=0");
    AddOption("TSAN_OPTIONS", "verify_interceptors=0");
    std::array<char, 4096> self{};
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length > 0) execv(self.data(), argv);
    std::perror("execv");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (!Preloaded()) ReexecPreloaded(argv);
    // The emulated nodes are ptys; hanging one up must not end the process.
    std::signal(SIGHUP, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    // Before the first libusb_init: libusb caches sysfs and shares one udev monitor.
    Zarel::Testing::Testbed testbed;
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Libusb);
    return RUN_ALL_TESTS();
}
