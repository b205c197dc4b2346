// The session road driven from the real window: the real page, the real
// backend with a generated random-weights "tiny" model, a real store and a
// file-backed ALSA microphone playing an espeak-ng sentence through its FIFO.
// Clicks are real pointer events, so the page sees user gestures.
#include "program.h"
#include "session/session_fixture.h"
#include "support/event_hold.h"
#include "support/log_capture.h"
#include "support/test_runtime.h"
#include "support/ui_language.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using kesu::test::EventLog;
using kesu::test::request_close;
using kesu::test::window_closes;
using kesu::test::WindowDriver;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Page helpers, put in front of the page scripts of these tests.
const std::string kPage = R"JS(
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
const text = (s) => ($(s)?.textContent ?? "").trim();
)JS";

const std::string kStartReady = "__kesuTest.find('button', 'Start session') && !__kesuTest.find('button', 'Start session').disabled";

Json in_page(WindowDriver& d, const std::string& body) {
    auto r = d.eval(kPage + body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r ? *r : Json();
}

std::expected<void, std::string> shows(WindowDriver& d, const std::string& condition,
                                       std::chrono::milliseconds limit = 120s) {
    auto r = d.wait_for("(() => {" + kPage + " return " + condition + "; })()", limit);
    if (r) return r;
    // Say what the page shows instead, so a timeout can be told apart from a wrong screen.
    auto seen = d.eval(kPage + "return $$('[data-screen]').map((e) => e.dataset.screen).join(',') + ' | ' + "
                               "document.body.innerText.slice(0, 400);");
    return std::unexpected(r.error() + "\nthe page shows: " + (seen ? seen->dump() : "(no answer: " + seen.error() + ")"));
}

std::string mm_ss(std::int64_t ms) {
    auto s = std::max<std::int64_t>(0, ms / 1000);
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

class SessionRoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        kesu::test::use_home(dir_.path());
        fs::create_directories(models_dir());
        fs::create_symlink(kesu::test::session_models_dir() / "ggml-tiny.bin", models_dir() / "ggml-tiny.bin");
        saved_timings_ = kesu::session_timings();
        kesu::session_timings().drain_tick = 100ms;
        kesu::session_timings().flush_period = 100ms;
    }
    void TearDown() override {
        // The session's task threads run detached and may still be finishing
        // a window; they end before the process does, and before the next
        // test (and a hold's removal) touches what they use.
        EXPECT_TRUE(kesu::test::poll_until([] { return !session_threads_alive(); }, 300s, 50ms))
            << "the session's threads outlived the test";
        kesu::session_timings() = saved_timings_;
    }

    static bool session_threads_alive() {
        for (const auto& t : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(t.path() / "comm");
            std::string name;
            std::getline(in, name);
            for (const char* prefix : {"kesu-ovel-fwd", "kesu-ovel-watch", "kesu-ovel-stt"})
                if (name.starts_with(prefix)) return true;
        }
        return false;
    }

    fs::path data_dir() const { return dir_.path() / "data/com.kesu.ovel"; }
    fs::path models_dir() const { return data_dir() / "models"; }
    fs::path db() const { return data_dir() / "meetings/transcripts.db"; }

    // The default input device: the FIFO microphone, or a test PCM that
    // fails after `fail_after_frames`.
    // The FIFO-fed microphone, or, given `fail_when`, the test plugin's,
    // which fails once that file exists.
    void microphone(const fs::path& fail_when = {}) {
        mic_.emplace(dir_.path() / "mic.fifo");
        std::string extra;
        std::string device = kesu::test::kMic;
        if (!fail_when.empty()) {
            extra = kesu::test::plugin_pcm_config(kesu::test::alsa_test_pcm_module(), kesu::test::kFailingMic, "S16_LE",
                                                  -1, fail_when);
            device = kesu::test::kFailingMic;
        }
        alsa_.emplace(dir_.path(), std::vector<kesu::test::FilePcm>{{kesu::test::kMic, mic_->path()}}, device, extra);
    }

    void run(const kesu::test::ProgramScript& script, const std::function<void(kesu::platform::ShellHooks&)>& tweak = {}) {
        kesu::test::run_program(app_, [&](WindowDriver& d, kesu::platform::Shell& shell) {
            // The backend's session events, heard as the program's own listener hears them.
            for (const char* name : {"ovel://session-state", "ovel://transcript-segment"})
                shell.listen(name, [ev = events_, n = std::string(name)](const std::string& payload) {
                    ev->record(n, nlohmann::ordered_json::parse(payload));
                });
            script(d, shell);
        }, tweak);
    }

    // The id of the last session that reported "running".
    std::string running_session(WindowDriver& d) {
        std::string id;
        d.spin_until([&] {
            auto states = events_->payloads("ovel://session-state");
            for (auto& s : states)
                if (s["state"] == "running") id = s["sessionId"].get<std::string>();
            return !id.empty();
        }, 120s);
        return id;
    }

    // Setup form -> announcement.
    static std::expected<void, std::string> announce(WindowDriver& d) {
        if (auto r = d.wait_for(kStartReady, 120s); !r) return r;
        if (auto r = d.click("button", "Start session"); !r) return r;
        return shows(d, "$('[data-screen=announce]')");
    }

    // Setup form -> announcement -> live.
    static std::expected<void, std::string> start_live(WindowDriver& d) {
        if (auto r = announce(d); !r) return r;
        if (auto r = d.click("button", "Acknowledge — announcement made"); !r) return r;
        return shows(d, "$('[data-screen=live]')");
    }

    // Speaks until the backend sent a segment of the session whose text is
    // long enough to look for in the database.
    bool speak(WindowDriver& d, const std::string& id) {
        return speak_until(d, [&] { return !spoken_texts(id).empty(); });
    }

    // Plays the sentence until `heard`, again after each window without it.
    bool speak_until(WindowDriver& d, const std::function<bool()>& heard) {
        kesu::test::ForwardedWindows windows;
        return kesu::test::say_until_heard(
            [&] { mic_->play(kesu::test::spoken_sentence()); }, heard,
            [&] {
                return windows(app_, [&](const std::string& id) {
                    return events_->payloads("ovel://transcript-segment", id).size();
                });
            },
            [&](const std::function<bool()>& done, std::chrono::milliseconds limit) { return d.spin_until(done, limit); },
            10min);
    }

    // With a transcription gate in place, speaks until the worker is parked
    // at it on a window: a stop from now on has that window left to finish,
    // however fast the machine.
    bool transcription_parked(WindowDriver& d) {
        return speak_until(d, [] { return kesu::test::TranscriptionGate::windows() > 0; });
    }

    std::vector<std::string> spoken_texts(const std::string& id) {
        std::vector<std::string> out;
        for (auto& s : events_->payloads("ovel://transcript-segment", id))
            if (auto t = s["text"].get<std::string>(); t.size() >= 6) out.push_back(t);
        return out;
    }

    std::string stored_bytes() const {
        std::string all;
        for (const auto& p : {db(), fs::path(db().string() + "-wal")}) {
            std::ifstream in(p, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }
    bool stored(const std::vector<std::string>& texts, bool all) const {
        const std::string bytes = stored_bytes();
        auto in = [&](const std::string& t) { return bytes.find(t) != std::string::npos; };
        return all ? std::ranges::all_of(texts, in) : std::ranges::any_of(texts, in);
    }

    std::optional<Json> listed(const std::string& id) {
        auto r = kesu::run_command(app_, "ovel_list_meetings", Json::object());
        if (!r) return std::nullopt;
        for (auto& m : *r)
            if (m["id"] == id) return Json(m);
        return std::nullopt;
    }

    std::optional<kesu::SharedStore::Guard> hold_store() {
        return std::optional<kesu::SharedStore::Guard>((*app_.state->store_handle())->lock());
    }

    // The screen shown now, light and dark, under build/test-artifacts/ui/.
    void shots(WindowDriver& d, const std::string& screen, const std::string& lang = "en") {
        for (const char* theme : {"light", "dark"}) {
            (void)d.eval(std::string("document.documentElement.dataset.kesuSaved = document.documentElement.getAttribute('data-theme') ?? '';"
                                     "document.documentElement.setAttribute('data-theme', '") + theme +
                         "'); return true;");
            auto settled = d.transitions_ended();
            EXPECT_TRUE(settled) << settled.error();
            auto r = d.snapshot(kesu::test::ui_artifacts_dir() / (screen + "-" + theme + "-" + lang + ".png"));
            EXPECT_TRUE(r) << r.error();
            (void)d.eval("const r = document.documentElement, v = r.dataset.kesuSaved; delete r.dataset.kesuSaved;"
                         "if (v) r.setAttribute('data-theme', v); else r.removeAttribute('data-theme'); return true;");
        }
    }

    // The open objection dialog dims the whole window at its layer, its box
    // in the middle, and leaves the recording bar above it undimmed.
    void expect_dialog_under_the_bar(WindowDriver& d) {
        auto placed = kesu::test::dialog_misplacement(d, 50);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(*placed, "");
        EXPECT_EQ(in_page(d, "const bar = $('[data-part=recording-bar]'), r = bar.getBoundingClientRect();"
                          "const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                          "return top?.closest('[data-part=recording-bar]') === bar ? getComputedStyle(bar).zIndex : 'dimmed';"),
                  "60");
    }

    // Clicks the button of `data-action` `action` with the pointer, by its name in the page's language.
    // The name must lead to that very button, or the click would go to another.
    static std::expected<void, std::string> click_action(WindowDriver& d, const std::string& action) {
        auto name = d.eval("const el = document.querySelector('[data-action=" + action + "]');"
                           "if (!el) return {missing: true};"
                           "const n = __kesuTest.name(el);"
                           "const first = __kesuTest.find('button', n);"
                           "return first && first !== el ? {shared: n} : {name: n};");
        if (!name) return std::unexpected(name.error());
        if (name->contains("missing")) return std::unexpected("no button of data-action " + action);
        if (name->contains("shared"))
            return std::unexpected("the first visible button named \"" + (*name)["shared"].get<std::string>() +
                                   "\" is not the one of data-action " + action);
        return d.click("button", (*name)["name"].get<std::string>());
    }

    // No policy violation, no dictionary key shown as text.
    void expect_clean_page(WindowDriver& d) {
        auto violations = d.policy_violations();
        ASSERT_TRUE(violations);
        EXPECT_EQ(*violations, Json::array()) << violations->dump();
        auto texts = d.visible_texts();
        ASSERT_TRUE(texts);
        const std::regex key(R"(^[a-z]+\.[a-z][A-Za-z.0-9]*$)");
        for (auto& t : *texts) EXPECT_FALSE(std::regex_match(t, key)) << "the page shows the key " << t;
    }

    kesu::test::TempDir dir_;
    // commands a test runs outside the window (the window brings its own)
    kesu::test::TestRuntime runtime_;
    kesu::AppHandle app_;
    kesu::SessionTimings saved_timings_;
    std::optional<kesu::test::FifoMicrophone> mic_;
    std::optional<kesu::test::AlsaTestConfig> alsa_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

TEST_F(SessionRoad, ConsentLiveFinishingFinalCopyAndNewSession) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(announce(d));
        // The heading holds the focus: a stray Enter cannot acknowledge.
        STEP(shows(d, "document.activeElement?.id === 'announce-title'"));
        EXPECT_EQ(in_page(d, "return text('[data-screen=announce] p.text-xs');"),
                  "Capture cannot start without this acknowledgement. · local-v1");
        STEP(d.press("Escape"));
        EXPECT_EQ(in_page(d, "return Boolean($('[data-screen=announce]'));"), true) << "a key closed the announcement";
        shots(d, "announce", "en");
        STEP(d.click("button", "German"));
        STEP(shows(d, "text('#announce-title') === 'Bevor diese Sitzung beginnt'"));
        EXPECT_EQ(in_page(d, "return document.documentElement.lang;"), "de");
        EXPECT_EQ(in_page(d, "return text('[data-screen=announce] p.text-xs');"),
                  "Ohne diese Bestätigung startet keine Aufnahme. · local-v1");
        shots(d, "announce", "de");
        STEP(d.click("button", "Englisch"));
        STEP(shows(d, "text('#announce-title') === 'Before this session starts'"));
        expect_clean_page(d);

        STEP(d.click("button", "Acknowledge — announcement made"));
        STEP(shows(d, "$('[data-screen=live]')"));
        const std::string id = running_session(d);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(in_page(d, "return $$('[data-part=source]').map((e) => e.textContent.trim());"),
                  Json::array({"Microphone: on", "System audio: off"}));
        // The clock ticked and read m:ss (a busy machine may look only after 0:09).
        STEP(shows(d, "__kesuTest.shownMatching('^part:clock:0:0[1-9]$').length > 0"));
        EXPECT_EQ(in_page(d, "return text('[data-part=recording-bar]').startsWith('Recording — participants informed');"), true);
        // The clock stands on the text's baseline at the text's size.
        const Json clock = in_page(d, R"JS(
const clock = $('[data-part=clock]'), label = clock.previousElementSibling;
const baseline = (el) => {
  const mark = document.createElement('span');
  mark.style.cssText = 'display: inline-block; width: 0; height: 0';
  el.append(mark);
  const y = mark.getBoundingClientRect().bottom;
  mark.remove();
  return y;
};
return {rise: Math.round((baseline(label) - baseline(clock)) * 10) / 10,
        sizes: [getComputedStyle(label).fontSize, getComputedStyle(clock).fontSize]};
)JS");
        EXPECT_EQ(clock["rise"], 0) << clock.dump();
        EXPECT_EQ(clock["sizes"], Json::array({"14px", "14px"})) << clock.dump();
        shots(d, "live-empty");

        ASSERT_TRUE(speak(d, id)) << "the random-weight model produced no text for the sentence";
        // One row per segment event of the session.
        ASSERT_TRUE(d.spin_until([&] {
            auto n = in_page(d, "return $$('[data-screen=live] li').length;");
            return n == events_->payloads("ovel://transcript-segment", id).size();
        }, 120s)) << "the rows never matched the segment events";
        shots(d, "live-rows");

        // A window parked in transcription: the stop has it left to finish,
        // the finishing panel stays until it goes. The drain reports its
        // figures once, when it begins.
        kesu::session_timings().drain_tick = 600s;
        kesu::test::TranscriptionGate gate;
        ASSERT_TRUE(transcription_parked(d)) << "no second window reached transcription";
        STEP(d.click("button", "Stop recording"));
        STEP(shows(d, "$('[data-screen=finishing]')"));
        STEP(shows(d, "document.activeElement?.tagName === 'H1'"));
        // the drain's own report, before the figures below stand in for later ones
        STEP(shows(d, "$('[data-screen=finishing] [data-part=windows]')"));
        shots(d, "finishing");
        // The panel's other figures, as the drain would report them.
        auto progress = [&](Json pending_ms, Json eta, bool converging) {
            nlohmann::ordered_json p;
            p["sessionId"] = id;
            p["pendingWindows"] = 1;
            p["pendingAudioMs"] = pending_ms;
            p["etaMs"] = eta;
            p["converging"] = converging;
            EXPECT_TRUE(shell.emit("ovel://drain-progress", p));
        };
        progress(0, 4000, true);
        STEP(shows(d, "text('[data-part=remaining]').includes('how much is left cannot be counted')"));
        shots(d, "finishing-uncounted");
        progress(95000, 185000, false);
        STEP(shows(d, "text('[data-part=wait]').includes('3 min') && text('[data-part=remaining]').includes('1 stretch of speech')"));
        EXPECT_EQ(in_page(d, "return text('[data-part=wait]').includes('The backlog is not shrinking right now');"), true);
        shots(d, "finishing-countable");
        gate.release();
        // the drain works through the queued windows first
        STEP(shows(d, "$('[data-screen=final]:not([data-completeness=unconfirmed])')", 600s));

        // The final rows are the stop answer's: the live segments, and a gap
        // row for each stretch that was not transcribed.
        const auto live = events_->payloads("ovel://transcript-segment", id);
        const Json rows = in_page(d, "return $$('[data-screen=final] li').length;");
        EXPECT_GE(rows.get<std::size_t>(), live.size());
        const bool complete = in_page(d, "return $('[data-screen=final]').dataset.completeness;") == "complete";
        auto meeting = listed(id);
        ASSERT_TRUE(meeting);
        EXPECT_EQ((*meeting)["complete"], complete);
        EXPECT_FALSE((*meeting)["endedAtMs"].is_null());
        shots(d, complete ? "final-complete" : "final-incomplete");

        STEP(d.click("button", "Copy transcript"));
        // shown for 2 s: the page's record keeps it
        STEP(d.wait_shown("Copied"));
        gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        const std::string copied = clip ? clip : "";
        g_free(clip);
        std::string speech;
        for (std::size_t i = 0; i < live.size(); ++i)
            speech += (i ? "\n" : "") + fmt::format("[{}] You: {}", mm_ss(live[i]["startMs"].get<std::int64_t>()),
                                                   live[i]["text"].get<std::string>());
        EXPECT_TRUE(copied.starts_with(speech)) << copied;
        EXPECT_EQ(std::ranges::count(copied, '\n') + 1, rows.get<std::ptrdiff_t>()) << copied;
        STEP(shows(d, "__kesuTest.find('button', 'Copy transcript')"));
        expect_clean_page(d);

        STEP(d.click("button", "New session"));
        STEP(d.wait_for(kStartReady, 120s));
        EXPECT_EQ(in_page(d, "return __kesuTest.find('switch', 'Capture system audio').getAttribute('aria-checked');"),
                  "false");
    });
}

TEST_F(SessionRoad, ObjectionFromTheWindowDestroysTheStoredMeeting) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell&) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        ASSERT_TRUE(speak(d, id));
        const auto texts = spoken_texts(id);
        ASSERT_FALSE(texts.empty());
        ASSERT_TRUE(d.spin_until([&] { return stored(texts, true); }, 120s)) << "the segments never reached the store";
        STEP(d.click("button", "Object"));
        STEP(shows(d, "$('[data-part=object]')"));
        STEP(shows(d, "document.activeElement?.dataset.action === 'object-cancel'"));
        expect_dialog_under_the_bar(d);
        shots(d, "object-confirm");
        STEP(d.click("button", "Object — discard everything"));
        STEP(shows(d, "$('[data-screen=discarded]')"));
        STEP(shows(d, "$('[data-screen=discarded]').dataset.title === 'discarded.title' && "
                      "text('[data-screen=discarded] h2') === 'Session discarded' && "
                      "!__kesuTest.find('button', 'New session').disabled"));
        shots(d, "discarded-destroyed");
        EXPECT_FALSE(listed(id));
        EXPECT_FALSE(stored(texts, false)) << "speech of the objected session is still in the database";
        expect_clean_page(d);
    });
}

TEST_F(SessionRoad, TrayObjectionWhileLiveAndWhileFinishing) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell&) {
        STEP(start_live(d));
        std::string id = running_session(d);
        // The tray's handler, in-process: discarded at once, the outcome later.
        kesu::request_tray_objection(app_);
        STEP(shows(d, "$('[data-screen=discarded]')"));
        STEP(shows(d, "$('[data-screen=discarded]').dataset.title === 'discarded.title' && "
                      "!__kesuTest.find('button', 'New session').disabled"));
        EXPECT_FALSE(listed(id));
        STEP(d.click("button", "New session"));

        // While finishing: the stop's objected-while-finishing failure changes nothing.
        STEP(start_live(d));
        id = running_session(d);
        // A window parked in transcription keeps the stop finishing; the held
        // store keeps the objection's outcome pending.
        kesu::test::TranscriptionGate gate;
        ASSERT_TRUE(transcription_parked(d));
        auto held = hold_store();
        // the refusals the page receives, to know when the stop's has come
        in_page(d, "const ipc = window.__KESU_IPC__, resolve = ipc.resolve; window.__refusals = [];"
                   "ipc.resolve = (id, ok, value) => { if (!ok) __refusals.push(String(value)); return resolve.call(ipc, id, ok, value); };"
                   "return true;");
        STEP(d.click("button", "Stop recording"));
        STEP(shows(d, "$('[data-screen=finishing]')"));
        kesu::request_tray_objection(app_);
        STEP(shows(d, "$('[data-screen=discarded]')"));
        EXPECT_EQ(in_page(d, "return __kesuTest.find('button', 'New session').disabled;"), true);
        shots(d, "discarded-pending");
        gate.release();
        held.reset();
        STEP(shows(d, "!__kesuTest.find('button', 'New session').disabled"));
        STEP(shows(d, "__refusals.some((t) => t.includes('objected to while it was finishing'))"));
        EXPECT_EQ(in_page(d, "return $('[data-screen=discarded]').dataset.title;"), "discarded.title");
        EXPECT_EQ(in_page(d, "return !__kesuTest.find('button', 'New session').disabled;"), true);
        EXPECT_FALSE(listed(id));
    });
}

// The objection reaches the backend just after the drain let the session go,
// while the stop still waits to close the meeting: the window deletes the
// meeting and shows what the deletion did, instead of leaving it stored.
TEST_F(SessionRoad, ObjectionAfterTheDrainReleasedTheSessionStillDeletes) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        ASSERT_TRUE(speak(d, id));
        const auto texts = spoken_texts(id);
        ASSERT_FALSE(texts.empty());
        ASSERT_TRUE(d.spin_until([&] { return stored(texts, true); }, 120s));
        // The store is taken at the drain's "stopped", on the drain's own
        // thread, just before the meeting's closing write. Taken before the
        // stop, it would also hold a segment batch of speech still on its way,
        // and the drain would never get there.
        std::optional<kesu::SharedStore::Guard> held;
        {
            kesu::test::EventHold at_stop(shell, "ovel://session-state", [&](const Json& p) {
                return p["sessionId"] == id && p["state"] == "stopped";
            });
            // The page's wait for the stop's answer is held, so the final
            // screen cannot come before the objection, however slow the clicks.
            STEP(d.hold_timers());
            STEP(d.click("button", "Stop recording"));
            ASSERT_TRUE(d.spin_until([&] { return at_stop.held(); }, kesu::test::hold_limit()))
                << "the drain never reported \"stopped\": " << at_stop.not_held(kesu::test::hold_limit());
            held = hold_store();
        }
        // The slot is empty and the meeting not closed; the window waits for the stop's answer.
        EXPECT_EQ(in_page(d, "return Boolean($('[data-screen=live]') || $('[data-screen=finishing]'));"), true);
        STEP(d.click("button", "Object"));
        STEP(d.click("button", "Object — discard everything"));
        STEP(shows(d, "$('[data-screen=discarded]')"));
        STEP(d.release_timers());
        held.reset();
        STEP(shows(d, "!__kesuTest.find('button', 'New session').disabled"));
        EXPECT_EQ(in_page(d, "return $('[data-screen=discarded]').dataset.title;"), "discarded.title");
        EXPECT_FALSE(listed(id));
        EXPECT_TRUE(d.spin_until([&] { return !stored(texts, false); }, 120s))
            << "speech of the objected session is still in the database";
    });
}

// The discarded screen's descriptions, driven by tray outcomes the window
// hears for the session it objected to (the backend's session goes on and is
// stopped at the end).
// The page deletes the meeting it is recording; the session goes on (more
// speech, a checkpoint) and is stopped. The meeting stays deleted: not listed,
// none of its words in the file, and the stop answer says the copy is gone.
TEST_F(SessionRoad, MeetingDeletedWhileLiveStaysDeleted) {
    microphone();
    kesu::test::LogCapture logs("kesu_ovel_lib::commands");
    run([&](WindowDriver& d, kesu::platform::Shell&) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        ASSERT_TRUE(speak(d, id));
        ASSERT_TRUE(d.spin_until([&] { return stored(spoken_texts(id), true); }, 120s))
            << "the segments never reached the store";

        const Json purged = in_page(d, "return await window.__KESU_BRIDGE__.invoke('ovel_purge_meeting', {meetingId: " +
                                        Json(id).dump() + "});");
        EXPECT_EQ(purged, Json::parse(R"({"existed":true,"bytesDestroyed":true,"residueReason":null})"));
        const std::string gone(kesu::kMeetingDeletedText);
        STEP(shows(d, "text('[data-part=persistence] [data-part=reason]').includes(" + Json(gone).dump() + ")"));

        // More speech after the delete, and a checkpoint of it.
        const auto before = events_->payloads("ovel://transcript-segment", id).size();
        ASSERT_TRUE(speak_until(d, [&] { return events_->payloads("ovel://transcript-segment", id).size() > before; }))
            << "no segment after the delete";
        ASSERT_TRUE(d.spin_until([&] { return !logs.matching("dropped — the meeting was deleted").empty(); }, 120s))
            << "no checkpoint after the delete";

        const Json stopped = in_page(d, "return await window.__KESU_BRIDGE__.invoke('ovel_stop_session', {sessionId: " +
                                         Json(id).dump() + "});");
        EXPECT_EQ(stopped["persisted"], false) << stopped.dump();
        EXPECT_EQ(stopped["persistenceError"], gone);
        EXPECT_FALSE(listed(id)) << "the deleted meeting is listed again";
        const auto all = spoken_texts(id);
        EXPECT_GT(all.size(), 0u);
        EXPECT_FALSE(stored(all, false)) << "speech of the deleted meeting is in the database";
        EXPECT_EQ(stored_bytes().find(id), std::string::npos) << "the deleted meeting's id is in the database";
    });
}

TEST_F(SessionRoad, DiscardedScreenSaysWhatTheOutcomeSays) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        auto tray = [&](const char* phase, Json transcript, Json reason) {
            nlohmann::ordered_json p;
            p["sessionId"] = id;
            p["phase"] = phase;
            p["transcript"] = transcript;
            p["reason"] = reason;
            EXPECT_TRUE(shell.emit("ovel://tray-object", p));
        };
        tray("requested", nullptr, nullptr);
        STEP(shows(d, "$('[data-screen=discarded]') && __kesuTest.find('button', 'New session').disabled"));
        EXPECT_EQ(in_page(d, "return text('[data-screen=discarded] p');"),
                  "Ending the session and confirming the transcript was discarded…");
        struct Case {
            const char* phase;
            Json transcript, reason;
            const char* title;
            const char* shot;
        };
        const std::string long_reason = "disk I/O error: " + std::string(400, 'x');
        for (const Case& c : {Case{"refused", nullptr, "capture stop failed", "Objection not confirmed", "discarded-unconfirmed"},
                              Case{"honored", "bytesRemain", long_reason, "Discarded, but not confirmed destroyed", "discarded-residue"},
                              Case{"honored", "notDestroyed", "database is locked", "Session ended — the saved transcript was not deleted", "discarded-not-destroyed"},
                              Case{"honored", nullptr, "   ", "Objection honored — destruction not verified", "discarded-unverified"}}) {
            tray(c.phase, c.transcript, c.reason);
            STEP(shows(d, "text('[data-screen=discarded] h2') === " + Json(c.title).dump()));
            EXPECT_EQ(in_page(d, "return !__kesuTest.find('button', 'New session').disabled;"), true);
            const std::string reason = c.reason.is_string() ? c.reason.get<std::string>() : "";
            const bool blank = reason.find_first_not_of(' ') == std::string::npos;
            EXPECT_EQ(in_page(d, "return text('[data-part=reason]');"), blank ? "" : "Reason: " + reason) << c.shot;
            shots(d, c.shot);
        }
        expect_clean_page(d);
        (void)kesu::run_command(app_, "ovel_stop_session", {{"sessionId", id}});
    });
}

TEST_F(SessionRoad, CaptureFailureShowsOnlyTheGenericTextAndClosesTheGuard) {
    // the device is unplugged once the close request's guard is up
    const fs::path unplugged = dir_.path() / "unplugged";
    microphone(unplugged);
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        request_close(shell);
        STEP(shows(d, "$('[data-part=quit]')"));
        std::ofstream(unplugged).put('\n');
        STEP(shows(d, "$('[data-screen=failed]')"));
        EXPECT_EQ(in_page(d, "return Boolean($('[data-part=quit]'));"), false);
        EXPECT_EQ(in_page(d, "return Boolean($('[data-part=message]'));"), false);
        EXPECT_EQ(in_page(d, "return text('[data-screen=failed] p');"), "The capture session ended with an error.");
        // focus moves to the new screen's heading once it has painted
        STEP(shows(d, "document.activeElement?.tagName === 'H2'"));
        shots(d, "failed-generic");
        // Outside a session the close request is the window's again.
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell));
    });
}

TEST_F(SessionRoad, FailedStartShowsTheBackendTextAndTheNextStartIsFresh) {
    microphone();
    std::vector<Json> starts;
    int loads_finished = 0;
    run(
        [&](WindowDriver& d, kesu::platform::Shell&) {
            // A page load ends a live session, the first load too: start once it is done.
            ASSERT_TRUE(d.spin_until([&] { return loads_finished > 0; }, 120s)) << "the page never finished loading";
            auto first = kesu::run_command(app_, "ovel_start_session", kesu::test::SessionHarness::start_args());
            ASSERT_TRUE(first) << first.error();
            for (int round = 0; round < 2; ++round) {
                STEP(announce(d));
                STEP(d.click("button", "Acknowledge — announcement made"));
                STEP(shows(d, "$('[data-screen=failed]')"));
                EXPECT_EQ(in_page(d, "return text('[data-part=message]');"),
                          "a capture session is already running — stop it first");
                if (round == 0) shots(d, "failed-message");
                STEP(d.click("button", "Back to setup"));
            }
            (void)kesu::run_command(app_, "ovel_stop_session", {{"sessionId", (*first)["sessionId"]}});
        },
        [&](kesu::platform::ShellHooks& hooks) {
            hooks.invoke = [&, inner = hooks.invoke](kesu::platform::Shell& sh, kesu::platform::CommandMessage& m) {
                if (m.cmd == "ovel_start_session") starts.push_back(m.args);
                return inner(sh, m);
            };
            hooks.page_load = [&, inner = hooks.page_load](kesu::platform::Shell& sh, std::string_view label,
                                                           kesu::platform::PageLoadKind kind, std::string_view url) {
                inner(sh, label, kind, url);
                if (kind == kesu::platform::PageLoadKind::Finished) ++loads_finished;
            };
        });
    ASSERT_EQ(starts.size(), 2u);
    for (auto& s : starts) {
        const Json& args = s["args"];
        EXPECT_EQ(args["microphone"], nullptr);
        EXPECT_EQ(args["systemAudio"], false);
        EXPECT_EQ(args["language"], nullptr);
        EXPECT_EQ(args["consent"]["announceVersion"], "local-v1");
        EXPECT_GE(args["consent"]["acknowledgedAtMs"].get<std::int64_t>(),
                  args["consent"]["announceShownAtMs"].get<std::int64_t>());
    }
    EXPECT_GT(starts[1]["args"]["consent"]["announceShownAtMs"].get<std::int64_t>(),
              starts[0]["args"]["consent"]["acknowledgedAtMs"].get<std::int64_t>())
        << "the second start reused the first announcement";
}

TEST_F(SessionRoad, UnsavedMeetingWarnsLiveInTheGuardAndOnTheFinalScreen) {
    microphone();
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "meetings") << "not a folder";
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        STEP(shows(d, "$('[data-part=persistence]')"));
        EXPECT_EQ(in_page(d, "return text('[data-part=persistence] p.font-semibold');"), "This meeting is not being saved");
        EXPECT_EQ(in_page(d, "return text('[data-part=persistence]').includes('You can stop the session now and sort this out');"),
                  true);
        EXPECT_EQ(in_page(d, "return text('[data-part=persistence] [data-part=reason]').startsWith('Reason: ');"), true);
        shots(d, "live-persistence");
        request_close(shell);
        STEP(shows(d, "$('[data-part=quit]')"));
        STEP(shows(d, "document.activeElement?.dataset.action === 'quit-cancel'"));
        EXPECT_EQ(in_page(d, "return text('#quit-body');"),
                  "The session is still recording. The transcript exists only in memory — quitting discards it, "
                  "and no audio is stored to redo it from.");
        STEP(shows(d, "__kesuTest.find('button', 'Quit and discard')"));
        shots(d, "quit-guard-unsaved");
        STEP(d.click("button", "Stay in the app"));
        STEP(shows(d, "!$('[data-part=quit]')"));
        STEP(d.click("button", "Stop recording"));
        STEP(shows(d, "$('[data-screen=final]')"));
        EXPECT_EQ(in_page(d, "return text('[data-part=persistence] p.font-semibold');"), "This meeting was not saved");
        EXPECT_EQ(in_page(d, "return text('[data-part=persistence]').includes('You can stop the session now');"), false);
        shots(d, "final-unsaved");
        expect_clean_page(d);
    });
}

TEST_F(SessionRoad, QuitGuardCancelThenConfirmKeepsTheMeeting) {
    microphone();
    std::string id;
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        id = running_session(d);
        request_close(shell);
        STEP(shows(d, "$('[data-part=quit]')"));
        EXPECT_TRUE(shell.window_exists("main"));
        STEP(shows(d, "document.activeElement?.dataset.action === 'quit-cancel'"));
        STEP(d.press("Escape"));
        EXPECT_EQ(in_page(d, "return Boolean($('[data-part=quit]'));"), true) << "a key closed the guard";
        STEP(shows(d, "__kesuTest.find('button', 'Quit — lose what is not saved yet')"));
        shots(d, "quit-guard-saved");
        STEP(d.click("button", "Stay in the app"));
        STEP(shows(d, "!$('[data-part=quit]')"));
        EXPECT_TRUE(shell.window_exists("main"));
        request_close(shell);
        STEP(shows(d, "$('[data-part=quit]')"));
        // The window goes while the click is being delivered.
        (void)d.click("button", "Quit — lose what is not saved yet");
        EXPECT_TRUE(window_closes(d, shell)) << "Confirm did not close the window";
    });
    ASSERT_FALSE(id.empty());
    auto meeting = listed(id);
    ASSERT_TRUE(meeting) << "the meeting was not kept";
    EXPECT_EQ((*meeting)["complete"], false);
    EXPECT_FALSE((*meeting)["endedAtMs"].is_null());
}

TEST_F(SessionRoad, CloseFromTheAnnouncementClosesAtOnce) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(announce(d));
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell));
    });
}

TEST_F(SessionRoad, ReloadDuringLiveStartsAfreshAndKeepsTheMeeting) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        STEP(d.reload());
        STEP(d.wait_for(kStartReady, 120s));
        EXPECT_EQ(in_page(d, "return Boolean($('[data-screen=live]'));"), false);
        ASSERT_TRUE(d.spin_until([&] {
            auto m = listed(id);
            return m && !(*m)["endedAtMs"].is_null();
        }, 120s)) << "the meeting was not kept and closed";
        EXPECT_EQ((*listed(id))["complete"], false);
        // The reloaded page holds no close request: the window closes.
        request_close(shell);
        EXPECT_TRUE(window_closes(d, shell));
    });
}

// Hostile transcript text shows literally, creates no element and reaches
// the clipboard unchanged; the same for another session changes nothing.
TEST_F(SessionRoad, HostileTranscriptTextStaysText) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        STEP(start_live(d));
        const std::string id = running_session(d);
        const std::vector<std::string> hostile = {
            "<img src=x onerror=\"window.__pwned=1\">",
            "</li><script>window.__pwned=2</script><li>",
            std::string(5000, 'W'),
            "bell\x07 escape\x1b[31m start\x01 end",
            "\u202Eevil \u05e9\u05dc\u05d5\u05dd \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
        };
        auto emit = [&](const std::string& session, const std::string& t, std::int64_t at) {
            nlohmann::ordered_json p;
            p["sessionId"] = session;
            p["startMs"] = at;
            p["endMs"] = at - 5;  // start after end renders anyway
            p["channel"] = "self";
            p["text"] = t;
            p["kind"] = "speech";
            p["reason"] = nullptr;
            EXPECT_TRUE(shell.emit("ovel://transcript-segment", p));
        };
        for (std::size_t i = 0; i < hostile.size(); ++i) emit(id, hostile[i], static_cast<std::int64_t>(i) * 1000);
        emit("ovel-0-0", "another session", 0);
        STEP(shows(d, "$$('[data-screen=live] li').length === " + std::to_string(hostile.size())));
        Json shown = in_page(d, "return $$('[data-screen=live] li p').map((p) => p.textContent);");
        ASSERT_EQ(shown.size(), hostile.size());
        for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(shown[i], hostile[i]);
        EXPECT_EQ(in_page(d, "return $$('[data-screen=live] img, [data-screen=live] script').length;"), 0);
        EXPECT_EQ(in_page(d, "return window.__pwned ?? null;"), nullptr);

        // Hold the store so the stop cannot answer: after its 5000 ms wait the
        // final screen shows the live transcript, unconfirmed.
        auto held = hold_store();
        STEP(d.click("button", "Stop recording"));
        STEP(shows(d, "$('[data-screen=final][data-completeness=unconfirmed]')"));
        shots(d, "final-unconfirmed");
        // "Copied" lasts 2 s: held, it can only go with the rows it spoke of.
        STEP(d.hold_timers());
        STEP(d.click("button", "Copy transcript"));
        STEP(shows(d, "__kesuTest.find('button', 'Copied')"));
        gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        std::string expected;
        for (std::size_t i = 0; i < hostile.size(); ++i)
            expected += (i ? "\n" : "") + fmt::format("[{}] You: {}", mm_ss(static_cast<std::int64_t>(i) * 1000), hostile[i]);
        EXPECT_EQ(std::string(clip ? clip : ""), expected);
        g_free(clip);
        held.reset();
        // The late answer replaces the live rows with the confirmed, empty transcript.
        STEP(shows(d, "$('[data-screen=final][data-completeness=complete]')"));
        EXPECT_EQ(in_page(d, "return $('[data-action=copy]').disabled;"), true);
        // the copied state went with the rows it spoke of
        EXPECT_EQ(in_page(d, "return text('[data-action=copy]');"), "Copy transcript");
        STEP(d.release_timers());
        shots(d, "final-empty");
        expect_clean_page(d);
    });
}

// The road's screens in German, light and dark, beside the English ones: the
// page switched to German on the setup form; live rows as the backend sends
// them; the finishing panel of a stop with speech left; the final screen; the
// discarded screen after an objection; the failed screen of a refused start.
// None of them shows an English interface text.
TEST_F(SessionRoad, GermanScreensAlongTheRoad) {
    microphone();
    run([&](WindowDriver& d, kesu::platform::Shell& shell) {
        const auto de = [](const char* key) { return kesu::test::ui_text("de", key); };
        const std::string start = "__kesuTest.find('button', " + Json(de("setup.start")).dump() + ")";
        auto german = [&](const std::string& screen) {
            shots(d, screen, "de");
            EXPECT_EQ(kesu::test::english_left(d), std::vector<std::string>()) << screen;
        };
        auto to_live = [&]() -> std::expected<void, std::string> {
            if (auto r = shows(d, start + " && !" + start + ".disabled"); !r) return r;
            if (auto r = d.click("button", de("setup.start")); !r) return r;
            if (auto r = shows(d, "$('[data-screen=announce]')"); !r) return r;
            return click_action(d, "acknowledge");
        };
        STEP(d.wait_for(kStartReady, 120s));
        STEP(kesu::test::use_language(d, "de"));
        STEP(to_live());
        STEP(shows(d, "$('[data-screen=live]')"));
        std::string id = running_session(d);
        ASSERT_FALSE(id.empty());
        const std::vector<std::pair<const char*, const char*>> said = {
            {"self", "Guten Morgen zusammen, wir fangen mit dem Quartalsbericht an."},
            {"remote", "Die Zahlen liegen vor, ich teile gleich meinen Bildschirm."},
            {"self", "Danke, dann gehen wir die Punkte der Reihe nach durch."},
        };
        for (std::size_t i = 0; i < said.size(); ++i) {
            nlohmann::ordered_json p;
            p["sessionId"] = id;
            p["startMs"] = static_cast<std::int64_t>(i) * 4000 + 500;
            p["endMs"] = static_cast<std::int64_t>(i) * 4000 + 3500;
            p["channel"] = said[i].first;
            p["text"] = said[i].second;
            p["kind"] = "speech";
            p["reason"] = nullptr;
            EXPECT_TRUE(shell.emit("ovel://transcript-segment", p));
        }
        STEP(shows(d, "$$('[data-screen=live] li').length >= 3 && __kesuTest.shownMatching('^part:clock:0:0[1-9]$').length > 0"));
        german("live-rows");

        // A stop with speech left: the finishing panel while a window is
        // parked in transcription, with the drain's one report on it.
        kesu::session_timings().drain_tick = 600s;
        kesu::test::TranscriptionGate gate;
        ASSERT_TRUE(transcription_parked(d)) << "no window reached transcription";
        STEP(click_action(d, "stop"));
        STEP(shows(d, "$('[data-screen=finishing] [data-part=windows]')"));
        german("finishing");
        gate.release();
        // the drain works through the queued windows first
        STEP(shows(d, "$('[data-screen=final]:not([data-completeness=unconfirmed])')", 600s));
        german(in_page(d, "return $('[data-screen=final]').dataset.completeness;") == "complete" ? "final-complete"
                                                                                            : "final-incomplete");

        // An objection: its dialog, then the discarded screen.
        STEP(click_action(d, "new-session"));
        STEP(to_live());
        STEP(shows(d, "$('[data-screen=live]') && $('[data-part=recording-bar]')"));
        STEP(click_action(d, "object"));
        STEP(shows(d, "document.activeElement?.dataset.action === 'object-cancel'"));
        expect_dialog_under_the_bar(d);
        german("object-confirm");
        STEP(click_action(d, "object-confirm"));
        STEP(shows(d, "$('[data-screen=discarded]') && !$('[data-action=new-session]').disabled"));
        german("discarded-destroyed");

        // A start the backend refuses: the failed screen with its English text.
        STEP(click_action(d, "new-session"));
        auto other = kesu::run_command(app_, "ovel_start_session", kesu::test::SessionHarness::start_args());
        ASSERT_TRUE(other) << other.error();
        STEP(to_live());
        STEP(shows(d, "$('[data-screen=failed]')"));
        EXPECT_EQ(in_page(d, "return text('[data-part=message]');"), "a capture session is already running — stop it first");
        german("failed-message");
        expect_clean_page(d);
        (void)kesu::run_command(app_, "ovel_stop_session", {{"sessionId", (*other)["sessionId"]}});
    });
}

}  // namespace
