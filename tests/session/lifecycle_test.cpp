// Whole sessions through the real dispatcher: a spoken sentence through the
// file-backed microphone, the real pipeline, the real Whisper engine on
// random weights and the real store.
#include "session_fixture.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>

#include <pthread.h>

#include <regex>

namespace kesu {
namespace {

using test::Json;
using test::keys_of;
using test::SessionHarness;
using namespace std::chrono_literals;

const std::vector<std::string> kSegmentKeys = {"sessionId", "startMs", "endMs", "channel", "text", "kind", "reason"};

Json state_event(const std::string& id, const std::string& state, bool mic = false) {
    Json j;
    j["sessionId"] = id;
    j["state"] = state;
    j["micActive"] = mic;
    j["systemActive"] = false;
    return j;
}

// Texts long enough not to turn up by chance in a fresh database file.
std::vector<std::string> distinctive_texts(const std::vector<Json>& segments) {
    std::vector<std::string> out;
    for (auto& s : segments) {
        auto t = s["text"].get<std::string>();
        if (t.size() >= 8) out.push_back(t);
    }
    return out;
}

TEST(SessionLifecycle, StartSpeakStopListLoadAndPurge) {
    SessionHarness h;
    session_timings().drain_tick = 100ms;

    auto started = h.run("ovel_start_session", SessionHarness::start_args());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(keys_of(*started),
              (std::vector<std::string>{"sessionId", "micActive", "systemActive", "persistenceAvailable",
                                        "persistenceError"}));
    const std::string id = (*started)["sessionId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("ovel-[0-9]+-[0-9]+"))) << id;
    EXPECT_EQ((*started)["micActive"], true);
    EXPECT_EQ((*started)["systemActive"], false);
    EXPECT_EQ((*started)["persistenceAvailable"], true);
    EXPECT_TRUE((*started)["persistenceError"].is_null());

    // "running" is the session's first event, sent before the answer.
    auto all = h.events().all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().name, "ovel://session-state");
    EXPECT_EQ(all.front().payload.dump(), state_event(id, "running", true).dump());

    // A running meeting is already listed, open and not complete.
    auto open = h.listed(id);
    ASSERT_TRUE(open);
    EXPECT_TRUE((*open)["endedAtMs"].is_null());
    EXPECT_EQ((*open)["complete"], false);

    // While it runs, a second start and commands for another id are refused.
    auto second = h.run("ovel_start_session", SessionHarness::start_args());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a capture session is already running — stop it first");
    for (const std::string cmd : {"ovel_stop_session", "ovel_object_session"}) {
        auto r = h.run(cmd, {{"sessionId", "ovel-1-0"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unknown session `ovel-1-0`");
    }
    ASSERT_NE(h.active(), nullptr);
    EXPECT_NE(h.active()->capture, nullptr);

    // Something is heard live; then a window of speech waits to be
    // transcribed when the stop comes, until the drain has been seen.
    ASSERT_TRUE(h.speak_until_segment(id)) << "the random-weight model produced no text for the sentence";
    std::optional<CommandResult> stopped;
    {
        std::jthread stopper;  // joined after the gate has let the window go
        test::TranscriptionGate gate;
        h.mic().play(test::spoken_sentence());
        ASSERT_TRUE(test::eventually([&] { return test::TranscriptionGate::windows() >= 1; }))
            << "no speech window reached transcription";
        stopper = std::jthread([&] { stopped = h.run("ovel_stop_session", {{"sessionId", id}}); });
        ASSERT_TRUE(h.events().wait_for("ovel://drain-progress", id)) << "the drain reported no progress";
        gate.release();
    }
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(*stopped) << stopped->error();
    EXPECT_EQ(h.active(), nullptr);
    EXPECT_EQ(keys_of(**stopped),
              (std::vector<std::string>{"segments", "complete", "persisted", "persistenceError"}));
    EXPECT_EQ((**stopped)["complete"], true);
    EXPECT_EQ((**stopped)["persisted"], true);
    EXPECT_TRUE((**stopped)["persistenceError"].is_null());
    EXPECT_TRUE(h.events().payloads("ovel://persistence").empty());

    // The answer holds exactly what was sent live, in the same order.
    const auto live = h.events().payloads("ovel://transcript-segment", id);
    const auto& answered = (**stopped)["segments"];
    ASSERT_FALSE(live.empty());
    ASSERT_EQ(answered.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(answered[i].dump(), live[i].dump());
        EXPECT_EQ(keys_of(live[i]), kSegmentKeys);
        EXPECT_EQ(live[i]["channel"], "self");
        EXPECT_EQ(live[i]["kind"], "speech");
        EXPECT_TRUE(live[i]["reason"].is_null());
        EXPECT_FALSE(live[i]["text"].get<std::string>().empty());
        EXPECT_LE(live[i]["startMs"].get<std::uint64_t>(), live[i]["endMs"].get<std::uint64_t>());
    }

    // Events: running, finishing, drain progress..., stopped.
    EXPECT_EQ(h.events().states(id), (std::vector<std::string>{"running", "finishing", "stopped"}));
    EXPECT_EQ(h.events().payloads("ovel://session-state", id).back().dump(), state_event(id, "stopped").dump());
    const auto progress = h.events().payloads("ovel://drain-progress", id);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(keys_of(progress.front()),
              (std::vector<std::string>{"sessionId", "pendingWindows", "pendingAudioMs", "etaMs", "converging"}));
    EXPECT_GE(progress.front()["pendingWindows"].get<std::uint64_t>(), 1u);
    EXPECT_GT(progress.front()["pendingAudioMs"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(progress.back()["pendingWindows"], 0);
    EXPECT_EQ(progress.back()["pendingAudioMs"], 0);
    // Progress comes between "finishing" and "stopped".
    auto ev = h.events().all();
    auto pos = [&](std::string_view name, std::string_view state) {
        return std::ranges::find_if(ev, [&](const test::Event& e) {
                   return e.name == name && (state.empty() || e.payload["state"] == state);
               }) - ev.begin();
    };
    EXPECT_LT(pos("ovel://session-state", "finishing"), pos("ovel://drain-progress", ""));
    EXPECT_LT(pos("ovel://drain-progress", ""), pos("ovel://session-state", "stopped"));

    // Listed complete, with its rows.
    auto entry = h.listed(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(keys_of(*entry), (std::vector<std::string>{"id", "startedAtMs", "endedAtMs", "segmentCount", "complete"}));
    EXPECT_EQ((*entry)["complete"], true);
    ASSERT_FALSE((*entry)["endedAtMs"].is_null());
    EXPECT_GE((*entry)["endedAtMs"].get<std::uint64_t>(), (*entry)["startedAtMs"].get<std::uint64_t>());
    EXPECT_EQ((*entry)["segmentCount"], live.size());

    auto rows = h.run("ovel_load_transcript", {{"meetingId", id}});
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(keys_of((*rows)[i]),
                  (std::vector<std::string>{"seq", "startMs", "endMs", "channel", "text", "kind", "reason"}));
        EXPECT_EQ((*rows)[i]["text"], live[i]["text"]);
        EXPECT_EQ((*rows)[i]["startMs"], live[i]["startMs"]);
        EXPECT_EQ((*rows)[i]["endMs"], live[i]["endMs"]);
        EXPECT_EQ((*rows)[i]["channel"], "self");
        EXPECT_EQ((*rows)[i]["kind"], "speech");
        EXPECT_TRUE((*rows)[i]["reason"].is_null());
    }

    // The stored bytes are really there before the delete...
    const auto texts = distinctive_texts(live);
    EXPECT_TRUE(h.stored_bytes_contain(id));
    for (auto& t : texts) EXPECT_TRUE(h.stored_bytes_contain(t)) << t;

    auto purged = h.run("ovel_purge_meeting", {{"meetingId", id}});
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_EQ(purged->dump(), R"({"existed":true,"bytesDestroyed":true,"residueReason":null})");

    // ...and gone from the database file and its write-ahead log after it.
    EXPECT_FALSE(h.stored_bytes_contain(id));
    for (auto& t : texts) EXPECT_FALSE(h.stored_bytes_contain(t)) << t;
    EXPECT_FALSE(h.listed(id));
    auto gone = h.run("ovel_load_transcript", {{"meetingId", id}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "unknown meeting `" + id + "`");
}

TEST(SessionObjection, DestroysEverythingAndFreesTheSlot) {
    SessionHarness h;
    session_timings().flush_period = 100ms;  // checkpoint the first segment at once

    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    // Wait until a row is stored, so the purge has something to destroy.
    ASSERT_TRUE(test::eventually([&] {
        auto e = h.listed(*id);
        return e && (*e)["segmentCount"].get<int>() > 0;
    })) << "no row stored";
    const auto texts = distinctive_texts(h.events().payloads("ovel://transcript-segment", *id));
    ASSERT_TRUE(h.stored_bytes_contain(*id));

    auto r = h.run("ovel_object_session", {{"sessionId", *id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"transcript":"destroyed","reason":null})");
    EXPECT_EQ(h.active(), nullptr);
    EXPECT_EQ(h.events().states(*id), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(h.events().payloads("ovel://session-state", *id).back().dump(), state_event(*id, "stopped").dump());
    EXPECT_TRUE(h.events().payloads("ovel://drain-progress", *id).empty());

    EXPECT_FALSE(h.listed(*id));
    EXPECT_FALSE(h.stored_bytes_contain(*id));
    for (auto& t : texts) EXPECT_FALSE(h.stored_bytes_contain(t)) << t;

    auto again = h.run("ovel_object_session", {{"sessionId", *id}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no active capture session");

    // The slot is free; a refused start in between uses no sequence number.
    auto refused = h.run("ovel_start_session", [] {
        auto a = SessionHarness::start_args();
        a["args"]["modelId"] = "base";
        return a;
    }());
    ASSERT_FALSE(refused);
    auto next = h.start();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(test::session_seq(*next), *test::session_seq(*id) + 1);
    auto stop = h.run("ovel_stop_session", {{"sessionId", *next}});
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ((*stop)["complete"], true);
    EXPECT_EQ((*stop)["segments"].size(), 0u);
    // Nothing was pending at any tick of its drain: no progress to report.
    EXPECT_TRUE(h.events().payloads("ovel://drain-progress", *next).empty());
}

enum class Exit { PageLoad, WindowDestroyed };

class SessionExit : public testing::TestWithParam<Exit> {
protected:
    void leave(SessionHarness& h) {
        if (GetParam() == Exit::PageLoad) handle_page_load(h.app);
        else handle_window_event(h.app, "main", platform::WindowEventKind::Destroyed);
    }
};

TEST_P(SessionExit, EndsTheSessionAndKeepsItsMeetingClosedAsIncomplete) {
    SessionHarness h;
    session_timings().flush_period = test::kNever;  // segments stay queued in the forwarder

    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";

    // Other window events leave the session alone.
    handle_window_event(h.app, "main", platform::WindowEventKind::CloseRequested);
    handle_window_event(h.app, "settings", platform::WindowEventKind::Destroyed);
    ASSERT_NE(h.active(), nullptr);
    EXPECT_EQ(h.events().states(*id), std::vector<std::string>{"running"});
    // Some of what was sent is only queued, none of it stored, when the window goes.
    auto open = h.listed(*id);
    ASSERT_TRUE(open);
    ASSERT_EQ((*open)["segmentCount"], 0) << "no segment was left for the exit to store";

    leave(h);
    ASSERT_TRUE(h.events().wait_state(*id, "stopped"));
    EXPECT_EQ(h.active(), nullptr);
    EXPECT_EQ(h.events().states(*id), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(h.events().payloads("ovel://session-state", *id).back().dump(), state_event(*id, "stopped").dump());

    // Kept: closed, incomplete, with the segments that were only queued.
    EXPECT_TRUE(h.kept_with_what_was_sent(*id));

    // The next exit finds the slot empty: nothing happens.
    const auto before = h.events().size();
    leave(h);
    end_live_session_on_exit(h.app, false);
    h.finish_tasks();
    EXPECT_EQ(h.events().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Exits, SessionExit, testing::Values(Exit::PageLoad, Exit::WindowDestroyed),
                         [](const auto& info) { return info.param == Exit::PageLoad ? "PageLoad" : "WindowDestroyed"; });

// Waits until a start has reserved the slot and is loading without its lock.
bool slot_starting(SessionHarness& h) {
    for (const auto until = std::chrono::steady_clock::now() + test::kProgressLimit;
         std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
        std::lock_guard lk(h.app.state->session_slot.mu);
        if (h.app.state->session_slot.phase == SessionPhase::Starting) return true;
    }
    return false;
}

// The window goes while a start is loading. The main thread must not wait
// for the load (the start holds no lock across it); the start, once loaded,
// ends its session as the window's teardown would: kept, closed incomplete.
TEST(SessionStartRace, WindowDestroyedDuringTheStartDoesNotWaitAndTheStartEndsItsSession) {
    SessionHarness h;
    std::optional<CommandResult> started;
    std::jthread starter;
    // outside the store's hold: a teardown that waits for the start is joined
    // only once the store lets the start go, so the failure shows, not a hang
    std::atomic<bool> returned{false};
    std::jthread main_thread;
    {
        // The store is busy: the start blocks in its meeting write until released.
        auto busy = h.store()->lock();
        starter = std::jthread([&] { started = h.run("ovel_start_session", SessionHarness::start_args()); });
        ASSERT_TRUE(slot_starting(h)) << "the start never reserved the slot";
        main_thread = std::jthread([&] {
            handle_window_event(h.app, "main", platform::WindowEventKind::Destroyed);
            returned = true;
        });
        for (const auto until = std::chrono::steady_clock::now() + test::kProgressLimit;
             !returned && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(returned.load()) << "the window's teardown waited for the start";
        std::lock_guard lk(h.app.state->session_slot.mu);
        EXPECT_EQ(h.app.state->session_slot.phase, SessionPhase::Starting) << "the start finished while the store was held";
    }
    starter = {};
    ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
    const std::string id = (**started)["sessionId"].get<std::string>();
    ASSERT_TRUE(h.events().wait_state(id, "stopped"));
    EXPECT_EQ(h.events().states(id), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(h.active(), nullptr);
    auto entry = h.listed(id);
    ASSERT_TRUE(entry) << "the meeting was not kept";
    EXPECT_EQ((*entry)["complete"], false);
    EXPECT_FALSE((*entry)["endedAtMs"].is_null());
    // The slot is free again.
    auto next = h.start();
    EXPECT_TRUE(next) << next.error();
}

// A page load is heard on the main thread and its teardown runs later on the
// runtime: a start made in between belongs to the new page and must stay,
// whether it is still loading or already running when the teardown comes.
TEST(SessionStartRace, AnExitHeardBeforeAStartLeavesThatStartsSessionAlone) {
    SessionHarness h;
    const auto heard = [&] {
        std::lock_guard lk(h.app.state->session_slot.mu);
        return h.app.state->session_slot.start_count;
    };

    // Already running when the teardown comes.
    const auto before_first = heard();
    auto first = h.start();
    ASSERT_TRUE(first) << first.error();
    end_live_session_on_exit(h.app, false, before_first);
    EXPECT_NE(h.active(), nullptr) << "a load heard before the start ended its session";
    EXPECT_EQ(h.events().states(*first), std::vector<std::string>{"running"});
    // A load heard after the start ends it.
    end_live_session_on_exit(h.app, false, heard());
    ASSERT_TRUE(h.events().wait_state(*first, "stopped"));

    // Still loading when the teardown comes.
    const auto before_second = heard();
    std::optional<CommandResult> started;
    {
        std::jthread starter;  // declared first: joined after the store is released
        auto busy = std::optional(h.store()->lock());  // the start blocks in its meeting write
        starter = std::jthread([&] { started = h.run("ovel_start_session", SessionHarness::start_args()); });
        ASSERT_TRUE(slot_starting(h)) << "the start never reserved the slot";
        end_live_session_on_exit(h.app, false, before_second);
        busy.reset();
    }
    ASSERT_TRUE(started && *started) << (started ? started->error() : "no answer");
    const std::string second = (**started)["sessionId"].get<std::string>();
    EXPECT_NE(h.active(), nullptr) << "a load heard before the start ended its session once it had loaded";
    EXPECT_EQ(h.events().states(second), std::vector<std::string>{"running"});
    auto stop = h.run("ovel_stop_session", {{"sessionId", second}});
    EXPECT_TRUE(stop) << stop.error();
}

// No thread can be created (every new thread's stack is too large to map):
// the start fails before its capture and its meeting, and leaves nothing
// behind: no session, no meeting row, no session number used.
TEST(SessionStartFailure, ThreadsThatCannotBeCreatedLeaveNoMeetingAndNoSession) {
    SessionHarness h;
    auto first = h.start();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(h.run("ovel_stop_session", {{"sessionId", *first}}));
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 62), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    CommandResult r;
    try {
        r = h.run("ovel_start_session", SessionHarness::start_args());
    } catch (const std::exception& e) {
        r = std::unexpected(std::string("the start threw: ") + e.what());
    }
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    ASSERT_FALSE(r) << r->dump();
    EXPECT_THAT(r.error(), testing::StartsWith("could not start the session's tasks: "));
    EXPECT_EQ(h.active(), nullptr);
    EXPECT_EQ(h.events().payloads("ovel://session-state").size(), h.events().states(*first).size());
    auto meetings = h.run("ovel_list_meetings");
    ASSERT_TRUE(meetings) << meetings.error();
    ASSERT_EQ(meetings->size(), 1u);
    EXPECT_EQ((*meetings)[0]["id"], *first);
    auto next = h.start();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(test::session_seq(*next), *test::session_seq(*first) + 1);
}

TEST(SessionPersistenceAnswer, FalseWithTheOpenErrorWhenTheStoreIsNotOpen) {
    SessionHarness h({.open_store = false});
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(h.last_start()["persistenceAvailable"], false);
    EXPECT_EQ(h.last_start()["persistenceError"], "database error: unable to open database file");
    auto r = h.run("ovel_object_session", {{"sessionId", *id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"transcript":"destroyed","reason":null})");
}

TEST(SessionPersistenceAnswer, FalseWhenTheMeetingRowCouldNotBeWritten) {
    SessionHarness h;
    {
        // The connection refuses every new meeting row.
        auto store = h.store()->lock();
        ASSERT_TRUE(store->conn().exec(
            "CREATE TEMP TRIGGER refuse_meetings BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    session_timings().flush_period = 100ms;
    test::LogCapture log("kesu_ovel_lib::commands");
    auto id = h.start();
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(h.last_start()["persistenceAvailable"], false);
    // The store's own refusal.
    EXPECT_EQ(h.last_start()["persistenceError"], "database error: refused");
    EXPECT_FALSE(h.listed(*id));
    // Its transcript goes on live, but nothing of it is written: the start
    // said why once, and no batch or close repeats it.
    ASSERT_TRUE(h.speak_until_segment(*id)) << "no segment";
    auto stop = h.run("ovel_stop_session", {{"sessionId", *id}});
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_FALSE((*stop)["segments"].empty());
    EXPECT_FALSE(h.listed(*id));
    std::vector<std::string> store_errors;
    for (const auto& r : log.records())
        if (r.level >= spdlog::level::warn && r.text.find("stor") != std::string::npos) store_errors.push_back(r.text);
    ASSERT_EQ(store_errors.size(), 1u) << testing::PrintToString(store_errors);
    EXPECT_EQ(store_errors[0], "session " + *id + ": the meeting could not be stored — it will NOT be saved: database error: refused");
    // The stop repeats why nothing was saved; the start already said it, so no event.
    EXPECT_EQ((*stop)["persisted"], false);
    EXPECT_EQ((*stop)["persistenceError"], "database error: refused");
    EXPECT_TRUE(h.events().payloads("ovel://persistence").empty());
}

}  // namespace
}  // namespace kesu
