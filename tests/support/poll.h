#pragma once
// Waiting on a condition from outside, bounded by time only: a busy machine
// makes each look slower, never the wait shorter.
#include <algorithm>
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

// Says something until `heard`. The random-weight models now and then fail a
// window or say little: so once one more window is through the backend with
// all its segments delivered (`windows_settled` grew) and still nothing was
// heard, it is said again. `wait(pred, limit)` waits as the caller must
// (pumping a main loop, say). False when `limit` passes first.
template <class Say, class Heard, class Settled, class Wait>
bool say_until_heard(Say&& say, Heard&& heard, Settled&& windows_settled, Wait&& wait,
                     std::chrono::milliseconds limit) {
    using std::chrono::milliseconds;
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
    };
    while (!heard() && left() > milliseconds(0)) {
        const auto before = windows_settled();
        say();
        wait([&] { return heard() || windows_settled() > before; }, left());
    }
    return heard();
}

}  // namespace kesu::test
