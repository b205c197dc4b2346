// The tray following session-state events, its redraw failures, the language
// switch and the menu-event routing, against a recording tray facility.
#include "tray/tray.h"
#include "tray_support.h"
#include "support/lock_wait.h"
#include "support/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesu {
namespace {

using L = TrayLanguage;
using I = TrayIndicator;
using test::RecordingTray;
using test::TrayLogCapture;

// Joins the pieces without escaping, so neither argument may hold a quote or a backslash. For
// example, ("ovel-1-0", "running") gives
// {"sessionId":"ovel-1-0","state":"running","micActive":true,"systemActive":false}; the last two
// members are fixed and play no part in the expectations here.
std::string payload(std::string_view session, std::string_view state) {
    return R"({"sessionId":")" + std::string(session) + R"(","state":")" + std::string(state) +
           R"(","micActive":true,"systemActive":false})";
}

// gtest builds a new fixture for each test, so the tray, the facility and the log capture carry
// nothing over from one test to the next.
class TrayStateTest : public ::testing::Test {
protected:
    // The icon has to exist before events arrive: without it an event updates the state but draws
    // nothing and logs a warning. A failed ASSERT here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(install_tray_icon(facility, L::En, nullptr)); }

    // Puts the tray into (depicted, indicator) the way events would.
    void start_from(const std::optional<std::string>& depicted, I indicator) {
        // Written directly, past the event decision, so a case can begin from any pairing of
        // session and indicator.
        tray.set_depicted_session_id(depicted);
        refresh_tray(tray, facility, indicator, tray.preferred_language());
        // The arranging redraw has itself recorded calls; they are dropped so that whatever a test
        // finds later comes from the event under test.
        facility.calls.clear();
        logs.clear();
    }

    // The facility shows exactly `indicator` in `lang`.
    void expect_shows(I indicator, L lang) {
        EXPECT_EQ(facility.image, draw_tray_icon(indicator));
        EXPECT_EQ(facility.tooltip, tray_tooltip(lang, indicator));
        // The expected menu is built through a second facility with no failure set, so computing
        // the expectation leaves the facility under test alone.
        RecordingTray reference;
        EXPECT_EQ(facility.menu, *build_tray_menu(reference, indicator, lang));
        // The tray's own record is checked as well as what the facility holds, so the two cannot
        // drift apart unnoticed.
        EXPECT_EQ(tray.drawn_state(), std::make_pair(lang, indicator));
    }

    TrayRuntime tray{L::En};
    RecordingTray facility;
    TrayLogCapture logs;
};

// Uses its own facilities, because the fixture's one already carries an English icon without a
// handler.
TEST_F(TrayStateTest, InstallBuildsTheNotRecordingIcon) {
    RecordingTray f;
    bool handled = false;
    ASSERT_TRUE(install_tray_icon(f, L::De, [&](std::string_view) { handled = true; }));
    EXPECT_EQ(f.icon_id, "ovel-recording-indicator");
    EXPECT_EQ(f.image, draw_tray_icon(I::NotRecording));
    EXPECT_EQ(f.tooltip, "Kesu Meetings — keine Aufnahme");
    RecordingTray reference;
    EXPECT_EQ(f.menu, *build_tray_menu(reference, I::NotRecording, L::De));
    // Stops the test before the next line would call an empty handler.
    ASSERT_TRUE(f.handler);
    f.handler("ovel_tray_show");
    EXPECT_TRUE(handled);

    RecordingTray failing;
    // create_icon returns before it stores anything, and its text must reach the caller with no
    // prefix added.
    failing.fail_create = "no indicator";
    auto r = install_tray_icon(failing, L::En, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no indicator");

    RecordingTray bad_menu;
    // A menu item that cannot be made must fail the install before the icon is created;
    // create_icon would have set icon_present.
    bad_menu.fail_item_id = "ovel_tray_status";
    EXPECT_FALSE(install_tray_icon(bad_menu, L::En, nullptr));
    EXPECT_FALSE(bad_menu.icon_present);
}

// The rows pin these rules: "running" takes the tray over from whatever it depicts; "finishing"
// and the ending states count only for the depicted session or when none is depicted; an ending
// state leaves no session depicted; state names must match exactly, including case and blanks.
TEST_F(TrayStateTest, DecisionTable) {
    struct Case {
        const char* name;
        std::optional<std::string> depicted;  // before the event
        I shown;                              // before the event
        std::string payload;
        std::optional<std::string> want_depicted;
        // An accepted event redraws even if the indicator stays the same: "running, same session"
        // goes from Recording to Recording and still expects a redraw.
        std::optional<I> want_redraw;  // none: ignored, nothing changes
    };
    const std::string s1 = "ovel-1700000000000-0";
    const std::string s2 = "ovel-1700000005000-1";
    using std::nullopt;
    // Read a row as before, event, after. In "finishing of another session" the tray depicts s1 as
    // Recording, s2 reports "finishing", and the result is s1 still depicted with no redraw.
    const Case cases[] = {
        {"running, nothing depicted", nullopt, I::NotRecording, payload(s1, "running"), s1, I::Recording},
        {"running, same session", s1, I::Recording, payload(s1, "running"), s1, I::Recording},
        {"running replaces another session", s1, I::Finishing, payload(s2, "running"), s2, I::Recording},
        {"finishing, nothing depicted", nullopt, I::NotRecording, payload(s1, "finishing"), s1, I::Finishing},
        {"finishing, same session", s1, I::Recording, payload(s1, "finishing"), s1, I::Finishing},
        {"finishing of another session", s1, I::Recording, payload(s2, "finishing"), s1, nullopt},
        {"stopped, nothing depicted", nullopt, I::NotRecording, payload(s1, "stopped"), nullopt, I::NotRecording},
        {"stopped, same session", s1, I::Finishing, payload(s1, "stopped"), nullopt, I::NotRecording},
        {"stalled, same session", s1, I::Finishing, payload(s1, "stalled"), nullopt, I::NotRecording},
        {"failed, same session", s1, I::Recording, payload(s1, "failed"), nullopt, I::NotRecording},
        {"stopped of another session", s2, I::Recording, payload(s1, "stopped"), s2, nullopt},
        {"failed of another session", s2, I::Recording, payload(s1, "failed"), s2, nullopt},
        {"capital R Running", nullopt, I::NotRecording, payload(s1, "Running"), nullopt, nullopt},
        {"state with a trailing blank", s1, I::Recording, payload(s1, "stopped "), s1, nullopt},
        {"unknown state", s1, I::Recording, payload(s1, "paused"), s1, nullopt},
        {"array form", nullopt, I::NotRecording, R"([")" + s1 + R"(","running"])", s1, I::Recording},
        {"only the two members", s1, I::Recording, R"({"state":"finishing","sessionId":")" + s1 + R"("})", s1,
         I::Finishing},
        {"other keys of any shape are ignored", nullopt, I::NotRecording,
         R"({"sessionId":")" + s1 + R"(","state":"running","extra":{"state":1,"sessionId":[]}})", s1,
         I::Recording},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_from(c.depicted, c.shown);
        // Taken after start_from, so they hold the arranged state that an ignored event must leave
        // as it is.
        const auto shown_before = tray.drawn_state();
        const auto tooltip_before = facility.tooltip;

        on_session_state_for_tray(tray, facility, c.payload);

        EXPECT_EQ(depicted_session(tray), c.want_depicted);
        if (c.want_redraw) {
            expect_shows(*c.want_redraw, L::En);
            // Compares the whole list, so a step that is missing, repeated or out of order fails
            // the case.
            EXPECT_EQ(facility.calls, (std::vector<std::string>{"image", "tooltip", "menu"}));
        } else {
            // The facility notes a call before it decides whether to fail, so an empty list means
            // that no change was even attempted.
            EXPECT_TRUE(facility.calls.empty());
            EXPECT_EQ(tray.drawn_state(), shown_before);
            EXPECT_EQ(facility.tooltip, tooltip_before);
        }
        // An event that is readable but does not apply is dropped silently, unlike an unparseable
        // one. front() is evaluated only when the expectation fails, which is when there is a
        // record to show.
        EXPECT_TRUE(logs.records().empty()) << "first log: " << logs.records().front().text;
    }
}

// Malformed input differs from an ignored event in one way only: it leaves a warning. Session,
// indicator and facility stay the same in both cases.
TEST_F(TrayStateTest, UnparseablePayloadsAreLoggedAndChangeNothing) {
    const std::string s1 = "ovel-1-0";
    // Several entries name the depicted session and "stopped", so a lenient reader would give
    // itself away. If the text after the closing brace were tolerated, for instance, ovel-1-0
    // would end and the tray would change from Recording to NotRecording.
    const std::string bad[] = {
        "",
        "not json",
        R"({"sessionId":"ovel-1-0"})",                                   // no state
        R"({"state":"stopped"})",                                        // no session id
        R"({"sessionId":"ovel-1-0","state":"stopped","state":"x"})",     // duplicated state
        R"({"sessionId":"a","sessionId":"ovel-1-0","state":"stopped"})", // duplicated session id
        R"({"sessionId":"ovel-1-0","state":1})",
        R"({"sessionId":null,"state":"stopped"})",
        R"({"sessionId":"ovel-1-0","state":"stopped"} trailing)",
        R"(["ovel-1-0"])",
        R"(["ovel-1-0","stopped","extra"])",
        R"(["ovel-1-0",2])",
        R"("stopped")",
        "{\"sessionId\":\"ovel-1-0\",\"state\":\"stop\xFF\"}",  // not UTF-8
    };
    for (const auto& p : bad) {
        SCOPED_TRACE(p);
        // Rearranged for every payload, which also empties the log, so the count of one below
        // belongs to this payload alone.
        start_from(s1, I::Recording);
        on_session_state_for_tray(tray, facility, p);
        EXPECT_EQ(depicted_session(tray), s1);
        EXPECT_EQ(tray.drawn_state(), std::make_pair(L::En, I::Recording));
        EXPECT_TRUE(facility.calls.empty());
        const auto records = logs.records();
        // Must be fatal, since the next lines index the first record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        // The full text is compared, so the message is the same for every cause and does not quote
        // the payload.
        EXPECT_EQ(records[0].text, "tray: unparseable session-state payload ignored");
    }
}

// Unlike the table, these events build on each other: each step starts from the state the previous
// one left.
TEST_F(TrayStateTest, SequencesAcrossSessions) {
    const std::string s1 = "ovel-1-0", s2 = "ovel-2-1";
    // a stalled drain ends with "stalled" then "stopped": both draw NotRecording
    on_session_state_for_tray(tray, facility, payload(s1, "running"));
    on_session_state_for_tray(tray, facility, payload(s1, "finishing"));
    on_session_state_for_tray(tray, facility, payload(s1, "stalled"));
    EXPECT_EQ(depicted_session(tray), std::nullopt);
    facility.calls.clear();
    // Nothing is depicted any more, so "stopped" is accepted again and makes a full redraw of
    // three calls, although the indicator does not change.
    on_session_state_for_tray(tray, facility, payload(s1, "stopped"));
    EXPECT_EQ(facility.calls.size(), 3u);
    expect_shows(I::NotRecording, L::En);
    // Entry 3 is disabled while nothing is recorded; the language test sees the same entry enabled
    // during a recording.
    EXPECT_FALSE(facility.menu.entries.at(3).enabled);

    // a second session starts while the first is finishing: the first one's
    // end no longer touches the tray
    on_session_state_for_tray(tray, facility, payload(s1, "running"));
    on_session_state_for_tray(tray, facility, payload(s1, "finishing"));
    expect_shows(I::Finishing, L::En);
    // "running" moves the depicted session from s1 to s2. The later "stopped" of s1 then no longer
    // matches, so s2 stays depicted and the tray stays at Recording.
    on_session_state_for_tray(tray, facility, payload(s2, "running"));
    expect_shows(I::Recording, L::En);
    on_session_state_for_tray(tray, facility, payload(s1, "stopped"));
    EXPECT_EQ(depicted_session(tray), s2);
    expect_shows(I::Recording, L::En);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(TrayStateTest, MissingIconStillUpdatesState) {
    // has_icon tests this flag first, so clearing it is enough to make the installed icon look
    // gone.
    facility.icon_present = false;
    on_session_state_for_tray(tray, facility, payload("ovel-1-0", "running"));
    EXPECT_EQ(depicted_session(tray), "ovel-1-0");
    // The state moves on although nothing could be drawn, so drawn_state is no proof that the
    // facility shows it.
    EXPECT_EQ(tray.drawn_state(), std::make_pair(L::En, I::Recording));
    // The icon's absence is noticed before the first step, so there is one warning and not one for
    // each of the three changes.
    EXPECT_TRUE(facility.calls.empty());
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].text, "tray: indicator missing — cannot reflect session state");
}

// A step that fails must not hold up the others, and the tray's state advances whichever step
// failed.
TEST_F(TrayStateTest, RedrawFailuresAreLoggedAndLaterStepsStillRun) {
    struct Case {
        const char* name;
        void (*arrange)(RecordingTray&);
        std::string want_log;
        bool image_changed, tooltip_changed, menu_changed;
    };
    // The menu can fail at two points, while its items are made and when it is handed over; both
    // leave the old menu in place and differ only in the message. For "menu build", new_item
    // reports "cannot make item ovel_tray_object" and the tray puts "tray: failed to build menu: "
    // in front.
    const Case cases[] = {
        {"image", [](RecordingTray& f) { f.fail_image = "png refused"; }, "tray: failed to set icon: png refused",
         false, true, true},
        {"tooltip", [](RecordingTray& f) { f.fail_tooltip = "title refused"; },
         "tray: failed to set tooltip: title refused", true, false, true},
        {"menu build", [](RecordingTray& f) { f.fail_item_id = "ovel_tray_object"; },
         "tray: failed to build menu: cannot make item ovel_tray_object", true, true, false},
        {"menu set", [](RecordingTray& f) { f.fail_set_menu = "menu refused"; },
         "tray: failed to set menu: menu refused", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new facility for each case, because a failure that has been set stays set.
        RecordingTray f;
        // Installed before the failure is arranged; a refused menu item would otherwise already
        // stop the install.
        ASSERT_TRUE(install_tray_icon(f, L::En, nullptr));
        // A full copy of the NotRecording look. "running" would change image, tooltip and menu
        // alike, so whichever part still equals the copy is the one whose step failed.
        const auto before = f;
        c.arrange(f);
        TrayRuntime t{L::En};
        logs.clear();

        on_session_state_for_tray(t, f, payload("ovel-1-0", "running"));

        EXPECT_EQ(t.drawn_state(), std::make_pair(L::En, I::Recording));
        EXPECT_EQ(f.image != before.image, c.image_changed);
        EXPECT_EQ(f.tooltip != before.tooltip, c.tooltip_changed);
        EXPECT_EQ(f.menu != before.menu, c.menu_changed);
        const auto records = logs.records();
        // One record means that the steps after the failed one ran without complaint.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, spdlog::level::warn);
        EXPECT_EQ(records[0].text, c.want_log);
    }
}

TEST_F(TrayStateTest, LanguageSwitchWhileRecording) {
    on_session_state_for_tray(tray, facility, payload("ovel-1-0", "running"));
    facility.calls.clear();

    // The tag is matched without regard to case, and a region after the hyphen is accepted:
    // "DE-at" selects De.
    ASSERT_TRUE(set_tray_language(tray, facility, "DE-at"));
    expect_shows(I::Recording, L::De);
    // A new language rebuilds the menu for the current indicator, so the entry stays enabled as
    // the recording goes on.
    EXPECT_TRUE(facility.menu.entries.at(3).enabled);
    EXPECT_EQ(facility.menu.entries.at(0).text, "AUFNAHME — Audio wird aufgenommen");
    EXPECT_EQ(depicted_session(tray), "ovel-1-0");
    EXPECT_EQ(tray.preferred_language(), L::De);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[0].text, "tray: language set to De by the window");

    // the same language again: no redraw, no log
    facility.calls.clear();
    logs.clear();
    // "de" resolves to the language already set, and the call still reports success.
    ASSERT_TRUE(set_tray_language(tray, facility, "de"));
    EXPECT_TRUE(facility.calls.empty());
    EXPECT_TRUE(logs.records().empty());

    // later events draw in the new language
    on_session_state_for_tray(tray, facility, payload("ovel-1-0", "finishing"));
    expect_shows(I::Finishing, L::De);
}

TEST_F(TrayStateTest, UnsupportedLanguageChangesNothing) {
    on_session_state_for_tray(tray, facility, payload("ovel-1-0", "running"));
    facility.calls.clear();
    logs.clear();
    // Another language, a lone letter between blanks and an empty tag: each is refused, and the
    // error quotes the tag exactly as given, blanks included.
    for (std::string_view bad : {"fr", " d ", ""}) {
        auto r = set_tray_language(tray, facility, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "unsupported tray language `" + std::string(bad) + "`");
    }
    EXPECT_EQ(tray.preferred_language(), L::En);
    EXPECT_TRUE(facility.calls.empty());
    EXPECT_TRUE(logs.records().empty());
    // Checked against the facility too, so a refused tag has left the English recording display
    // whole.
    expect_shows(I::Recording, L::En);
}

TEST(TrayMenuEvents, Routing) {
    struct Case {
        std::string id;
        int shows, objections;
    };
    // Ids are compared exactly: upper case or a trailing blank matches nothing. The status entry
    // is a known id that still calls neither callback.
    const Case cases[] = {
        {"ovel_tray_show", 1, 0},  {"ovel_tray_object", 0, 1}, {"ovel_tray_status", 0, 0},
        {"OVEL_TRAY_SHOW", 0, 0},  {"ovel_tray_object ", 0, 0}, {"", 0, 0},
    };
    for (const auto& c : cases) {
        int shows = 0, objections = 0;
        // The callbacks are told apart by position, the show action first and the objection
        // second, so swapping them would fail the first two rows.
        on_tray_menu_event(c.id, {[&] { ++shows; }, [&] { ++objections; }});
        EXPECT_EQ(shows, c.shows) << c.id;
        EXPECT_EQ(objections, c.objections) << c.id;
    }
    on_tray_menu_event("ovel_tray_object", {});  // no callbacks installed: nothing happens
}

}  // namespace
}  // namespace kesu

namespace kesu {
namespace {

// A recording tray that, once armed, parks the next image change until
// released: the drawing thread stops mid-change, holding whatever the tray
// holds while it draws.
class ParkingTray : public RecordingTray {
public:
    // Call this only after any drawing that should pass unhindered, since the very next image
    // change is the one that stops.
    void arm() {
        std::lock_guard lk(mu_);
        armed_ = true;
    }
    bool wait_parked(std::chrono::milliseconds limit) {
        // Parking is kept as a flag and not only signalled, so a drawing that parked before this
        // call is still noticed. False means the limit passed first.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return parked_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        // Stays set, so a release that comes before the parking is not lost: the parked wait would
        // then return at once.
        released_ = true;
        cv_.notify_all();
    }
    std::expected<void, TrayError> set_icon_image(std::string_view id, const TrayImage& img) override {
        {
            std::unique_lock lk(mu_);
            // Disarms in the same step as the test, so one image change parks and the other
            // thread's drawing runs straight through.
            if (std::exchange(armed_, false)) {
                parked_ = true;
                cv_.notify_all();
                // Waiting gives up mu_, which wait_parked and release need; only locks taken by
                // the caller remain held meanwhile.
                cv_.wait(lk, [&] { return released_; });
            }
        }
        // Runs after mu_ is released. That mutex guards the three flags only, not the recorded
        // image or calls.
        return RecordingTray::set_icon_image(id, img);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // parked_ and released_ are never reset, so an object serves for one parking; the test makes a
    // new one for each case.
    bool armed_ = false, parked_ = false, released_ = false;
};

// The old session's "stopped" and the next session's "running" arrive from
// two threads at once. Whichever is drawing when the other arrives, the tray
// must end recording the new session, and the facility must show what the
// tray says (a "stopped" decided against the old session but drawn after the
// new session's "running" would leave the tray saying "not recording"). The
// first is parked in its drawing; the second runs until it is through or
// waits on the tray; then the first goes on.
TEST(TrayInterleaving, StopOfTheOldSessionNeverOverridesTheNextStart) {
    using namespace std::chrono_literals;
    const std::string old_id = "ovel-1-0", new_id = "ovel-1-1";
    struct Case {
        const char* name;
        std::string first, second;
    };
    const Case cases[] = {
        {"the stop is drawing when the start arrives", payload(old_id, "stopped"), payload(new_id, "running")},
        {"the start is drawing when the stop arrives", payload(new_id, "running"), payload(old_id, "stopped")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParkingTray facility;
        ASSERT_TRUE(install_tray_icon(facility, L::En, nullptr));
        TrayRuntime tray{L::En};
        // Done before arming, so this first drawing does not park.
        on_session_state_for_tray(tray, facility, payload(old_id, "running"));
        facility.arm();

        // Zero means that the second thread has not yet published its id, so the poll below does
        // not look for a lock wait too early.
        std::atomic<pid_t> second_id{0};
        std::atomic<bool> second_done{false};
        {
            // Destruction runs in reverse order: the release first, then the join of the second
            // thread, then of the first. Declared the other way round, the joins would wait for a
            // thread that is still parked, also when an ASSERT leaves the block early.
            std::jthread first([&] { on_session_state_for_tray(tray, facility, c.first); });
            std::jthread second;
            // Leaving the block lets the first go on before the threads are joined.
            struct Release {
                ParkingTray& t;
                ~Release() { t.release(); }
            } release_on_exit{facility};
            // The second event may start only once the first is stopped inside its drawing;
            // otherwise the order named by the case would be left to chance.
            ASSERT_TRUE(facility.wait_parked(120s)) << "the first event never drew";
            second = std::jthread([&] {
                second_id = test::this_thread_id();
                on_session_state_for_tray(tray, facility, c.second);
                second_done = true;
            });
            // Either outcome will do: the second event has finished, or it is blocked on a lock
            // inside the tray. Waiting for completion alone would hang when the tray keeps its
            // lock while drawing, as the first thread cannot go on until the block ends.
            ASSERT_TRUE(test::poll_until(
                [&] { return second_done || (second_id && test::waits_on_lock_in(second_id, tray)); }, 120s, 1ms))
                << "the second event neither went through nor waited on the tray";
        }
        // Both threads are joined by now. If the stop came first, the tray went to NotRecording
        // and then to Recording for ovel-1-1; if the start came first, the stop of ovel-1-0 no
        // longer matched and was ignored. Both orders end the same.
        EXPECT_EQ(tray.drawn_state(), std::make_pair(L::En, I::Recording));
        EXPECT_EQ(tray.depicted_session_id(), new_id);
        EXPECT_EQ(facility.image, draw_tray_icon(I::Recording)) << "drawn differently from the tray's state";
    }
}

}  // namespace
}  // namespace kesu
