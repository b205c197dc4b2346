#include <gtest/gtest.h>

#include "probe_fixture.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace kesu::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_phase(const EventLog& log, std::string_view phase) {
    std::size_t n = 0;
    for (auto& p : log.payloads("ovel://probe-progress")) n += p["phase"] == phase;
    return n;
}

bool wait_not_running(const ProbeState& probe, std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (probe.running.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// With the session tests' file-backed microphone: a session start stops a
// probe in its quiet-wait, no probe starts beside a session or a start under
// way, and one starts again once the session is over.
TEST(ProbeAndSession, NoProbeBesideASession) {
    SessionHarness h;
    ProbeState& probe = h.app.state->probe;
    HeldProbe held(h.app);
    LogCapture log("kesu_ovel_lib::commands");
    auto start_probe_cmd = [&] { return h.run("ovel_start_probe", {{"modelId", "tiny"}}); };

    ASSERT_TRUE(start_probe_cmd()->is_null());
    ASSERT_TRUE(h.events().wait_until([](auto& es) {
        return std::ranges::any_of(es, [](auto& e) { return e.payload.value("phase", "") == "waitingForQuiet"; });
    }, 300s));
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_not_running(probe));
    auto progress = h.events().payloads("ovel://probe-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().dump(), R"({"phase":"failed","why":"a session started, so the measurement was stopped"})");
    EXPECT_EQ(log.matching("probe: stopped for `tiny` — a session started; no verdict stored").size(), 1u);
    EXPECT_TRUE((*h.run("ovel_probe_state"))["verdict"].is_null());

    // During the session nothing starts.
    const auto before = h.events().payloads("ovel://probe-progress").size();
    ASSERT_TRUE(start_probe_cmd()->is_null());
    EXPECT_FALSE(probe.running.load());
    EXPECT_EQ(log.matching("probe: a session is running — not measuring now").size(), 1u);

    auto stopped = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_TRUE(stopped) << stopped.error();

    // A start under way has reserved the slot (it loads without the lock):
    // nothing starts either.
    auto set_starting = [&](bool on) {
        std::lock_guard lk(h.app.state->session_slot.mu);
        h.app.state->session_slot.phase = on ? SessionPhase::Starting : SessionPhase::Idle;
    };
    set_starting(true);
    ASSERT_TRUE(start_probe_cmd()->is_null());
    set_starting(false);
    EXPECT_FALSE(probe.running.load());
    EXPECT_EQ(log.matching("probe: a session is running — not measuring now").size(), 2u);
    EXPECT_EQ(h.events().payloads("ovel://probe-progress").size(), before);

    // After the session a request runs again.
    ASSERT_TRUE(start_probe_cmd()->is_null());
    ASSERT_TRUE(h.events().wait_until([](auto& es) {
        return std::ranges::count_if(es, [](auto& e) { return e.payload.value("phase", "") == "readingMachine"; }) == 2;
    }, 300s));
    h.app.state->stopping.store(true);
    ASSERT_TRUE(wait_not_running(probe));
    EXPECT_EQ(count_phase(h.events(), "readingMachine"), 2u);
}

// A start stops a probe only once its own checks have passed: one refused
// for a model that is not downloaded leaves the probe measuring.
TEST(ProbeAndSession, AStartRefusedByItsChecksLeavesTheProbeAlone) {
    SessionHarness h;
    ProbeState& probe = h.app.state->probe;
    HeldProbe held(h.app);
    ASSERT_TRUE(h.run("ovel_start_probe", {{"modelId", "tiny"}})->is_null());
    ASSERT_TRUE(h.events().wait_until([](auto& es) {
        return std::ranges::any_of(es, [](auto& e) { return e.payload.value("phase", "") == "waitingForQuiet"; });
    }, 300s));

    auto args = SessionHarness::start_args();
    args["args"]["modelId"] = "base";
    auto refused = h.run("ovel_start_session", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "model `base` is not downloaded — download it before starting a session");
    EXPECT_FALSE(probe.stop.load()) << "the refused start stopped the probe";
    EXPECT_TRUE(probe.running.load());
    EXPECT_EQ(count_phase(h.events(), "failed"), 0u);

    // A start that passes its checks stops it.
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_not_running(probe));
    EXPECT_EQ(h.events().payloads("ovel://probe-progress").back().dump(),
              R"({"phase":"failed","why":"a session started, so the measurement was stopped"})");
}

}  // namespace
}  // namespace kesu::test
