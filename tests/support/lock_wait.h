#pragma once
// Whether a thread of this process is parked on a lock inside a given object,
// as /proc shows it: its system call is a futex wait on a word within the
// object's bytes. A test that holds a lock learns this way that the other
// side has reached it and waits, not just that some time has passed.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::test {

inline pid_t this_thread_id() { return static_cast<pid_t>(::gettid()); }

// The first thread of this process whose name is `name`.
inline std::optional<pid_t> thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return std::nullopt;
}

// The futex word the thread sleeps on now (a lock, a condition variable).
inline std::optional<std::uintptr_t> futex_wait_of(pid_t tid) {
    // "<number> <arg0> <arg1> ...", or "running" while it runs
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string word, op;
    if (!(in >> number >> word >> op) || number != SYS_futex) return std::nullopt;
    const int command = static_cast<int>(std::stol(op, nullptr, 16)) & FUTEX_CMD_MASK;
    if (command != FUTEX_WAIT && command != FUTEX_WAIT_BITSET) return std::nullopt;
    return static_cast<std::uintptr_t>(std::stoull(word, nullptr, 16));
}

inline bool waits_on_lock_in(pid_t tid, const void* object, std::size_t size) {
    const auto at = futex_wait_of(tid);
    const auto begin = reinterpret_cast<std::uintptr_t>(object);
    return at && *at >= begin && *at < begin + size;
}

template <class T>
bool waits_on_lock_in(pid_t tid, const T& object) {
    return waits_on_lock_in(tid, &object, sizeof object);
}

}  // namespace kesu::test
