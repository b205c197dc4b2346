// A stop that is still draining: what the other commands are told meanwhile,
// a window that goes during the drain, and a drain that stalls. The drain is
// held open by holding the forwarder inside the emit of a segment, as a slow
// listener would, or the transcription before a window.
#include "session_fixture.h"
#include "support/log_capture.h"

namespace kesu {
namespace {

using test::Json;
using test::SessionHarness;
using namespace std::chrono_literals;

TEST(SessionFinishing, OtherCommandsAreToldToWaitAndAClosedWindowEndsTheStopAsObjected) {
    SessionHarness h;
    session_timings().flush_period = test::kNever;  // the held segment stays queued in the forwarder
    // before the hold: a failed check lets the segment go before these are joined
    std::optional<CommandResult> stopped;
    std::jthread stopper, closer;
    test::EventHold gate(h.app, "ovel://transcript-segment");
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    auto session = h.active();
    h.mic().play(test::spoken_sentence());
    ASSERT_TRUE(gate.wait_held()) << "no segment reached the forwarder";

    stopper = std::jthread([&, sid = *id] { stopped = h.run("ovel_stop_session", {{"sessionId", sid}}); });
    ASSERT_TRUE(test::eventually([&] { return test::finishing(h); })) << "the stop never admitted the session";

    auto second = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "session `" + *id + "` is finishing — wait for it to end, or object to it");
    auto start = h.run("ovel_start_session", SessionHarness::start_args());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), "the previous session is still finishing — wait for it to end, or object to it");

    // The window goes during the drain. Its teardown marks the session
    // objected before it waits for the forwarder, so the stop, woken by the
    // same forwarder end, cannot close the meeting behind the teardown.
    closer = std::jthread([&] { end_live_session_on_exit(h.app, true); });
    const bool flagged = test::eventually([&] { return session->cut.cut_short(); });
    gate.release();
    ASSERT_TRUE(flagged) << "the teardown waited for the forwarder before setting the objection flag";
    stopper.join();
    closer.join();
    ASSERT_TRUE(stopped && !*stopped) << "the stop answered a transcript";
    EXPECT_EQ(stopped->error(),
              "session `" + *id + "` was objected to while it was finishing — the transcript was discarded");
    EXPECT_EQ(h.active(), nullptr);
    ASSERT_TRUE(h.events().wait_state(*id, "stopped"));

    // Kept by the teardown: closed incomplete, with every segment the
    // forwarder had, the held one included.
    ASSERT_FALSE(h.events().payloads("ovel://transcript-segment", *id).empty());
    EXPECT_TRUE(h.kept_with_what_was_sent(*id));
}

TEST(SessionFinishing, AStalledDrainReportsTheSpeechLostBeforeTranscriptionAsGaps) {
    SessionHarness h;
    session_timings().drain_tick = 50ms;
    session_timings().stall_limit = 500ms;
    test::LogCapture log("kesu_ovel_lib::commands");
    std::optional<CommandResult> stopped;
    std::jthread stopper;  // before the hold, as above
    test::EventHold gate(h.app, "ovel://transcript-segment");
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    // The real voice-activity model cannot be made to fail here; the
    // pipeline's record of the speech it lost is written as a failure does.
    h.active()->capture->lost_audio->record({1000, 1500});
    h.mic().play(test::spoken_sentence());
    ASSERT_TRUE(gate.wait_held()) << "no segment reached the forwarder";

    stopper = std::jthread([&, sid = *id] { stopped = h.run("ovel_stop_session", {{"sessionId", sid}}); });
    const bool stalled = test::eventually([&] { return !log.matching("declaring the drain stalled").empty(); });
    gate.release();
    stopper.join();
    ASSERT_TRUE(stalled) << "the drain was never declared stalled";
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no answer");

    EXPECT_EQ((**stopped)["complete"], false);
    const auto& segments = (**stopped)["segments"];
    const auto lost = std::ranges::find_if(segments, [](const Json& s) {
        return s["kind"] == "gap" && s["startMs"] == 1000 && s["endMs"] == 1500;
    });
    ASSERT_NE(lost, segments.end()) << "no gap for the lost speech: " << segments.dump();
    EXPECT_EQ((*lost)["reason"], "sttFailed");
    EXPECT_EQ((*lost)["channel"], "mixed");
    const auto states = h.events().states(*id);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector(states.end() - 2, states.end()), (std::vector<std::string>{"stalled", "stopped"}));

    // Stored with the meeting too, which is closed incomplete.
    auto rows = h.run("ovel_load_transcript", {{"meetingId", *id}});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(std::ranges::any_of(*rows, [](const auto& r) {
        return r["kind"] == "gap" && r["startMs"] == 1000 && r["reason"] == "sttFailed";
    })) << rows->dump();
    EXPECT_EQ((*h.listed(*id))["complete"], false);
}

// An objection while the drain still has windows to transcribe aborts the
// transcription in progress on purpose: that is no backend failure.
TEST(SessionFinishing, AnObjectionDuringTheDrainLogsTheAbortItCausesQuietly) {
    SessionHarness h;
    session_timings().stall_limit = test::kNever;
    // before the gate: on an early return the gate lets the window go before the stop is joined
    std::optional<CommandResult> stopped;
    std::jthread stopper;
    test::TranscriptionGate gate;  // the window waits until the objection stops the worker
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    auto session = h.active();
    h.mic().play(test::spoken_sentence());
    ASSERT_TRUE(test::eventually([&] { return test::TranscriptionGate::windows() >= 1; }))
        << "no window reached transcription";
    stopper = std::jthread([&, sid = *id] { stopped = h.run("ovel_stop_session", {{"sessionId", sid}}); });
    ASSERT_TRUE(test::eventually([&] { return test::finishing(h); })) << "the stop never admitted the session";
    ASSERT_GE(snapshot_stt_backlog(*session->backlog).pending_windows, 1u) << "no backlog to drain";

    test::LogCapture log(std::vector<std::string>{"kesu_ovel_lib::stt::stream", "kesu_ovel_lib::stt::engine"});
    auto objected = h.run("ovel_object_session", {{"sessionId", *id}});
    stopper.join();
    ASSERT_TRUE(objected) << objected.error();
    EXPECT_EQ(objected->dump(), R"({"transcript":"destroyed","reason":null})");
    ASSERT_TRUE(stopped && !*stopped);
    EXPECT_EQ(stopped->error(),
              "session `" + *id + "` was objected to while it was finishing — the transcript was discarded");
    // The parked window was taken into a decode that the stop ended.
    EXPECT_FALSE(log.matching("dropped: ").empty()) << "no transcription was aborted";
    for (const auto& r : log.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.target << ": " << r.text;
}

}  // namespace
}  // namespace kesu
