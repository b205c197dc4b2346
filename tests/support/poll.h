#pragma once
// Waiting on a condition from outside, bounded by time only: a busy machine
// makes each look slower, never the wait shorter.
#include <chrono>
#include <thread>

namespace kesu::test {

// Looks at `done` every `every` until it holds or `limit` has passed; the
// answer of one last look then.
template <class F>
bool poll_until(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace kesu::test
