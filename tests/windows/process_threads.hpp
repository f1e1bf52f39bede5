// The threads of the test program, counted by the system, for the tests that check that
// nothing leaves a thread behind.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace tessul::test {

// The threads of this process in the system's list; -1 when the list cannot be read.
inline int process_threads() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

// The count once it is `limit` or less, or as it is after `patience`: a thread that
// was joined has ended, but the system's list may drop it a moment later.
inline int process_threads_settled(int limit, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    int count = process_threads();
    while (count > limit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = process_threads();
    }
    return count;
}

// How many threads are left over once `run_one` has run `times` times: each run makes,
// uses and lets go of something that starts threads of its own. One run comes before
// the count starts, so that what the system starts once belongs to the baseline.
// Nothing when a run fails or the threads cannot be counted.
inline std::optional<int> threads_left_over(const std::function<bool()>& run_one, int times) {
    if (!run_one()) return std::nullopt;
    const int before = process_threads_settled(0, std::chrono::milliseconds(50));
    if (before <= 0) return std::nullopt;
    for (int i = 0; i < times; ++i) {
        if (!run_one()) return std::nullopt;
    }
    const int after = process_threads_settled(before, std::chrono::seconds(3));
    if (after <= 0) return std::nullopt;
    return std::max(after - before, 0);  // fewer: a thread of an earlier test has ended
}

}  // namespace tessul::test
