/*
 * Reads thread descriptions and counts this process's threads by them. ThreadsNamed walks a
 * snapshot of threads and asks ThreadDescription about those the process owns; that in turn calls
 * a system function looked up once, on first use. Failures give an empty description or a count of
 * 0, so a caller cannot tell them from a thread without a name or from no match.
 */
#include "windows/thread_names.hpp"

#include <tlhelp32.h>

namespace Zarel::Testing {

namespace {

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Looked up: Windows has it from 10 1607 on, and mingw-w64 does not declare it.
GetDescription LookUpGetThreadDescription() {
    return reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
}

}  // namespace

std::wstring ThreadDescription(DWORD threadId) {
    static const GetDescription getDescription = LookUpGetThreadDescription();
    if (getDescription == nullptr) return {};
    const HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return {};
    std::wstring result;
    PWSTR description = nullptr;
    if (SUCCEEDED(getDescription(thread, &description)) && description != nullptr) {
        result = description;
        ::LocalFree(description);
    }
    ::CloseHandle(thread);
    return result;
}

int ThreadsNamed(const std::wstring& name) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id is passed, so the owner is
        // checked here.
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId() && ThreadDescription(entry.th32ThreadID) == name)
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

}  // namespace Zarel::Testing
