// A microphone that fails mid-stream: the watchdog ends the session, reports
// "failed" with the session's source flags and keeps its meeting, closed as
// incomplete.
#include "session_fixture.h"

namespace kesu {
namespace {

using test::SessionHarness;
using namespace std::chrono_literals;

TEST(CaptureWatchdog, FailedDeviceEndsTheSessionAndKeepsItsMeeting) {
    SessionHarness h({.failing_device = true});
    session_timings().watchdog_period = 50ms;

    auto id = h.start(test::kFailingMic);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(h.last_start()["micActive"], true);
    EXPECT_EQ(h.last_start()["persistenceAvailable"], true);

    ASSERT_TRUE(h.events().wait_state(*id, "failed")) << "the watchdog did not end the session";
    EXPECT_EQ(h.events().states(*id), (std::vector<std::string>{"running", "failed"}));
    auto states = h.events().payloads("ovel://session-state", *id);
    // "failed" carries the same source flags as "running".
    EXPECT_EQ(states.back()["micActive"], states.front()["micActive"]);
    EXPECT_EQ(states.back()["systemActive"], states.front()["systemActive"]);
    EXPECT_EQ(states.back()["micActive"], true);
    EXPECT_EQ(h.active(), nullptr);

    auto entry = h.listed(*id);
    ASSERT_TRUE(entry) << "the failed session's meeting was not kept";
    EXPECT_EQ((*entry)["complete"], false);
    EXPECT_FALSE((*entry)["endedAtMs"].is_null());

    auto stop = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "no active capture session");
}

}  // namespace
}  // namespace kesu
