#pragma once
// Threads that keep cores busy beside a measurement, as other programs do on
// a working machine (a video call, a browser, a compiler).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <vector>

namespace kesu::bench {

// Cores this process may run on.
inline std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Each thread spins on arithmetic until the object is destroyed.
class CpuBurners {
public:
    explicit CpuBurners(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            threads_.emplace_back([](std::stop_token stop) {
                pthread_setname_np(pthread_self(), "cpu-burner");
                volatile double x = 1.0;
                while (!stop.stop_requested())
                    for (int k = 0; k < 20000; ++k) x = x * 0.9999999 + 1e-7;
            });
        }
    }
    std::size_t size() const { return threads_.size(); }

private:
    std::vector<std::jthread> threads_;  // stopped and joined on destruction
};

}  // namespace kesu::bench
