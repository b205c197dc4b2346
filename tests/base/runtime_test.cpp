/*
 * Posts jobs to a runtime through spawn and spawn_blocking and uses join as the dividing line:
 * work posted before it, or by tasks it is waiting for, runs to its end, while work posted after
 * it is refused. A throw in a spawn job shows up in the log, and one in a spawn_blocking job comes
 * back through its result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "platform/runtime.h"
#include "support/log_capture.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, WhatATaskThrowsEndsInALogLineAndTheRuntimeGoesOn) {
    test::LogCapture logs("kesu_ovel_lib::runtime");
    std::atomic<int> ran{0};
    {
        Runtime rt(1, 1);
        rt.spawn([] { throw std::runtime_error("disk on fire"); });
        rt.spawn([] { throw 42; });
        rt.spawn([&] { ++ran; });
        auto value = rt.spawn_blocking([]() -> int { throw 7; });
        auto after = rt.spawn_blocking([&] {
            ++ran;
            return true;
        });
        rt.join();
        // get() hands back an error value here instead of rethrowing the 7.
        const auto thrown = value.get();
        ASSERT_FALSE(thrown);
        EXPECT_EQ(thrown.error(), "unknown failure");
        EXPECT_TRUE(after.get());
    }
    // Two of the five jobs reach the increment, both posted after jobs that throw.
    EXPECT_EQ(ran.load(), 2);
    const auto lines = logs.matching("runtime: a task failed: ");
    // Three jobs throw but only two lines are expected: the spawn_blocking failure goes to its
    // caller and is not logged under this prefix.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(logs.matching("disk on fire").size(), 0u);
    EXPECT_NE(logs.matching("not a std::exception").size(), 0u);
}

TEST(Runtime, JoinWaitsForTasksThatTheRunningTasksPost) {
    Runtime rt(2, 2);
    std::atomic<int> depth{0};
    std::function<void(int)> chain = [&](int n) {
        ++depth;
        // Counting comes before this exit, so n = 0 counts too: 9 down to 0 makes 10.
        if (n == 0) return;
        // n is copied because the posting call may have returned before the job runs; chain itself
        // outlives the jobs thanks to the join.
        if (n % 2) rt.spawn([&, n] { chain(n - 1); });
        else (void)rt.spawn_blocking([&, n] { chain(n - 1); });
    };
    rt.spawn([&] { chain(9); });
    rt.join();
    EXPECT_EQ(depth.load(), 10);
}

TEST(Runtime, AJobPostedAfterTheJoinFailsAtOnce) {
    test::LogCapture logs("kesu_ovel_lib::runtime");
    // The use count shows how many refused closures still exist: each copies this pointer, giving
    // 3 inside the block and 1 once the runtime is gone.
    auto held = std::make_shared<int>(0);
    bool ran = false;
    {
        Runtime rt(1, 1);
        rt.join();

        EXPECT_FALSE(rt.spawn([&ran, held] { ran = true; }));
        EXPECT_EQ(logs.matching("runtime: a task was refused").size(), 1u);

        auto result = rt.spawn_blocking([&ran, held] {
            ran = true;
            return 1;
        });
        // Ready before this call returned: no thread will ever pick the job up.
        ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
        // The readiness check has to come first, since get() on a result that no thread fills
        // would block the test forever.
        const auto r = result.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Runtime::kRuntimeClosed);
        // Refused jobs are released with the runtime, not on the thread that posted them.
        EXPECT_EQ(held.use_count(), 3);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace kesu
