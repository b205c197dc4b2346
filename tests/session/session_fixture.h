#pragma once
// A whole application without a window for driving the session commands:
// a real store in a temp dir, a models dir holding a generated Whisper model
// that passes the catalogue's size check, a file-backed ALSA microphone fed
// through a FIFO, a recording tray facility, and an event sink that records
// every (name, payload), and the program's own listener of session states
// driving the tray.
#include <gtest/gtest.h>

#include "tray/tray_support.h"
#include "ipc/args.h"
#include "ipc/commands.h"
#include "session/events.h"
#include "ipc/tray_commands.h"
#include "platform/runtime.h"
#include "models/manager.h"
#include "session/session.h"
#include "store/transcript_store.h"
#include "stt/worker.h"
#include "support/alsa_fixture.h"
#include "support/event_hold.h"
#include "support/poll.h"
#include "support/whisper_model.h"
#include "tray/tray.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesu::test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A models dir with "ggml-tiny.bin", written once per test binary.
inline const std::filesystem::path& session_models_dir() {
    struct Dir {
        TempDir dir;
        Dir() { write_whisper_model(dir.path() / "ggml-tiny.bin", WhisperModelShape::tiny_sized(), 11); }
    };
    static const Dir d;
    return d.dir.path();
}

// A spoken sentence followed by two seconds of silence, 48 kHz mono.
inline const std::vector<std::int16_t>& spoken_sentence() {
    static const std::vector<std::int16_t> audio = [] {
        std::vector<std::int16_t> a(9600, 0);
        auto speech = speak("Please send the minutes of this meeting to everyone by tomorrow.", 48000);
        a.insert(a.end(), speech.begin(), speech.end());
        a.resize(a.size() + 96000, 0);
        return a;
    }();
    return audio;
}

inline std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The overall limit of a wait on the program's progress. Generous: a busy
// machine (or one pinned to a single core) is slow, and a wait that runs out
// fails its test cleanly rather than deciding it.
inline constexpr std::chrono::milliseconds kProgressLimit = 300s;
// Speaking until something is heard: a few windows on a busy machine, yet
// below the test's time-out, so a wait that fails can still say so.
inline constexpr std::chrono::milliseconds kSpeakLimit = 480s;

// A period no test lasts: the tick it sets never comes while a test runs.
inline constexpr std::chrono::milliseconds kNever = std::chrono::hours(24 * 365);

// Waits until `done` holds, following the program's progress.
inline bool wait_for_progress(const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + kProgressLimit; !done();) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The windows of the session in the slot whose segments have all been
// forwarded. The backend counts a window done before it sends the window's
// segments on, and the forwarder emits them after that: a window has given
// nothing only once the segments heard have caught up with those of the
// windows done.
class ForwardedWindows {
public:
    // `heard(id)`: how many segments of session `id` have been heard so far.
    // The largest count seen caught up.
    std::uint64_t operator()(AppHandle& app, const std::function<std::size_t(const std::string&)>& heard) {
        std::shared_ptr<ActiveSession> s;
        {
            std::lock_guard lk(app.state->session_slot.mu);
            s = app.state->session_slot.active;
        }
        if (!s || !s->backlog) return last_;
        const auto snap = snapshot_stt_backlog(*s->backlog);
        if (heard(s->session_id) >= snap.segments_done) last_ = std::max(last_, snap.windows_done);
        return last_;
    }

private:
    std::uint64_t last_ = 0;
};

struct Event {
    std::string name;
    Json payload;
};

// Thread-safe record of every emitted event. Waits are long: on a busy
// machine one window's transcription can take a minute.
class EventLog {
public:
    void record(std::string_view name, const Json& payload) {
        {
            std::lock_guard lk(mu_);
            events_.push_back({std::string(name), payload});
        }
        cv_.notify_all();
    }
    std::vector<Event> all() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return events_.size();
    }
    // Payloads of one event name, optionally of one session only.
    std::vector<Json> payloads(std::string_view name, std::string_view session = {}) const {
        std::vector<Json> out;
        for (auto& e : all())
            if (e.name == name && (session.empty() || e.payload.value("sessionId", "") == session))
                out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> states(std::string_view session) const {
        std::vector<std::string> out;
        for (auto& p : payloads("ovel://session-state", session)) out.push_back(p["state"].get<std::string>());
        return out;
    }
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                    std::chrono::milliseconds timeout = kProgressLimit) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
    }
    bool wait_for(std::string_view name, std::string_view session, std::size_t count = 1,
                  std::chrono::milliseconds timeout = kProgressLimit) const {
        return wait_until(
            [&](const std::vector<Event>& es) {
                return static_cast<std::size_t>(std::ranges::count_if(es, [&](const Event& e) {
                           return e.name == name && e.payload.value("sessionId", "") == session;
                       })) >= count;
            },
            timeout);
    }
    bool wait_state(std::string_view session, std::string_view state, std::chrono::milliseconds timeout = kProgressLimit) const {
        return wait_until(
            [&](const std::vector<Event>& es) {
                return std::ranges::any_of(es, [&](const Event& e) {
                    return e.name == "ovel://session-state" && e.payload["sessionId"] == session &&
                           e.payload["state"] == state;
                });
            },
            timeout);
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

inline constexpr const char* kMic = "kesu_session_mic";
inline constexpr const char* kFailingMic = "kesu_session_failing";

#ifdef KESU_BINARY_DIR
inline std::filesystem::path alsa_test_pcm_module() {
    return std::filesystem::path(KESU_BINARY_DIR) / "libasound_module_pcm_kesutest.so";
}
#endif

struct HarnessOptions {
    bool open_store = true;
    bool failing_device = false;  // also define kFailingMic (the test plugin PCM)
    std::optional<std::filesystem::path> data_dir{};  // instead of a fresh temporary one
};

// One application for one test. Ends any session left in the slot and
// restores the session timings when it goes.
class SessionHarness {
public:
    explicit SessionHarness(HarnessOptions opt = {})
        : saved_timings_(session_timings()), data_path_(opt.data_dir.value_or(data_dir_.path())) {
        mic_.emplace(audio_dir_.path() / "mic.fifo");
        std::string extra;
        if (opt.failing_device) {
            const auto module = alsa_test_pcm_module();
            if (!std::filesystem::exists(module))
                ADD_FAILURE() << "build the target kesu_alsa_test_pcm first: " << module;
            extra = plugin_pcm_config(module, kFailingMic, "S16_LE", 4800);
        }
        alsa_.emplace(audio_dir_.path(), std::vector<FilePcm>{{kMic, mic_->path()}}, std::nullopt, extra);

        auto state = std::make_shared<OvelState>();
        state->models_dir = session_models_dir();
        state->app_data_dir = data_path_;
        if (opt.open_store) {
            auto store = open_transcript_store(data_path_);
            if (!store) throw std::runtime_error(store.error().display());
            state->store = *store;
        } else {
            state->store = std::string("database error: unable to open database file");
        }
        facility_ = std::make_shared<RecordingTray>();
        app.state = state;
        app.tray = std::make_shared<TrayRuntime>(TrayLanguage::En);
        app.tray_facility = facility_;
        app.identifier = "com.kesu.ovel";
        // As the shell does, the session-state event reaches the tray's
        // listener as text before the window.
        app.emit = [events = events_, tray = app.tray, facility = facility_](
                       std::string_view name, const Json& payload) -> std::expected<void, std::string> {
            if (name == "ovel://session-state") on_session_state_for_tray(*tray, *facility, payload.dump());
            events->record(name, payload);
            return {};
        };
    }

    ~SessionHarness() {
        end_live_session_on_exit(app, true);
        runtime_.join();  // every task has ended before the directories go
        session_timings() = saved_timings_;
    }
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    EventLog& events() { return *events_; }
    RecordingTray& facility() { return *facility_; }
    FifoMicrophone& mic() { return *mic_; }
    const std::filesystem::path& data_dir() const { return data_path_; }
    std::filesystem::path db_path() const { return transcript_db_path(data_path_); }
    StoreHandle store() const { return *app.state->store_handle(); }

    CommandResult run(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object()) {
        return run_command(app, cmd, args);
    }

    // Waits until every task handed to the runtime so far has ended, so a
    // check that nothing happened comes after whatever was under way. The
    // runtime runs no further task afterwards: only the test's last checks
    // may follow.
    void finish_tasks() { runtime_.join(); }

    static nlohmann::json consent_json() {
        const std::uint64_t now = wall_ms();
        return {{"announceVersion", "local-v1"}, {"announceShownAtMs", now - 2000}, {"acknowledgedAtMs", now - 1000}};
    }
    static nlohmann::json start_args(std::string microphone = kMic) {
        return {{"args",
                 {{"microphone", microphone},
                  {"systemAudio", false},
                  {"modelId", "tiny"},
                  {"language", nullptr},
                  {"consent", consent_json()}}}};
    }

    // Starts a session on `microphone`; the id, or the refusal.
    std::expected<std::string, std::string> start(std::string microphone = kMic) {
        auto r = run("ovel_start_session", start_args(std::move(microphone)));
        if (!r) return std::unexpected(r.error());
        last_start_ = *r;
        return (*r)["sessionId"].get<std::string>();
    }
    const Json& last_start() const { return last_start_; }

    std::shared_ptr<ActiveSession> active() {
        std::lock_guard lk(app.state->session_slot.mu);
        return app.state->session_slot.active;
    }
    // Plays the sentence until `count` segments of `id` arrived (a failed
    // window gives a gap instead). False when the overall limit passes first.
    bool speak_until_segment(const std::string& id, std::size_t count = 1) {
        return speak_until([&] { return events().payloads("ovel://transcript-segment", id).size() >= count; });
    }

    // Plays the sentence until `heard`, again after each window without it.
    bool speak_until(const std::function<bool()>& heard) {
        ForwardedWindows windows;
        return say_until_heard([&] { mic().play(spoken_sentence()); }, heard,
                               [&] {
                                   return windows(app, [&](const std::string& id) {
                                       return events().payloads("ovel://transcript-segment", id).size();
                                   });
                               },
                               [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
                                   return poll_until(done, limit);
                               },
                               kSpeakLimit);
    }

    // The meeting's list entry, if listed.
    std::optional<Json> listed(const std::string& id) {
        auto r = run("ovel_list_meetings");
        if (!r) {
            ADD_FAILURE() << r.error();
            return std::nullopt;
        }
        for (auto& m : *r)
            if (m["id"] == id) return m;
        return std::nullopt;
    }

    // The meeting is listed closed and incomplete, and holds exactly the
    // segments sent live, in order.
    testing::AssertionResult kept_with_what_was_sent(const std::string& id) {
        auto entry = listed(id);
        if (!entry) return testing::AssertionFailure() << "the meeting was not kept";
        if ((*entry)["complete"] != false || (*entry)["endedAtMs"].is_null())
            return testing::AssertionFailure() << "not closed as incomplete: " << entry->dump();
        auto rows = run("ovel_load_transcript", {{"meetingId", id}});
        if (!rows) return testing::AssertionFailure() << rows.error();
        const auto sent = events_->payloads("ovel://transcript-segment", id);
        if (rows->size() != sent.size())
            return testing::AssertionFailure() << rows->size() << " rows stored, " << sent.size() << " segments sent";
        for (std::size_t i = 0; i < sent.size(); ++i)
            if ((*rows)[i]["text"] != sent[i]["text"])
                return testing::AssertionFailure() << "row " << i << ": " << (*rows)[i].dump() << " vs " << sent[i].dump();
        return testing::AssertionSuccess();
    }

    // The database file and its write-ahead log, byte for byte.
    std::string stored_bytes() const {
        std::string all;
        for (const auto& p : {db_path(), std::filesystem::path(db_path().string() + "-wal")}) {
            std::ifstream in(p, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    bool stored_bytes_contain(std::string_view needle) const {
        return stored_bytes().find(needle) != std::string::npos;
    }

private:
    // The runtime outlives everything below that posts to it.
    Runtime runtime_{default_runtime_workers(), kBlockingThreads};
    RuntimeInstall runtime_install_{runtime_};

public:
    AppHandle app;

private:
    SessionTimings saved_timings_;
    TempDir data_dir_;
    std::filesystem::path data_path_;
    TempDir audio_dir_;
    std::optional<FifoMicrophone> mic_;
    std::optional<AlsaTestConfig> alsa_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    std::shared_ptr<RecordingTray> facility_;
    Json last_start_;
};

// Parks the session's transcription worker before each window it has taken,
// until the worker is told to stop or the gate is released: a window stays
// pending for sure. One gate at a time in a process. A window parked for
// longer than a hold may be fails the test and goes on.
class TranscriptionGate {
public:
    TranscriptionGate() {
        {
            std::lock_guard lk(state().mu);
            state().parked = 0;
            state().open = false;
        }
        set_stt_window_gate(+[](std::stop_token stop) {
            auto& st = state();
            std::unique_lock lk(st.mu);
            ++st.parked;
            const auto limit = hold_limit();
            if (!st.cv.wait_for(lk, stop, limit, [&] { return st.open; }) && !stop.stop_requested())
                ADD_FAILURE() << "the transcription gate kept a window parked for " << seconds_of(limit)
                              << " s: neither a release nor the worker's stop came; it lets the window go";
        });
    }
    ~TranscriptionGate() {
        set_stt_window_gate(nullptr);
        release();
    }
    TranscriptionGate(const TranscriptionGate&) = delete;
    TranscriptionGate& operator=(const TranscriptionGate&) = delete;

    // Windows the worker has parked here so far.
    static int windows() {
        std::lock_guard lk(state().mu);
        return state().parked;
    }
    // The parked window and every later one go on to be transcribed.
    void release() {
        {
            std::lock_guard lk(state().mu);
            state().open = true;
        }
        state().cv.notify_all();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable_any cv;
        int parked = 0;
        bool open = false;
    };
    static State& state() {
        static State s;
        return s;
    }
};

// Polls `pred` until it holds or the limit has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kProgressLimit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms))
        if (pred()) return true;
    return pred();
}

// A stop has admitted the session in the slot and drains it.
inline bool finishing(SessionHarness& h) {
    std::lock_guard lk(h.app.state->session_slot.mu);
    const auto& a = h.app.state->session_slot.active;
    return a && h.app.state->session_slot.phase == SessionPhase::Draining;
}

inline std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// "ovel-<ms>-<seq>" -> seq
inline std::optional<std::uint64_t> session_seq(const std::string& id) {
    auto dash = id.rfind('-');
    if (!id.starts_with("ovel-") || dash == std::string::npos || dash < 5) return std::nullopt;
    try {
        return std::stoull(id.substr(dash + 1));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kesu::test
