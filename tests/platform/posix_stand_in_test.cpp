// The rules of the platform stand-in that the notification window relies on.

#include "platform/handles.hpp"
#include "platform/threads.hpp"
#include "platform/win32.hpp"
#include "pnp/pnp_test_support.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Zarel {
namespace {

using namespace Zarel::Testing;

// A null name asks for the module of the running program.
const HINSTANCE executable = GetModuleHandleW(nullptr);
// Only has to differ from the executable's handle: the tests use it as part of a class's key and
// load nothing from it.
const auto otherModule = reinterpret_cast<HINSTANCE>(std::uintptr_t{0x10000000});
constexpr wchar_t testClass[] = L"OrvoTestWindow";

// What reached a test window's procedure: the message, on which thread.
struct Delivery {
    UINT message;
    std::thread::id thread;
};

// Filled by the window procedure on the window's thread and read by the test. It must outlive
// every window that was created with it, since the window keeps a bare pointer to it.
class WindowRecorder {
public:
    void Record(UINT message) { seen_.Add({message, std::this_thread::get_id()}); }
    // Looks through all deliveries recorded, not just new ones, so a message handled before the
    // call counts too.
    bool WaitFor(UINT message) {
        return seen_.WaitUntil([message](const std::vector<Delivery>& seen) {
            return std::ranges::any_of(seen, [message](const Delivery& d) { return d.message == message; });
        });
    }
    std::vector<UINT> Messages() const {
        std::vector<UINT> messages;
        for (const auto& d : seen_.Entries()) messages.push_back(d.message);
        return messages;
    }
    std::vector<std::thread::id> Threads() const {
        std::vector<std::thread::id> threads;
        for (const auto& d : seen_.Entries()) threads.push_back(d.thread);
        return threads;
    }

private:
    EventRecorder<Delivery> seen_;
};

// Messages from WM_APP upward are free for a program's own use. DefWindowProcW returns 0 for them,
// so 42 can only have come from the test's procedure.
constexpr UINT askForAnswer = WM_APP;
constexpr LRESULT answer = 42;

// The recorder travels in the creation parameter and then in the user slot.
LRESULT RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE is the first message this window gets and carries the last argument of
    // CreateWindowExW. Storing it before the lookup below lets even this message be recorded. It
    // then falls through to DefWindowProcW, whose nonzero result lets the creation go on.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (auto* recorder = reinterpret_cast<WindowRecorder*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        recorder->Record(message);
    }
    switch (message) {
    case WM_DESTROY:
        // Makes GetMessageW return 0 on the thread that destroyed the window, which ends that
        // thread's message loop.
        PostQuitMessage(0);
        return 0;
    case askForAnswer:
        return answer;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Registers the test class for one scope. Declare it before the windows that use it: locals are
// destroyed in reverse order, and a class cannot be unregistered while a window of it exists.
class TestWindowClass {
public:
    explicit TestWindowClass(HINSTANCE instance = executable) : instance_(instance) {
        WNDCLASSEXW description{};
        description.cbSize = sizeof(description);
        description.lpfnWndProc = &RecordingProcedure;
        description.hInstance = instance;
        description.lpszClassName = testClass;
        registered_ = RegisterClassExW(&description) != 0;
    }
    ~TestWindowClass() {
        // An object whose registration was refused must leave the class alone: it belongs to the
        // one that registered it first.
        if (registered_) {
            UnregisterClassW(testClass, instance_);
        }
    }
    TestWindowClass(const TestWindowClass&) = delete;
    TestWindowClass& operator=(const TestWindowClass&) = delete;

    bool Registered() const { return registered_; }

private:
    HINSTANCE instance_;
    bool registered_ = false;
};

HWND CreateTestWindow(WindowRecorder& recorder) {
    return CreateWindowExW(0, testClass, L"test window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, executable, &recorder);
}

// A test window on a thread of its own that pumps until the window is destroyed.
class WindowOnThread {
public:
    // Returns once the thread has tried to create its window, so the handle and thread id are
    // there for the test. The window has to be created on that thread, because a window's messages
    // are handled by the thread that made it.
    explicit WindowOnThread(WindowRecorder& recorder) {
        thread_ = std::thread([this, &recorder] {
            HWND window = CreateTestWindow(recorder);
            {
                std::lock_guard lock(mutex_);
                window_ = window;
                threadId_ = std::this_thread::get_id();
            }
            ready_.notify_all();
            MSG msg{};
            // GetMessageW returns 0 for WM_QUIT and -1 for an error; testing for more than 0 ends
            // the loop on both.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                DispatchMessageW(&msg);
            }
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return window_.has_value(); });
    }
    // WM_CLOSE leads through DefWindowProcW to the window's destruction on its own thread, then
    // WM_DESTROY posts the quit message, the loop ends and join returns. Destroying the window
    // directly from here would be refused.
    ~WindowOnThread() {
        PostMessageW(Window(), WM_CLOSE, 0, 0);  // fails harmlessly when already closed
        thread_.join();
    }
    WindowOnThread(const WindowOnThread&) = delete;
    WindowOnThread& operator=(const WindowOnThread&) = delete;

    HWND Window() {
        std::lock_guard lock(mutex_);
        return window_.value_or(nullptr);
    }
    std::thread::id ThreadId() {
        std::lock_guard lock(mutex_);
        return threadId_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    // Empty means the thread has not got that far yet; a null handle inside means that creation
    // failed. The constructor waits for the first to end.
    std::optional<HWND> window_;
    std::thread::id threadId_;
    std::thread thread_;
};

// --- Window classes and modules ---

TEST(PlatformModules, TheExecutableHasAFixedNonNullHandle) {
    EXPECT_NE(executable, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), executable);
}

// One attempt to register the test class a second time: under which module, whether the first
// registration is dropped beforehand, and whether it should succeed.
struct SecondRegistrationCase {
    const char* what;
    HINSTANCE secondModule;
    bool unregisterFirst;
    bool secondSucceeds;
};

const SecondRegistrationCase secondRegistrationCases[] = {
    {"same name, same module", executable, false, false},
    {"same name, other module", otherModule, false, true},
    {"same name, same module, after unregistering", executable, true, true},
};

TEST(PlatformClasses, AreRegisteredPerNameAndModule) {
    for (const auto& c : secondRegistrationCases) {
        SCOPED_TRACE(c.what);
        // Held in an optional so that a case can end the first registration early with reset(),
        // which runs the destructor.
        std::optional<TestWindowClass> first(std::in_place);
        ASSERT_TRUE(first->Registered());
        if (c.unregisterFirst) {
            first.reset();
        }
        TestWindowClass second(c.secondModule);
        EXPECT_EQ(second.Registered(), c.secondSucceeds);
    }
}

TEST(PlatformClasses, CannotBeUnregisteredWhileAWindowOfTheClassExists) {
    TestWindowClass windowClass;
    WindowRecorder recorder;
    HWND window = CreateTestWindow(recorder);
    ASSERT_NE(window, nullptr);
    // Refused while the window exists; the same call succeeds once the window is destroyed, and
    // fails again when there is no class left.
    EXPECT_EQ(UnregisterClassW(testClass, executable), 0);
    ASSERT_NE(DestroyWindow(window), 0);
    EXPECT_NE(UnregisterClassW(testClass, executable), 0);
    EXPECT_EQ(UnregisterClassW(testClass, executable), 0) << "already gone";
    EXPECT_EQ(CreateTestWindow(recorder), nullptr) << "no class, no window";
    MSG quit{};
    // This also takes the quit message off the thread's queue. Left there, it would end the first
    // message loop of a later test on this thread.
    EXPECT_EQ(GetMessageW(&quit, nullptr, 0, 0), 0) << "the procedure posted the quit message";
}

// --- Windows ---

TEST(PlatformWindows, CreationMessagesReachTheProcedureDuringTheCall) {
    TestWindowClass windowClass;
    WindowRecorder recorder;
    HWND window = CreateTestWindow(recorder);
    ASSERT_NE(window, nullptr);
    // No message has been pumped yet: both are recorded because CreateWindowExW calls the
    // procedure itself before it returns.
    EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
    EXPECT_EQ(recorder.Threads().front(), std::this_thread::get_id());
    EXPECT_EQ(FindWindowW(testClass, L"test window"), window);

    ASSERT_NE(DestroyWindow(window), 0);
    EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    // A null title matches any window of the class, so null here means that none is left.
    EXPECT_EQ(FindWindowW(testClass, nullptr), nullptr);
    MSG quit{};
    EXPECT_EQ(GetMessageW(&quit, nullptr, 0, 0), 0) << "the procedure posted the quit message";
}

TEST(PlatformWindows, UserSlotStartsAtZeroAndHoldsAFullPointer) {
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    // With the default procedure nothing but the test writes to the user slot; RecordingProcedure
    // would store its recorder there.
    description.lpfnWndProc = &DefWindowProcW;
    description.hInstance = executable;
    description.lpszClassName = L"OrvoPlainWindow";
    ASSERT_NE(RegisterClassExW(&description), 0);
    HWND window = CreateWindowExW(0, L"OrvoPlainWindow", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, executable, nullptr);
    ASSERT_NE(window, nullptr);

    static_assert(sizeof(LONG_PTR) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));
    // Needs the full width of a pointer. With 64 bits it is 0x7FFFFFFFFFFFFFF8; a slot cut to 32
    // bits would give back -8 and fail the comparison.
    constexpr LONG_PTR wide = std::numeric_limits<LONG_PTR>::max() - 7;
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, wide), 0) << "returns the previous value";
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), wide);

    EXPECT_NE(DestroyWindow(window), 0);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0) << "a destroyed window has no slot";
    EXPECT_NE(UnregisterClassW(L"OrvoPlainWindow", executable), 0);
}

// The refused call must also leave the window as it was, so it is looked up again afterwards.
TEST(PlatformWindows, OnlyTheCreatingThreadDestroysAWindow) {
    // The order of these three matters: the window's thread is joined first, while the recorder
    // and the class it uses still exist.
    TestWindowClass windowClass;
    WindowRecorder recorder;
    WindowOnThread owner(recorder);
    EXPECT_EQ(DestroyWindow(owner.Window()), 0);
    EXPECT_EQ(FindWindowW(testClass, nullptr), owner.Window());
}

// --- Messages ---

TEST(PlatformMessages, PostedAndSentMessagesRunOnTheWindowThread) {
    TestWindowClass windowClass;
    WindowRecorder recorder;
    WindowOnThread owner(recorder);

    // Posting only queues the message and returns, so the test waits for the recorder.
    // SendMessageW below returns after the procedure has run, with the procedure's result.
    EXPECT_NE(PostMessageW(owner.Window(), WM_APP + 1, 0, 0), 0);
    ASSERT_TRUE(recorder.WaitFor(WM_APP + 1));
    EXPECT_EQ(SendMessageW(owner.Window(), askForAnswer, 0, 0), answer);

    // Covers the creation messages as well as the posted and the sent one.
    for (auto thread : recorder.Threads()) {
        EXPECT_EQ(thread, owner.ThreadId());
    }
}

TEST(PlatformMessages, CloseDestroysTheWindowWhichEndsTheLoop) {
    TestWindowClass windowClass;
    WindowRecorder recorder;
    WindowOnThread owner(recorder);
    // Kept in a local to show that a handle from before is refused once its window is gone.
    const HWND window = owner.Window();

    ASSERT_NE(PostMessageW(window, WM_CLOSE, 0, 0), 0);
    // WM_NCDESTROY is the last message a window gets, but it is recorded while the procedure is
    // still handling it.
    ASSERT_TRUE(recorder.WaitFor(WM_NCDESTROY));
    // The window exists until its last message has been handled.
    EXPECT_TRUE(WaitUntil([] { return FindWindowW(testClass, nullptr) == nullptr; }));
    EXPECT_EQ(PostMessageW(window, WM_APP, 0, 0), 0) << "no such window";
    EXPECT_EQ(SendMessageW(window, askForAnswer, 0, 0), 0);
    // The one WM_CLOSE destroyed the window exactly once; calls on the old handle added nothing.
    EXPECT_EQ(std::ranges::count(recorder.Messages(), WM_DESTROY), 1);
}

// The quit request is not queued in line with other messages: GetMessageW reports it only when no
// posted message is left. Here quit 3 is asked for first and WM_APP with 7 posted second, yet 7 is
// fetched first and 3 after it.
TEST(PlatformMessages, QuitComesAfterThePostedMessages) {
    PostQuitMessage(3);
    ASSERT_NE(PostMessageW(nullptr, WM_APP, 7, 0), 0) << "a null window posts to the calling thread";
    MSG msg{};
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_APP);
    EXPECT_EQ(msg.wParam, 7u);
    // FALSE is the loop's signal to end; the exit code given to PostQuitMessage arrives in wParam.
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
}

// --- Events, threads, critical sections ---

enum class Then { Nothing, Set, Reset };

// An event's settings and the results of two waits in a row. The second wait tells the kinds
// apart: a successful wait uses up an auto-reset signal, while a manual-reset event stays set
// until it is reset.
struct EventCase {
    const char* what;
    BOOL manualReset;
    BOOL initiallySet;
    Then then;
    DWORD firstWait;
    DWORD secondWait;
};

// For example, after Set the auto-reset event gives WAIT_OBJECT_0 and then WAIT_TIMEOUT, the
// manual-reset one WAIT_OBJECT_0 twice. Both Reset rows start out set, so a reset that did nothing
// would show in the first wait.
const EventCase eventCases[] = {
    {"auto-reset, not set", FALSE, FALSE, Then::Nothing, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"auto-reset, set at creation", FALSE, TRUE, Then::Nothing, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"auto-reset, set", FALSE, FALSE, Then::Set, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"auto-reset, set and reset", FALSE, TRUE, Then::Reset, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"manual-reset, set", TRUE, FALSE, Then::Set, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"manual-reset, set and reset", TRUE, TRUE, Then::Reset, WAIT_TIMEOUT, WAIT_TIMEOUT},
};

TEST(PlatformEvents, WaitsSeeTheStateAndConsumeAutoResetSignals) {
    for (const auto& c : eventCases) {
        SCOPED_TRACE(c.what);
        platform::UniqueHandle event(CreateEventW(nullptr, c.manualReset, c.initiallySet, nullptr));
        ASSERT_TRUE(event);
        if (c.then == Then::Set) {
            EXPECT_NE(SetEvent(event.get()), 0);
        } else if (c.then == Then::Reset) {
            EXPECT_NE(ResetEvent(event.get()), 0);
        }
        // A timeout of 0 only looks at the state and returns at once; the 1 ms of the second wait
        // also tries one that has to run out.
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.firstWait);
        EXPECT_EQ(WaitForSingleObject(event.get(), 1), c.secondWait);
    }
}

TEST(PlatformEvents, AWaitEndsWhenAnotherThreadSetsTheEvent) {
    platform::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::thread setter([&] { SetEvent(event.get()); });
    // It does not matter which thread gets there first: an event set before the wait begins stays
    // set until a wait consumes it.
    EXPECT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
    setter.join();
}

TEST(PlatformEvents, AClosedHandleIsInvalid) {
    // A raw handle, because the test closes it itself, twice. It is created set, so a wait that
    // still reached the event would succeed rather than fail.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(CloseHandle(event), 0);
    EXPECT_EQ(CloseHandle(event), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(SetEvent(event), 0);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"named"), nullptr) << "named events are not modelled";
}

// Shared between the test and the thread it starts. go is borrowed from the test's UniqueHandle,
// and the object lives on the test's stack, so the thread must be done with both before the test
// returns.
struct ThreadStart {
    HANDLE go = nullptr;
    std::atomic<bool> ran{false};
};

unsigned ORVO_WINAPI ThreadBody(void* argument) {
    auto& start = *static_cast<ThreadStart*>(argument);
    // Holds the thread here until the test has seen its handle unsignalled.
    WaitForSingleObject(start.go, INFINITE);
    SetThreadName("orvo test thread");
    // Left for the end of the thread to take away.
    CreateWindowExW(0, L"OrvoThreadWindow", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, executable, nullptr);
    // Set as the last step, so true also means that the window call above has been made.
    start.ran = true;
    return 0;
}

TEST(PlatformThreads, TheHandleIsSignalledWhenTheThreadHasEnded) {
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    description.lpfnWndProc = &DefWindowProcW;
    description.hInstance = executable;
    description.lpszClassName = L"OrvoThreadWindow";
    // The class must exist before the thread is let go, or its CreateWindowExW would fail and
    // there would be no window to clean up.
    ASSERT_NE(RegisterClassExW(&description), 0);

    platform::UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ThreadStart start;
    start.go = go.get();
    platform::UniqueHandle thread(BeginThreadEx(&ThreadBody, &start));
    ASSERT_TRUE(thread);
    // The thread cannot have ended yet, as go is still unset: a timeout is the only right result.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
    SetEvent(go.get());
    ASSERT_EQ(WaitForSingleObject(thread.get(), static_cast<DWORD>(kDeadline.count())), WAIT_OBJECT_0);
    EXPECT_TRUE(start.ran);
    // A thread's handle acts like a manual-reset event: a successful wait does not use up its
    // signal.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_EQ(FindWindowW(L"OrvoThreadWindow", nullptr), nullptr) << "a thread's windows end with it";
    // Succeeds only if the thread's window is really gone, as a class with a window left cannot be
    // unregistered.
    EXPECT_NE(UnregisterClassW(L"OrvoThreadWindow", executable), 0);
}

// The counter is a plain int, so only the section protects it. Two threads add 1000 each; without
// exclusion, updates could be lost and the total fall short of 2000.
TEST(PlatformCriticalSections, ExcludeOtherThreadsAndNest) {
    platform::CriticalSection section;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 1000; ++i) {
            std::lock_guard outer(section);
            // Locks again on the same thread: a section that did not nest would block here
            // forever.
            std::lock_guard inner(section);
            ++counter;
        }
    };
    std::thread other(work);
    // Runs on this thread while the other one is working, so the two compete for the section.
    work();
    other.join();
    EXPECT_EQ(counter, 2000);
}

}  // namespace
}  // namespace Zarel
