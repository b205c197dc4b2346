// Past meetings, the probe panel and the download panel in the real window:
// the real program in-process over a real store whose meetings were written
// by the store's own functions, second SQLite connections for the residue and
// the failure, and probe states stored in the application state as the probe
// runner stores them.
#include "ipc/commands.h"
#include "probe/state.h"
#include "store/transcript_store.h"
#include "support/alsa_fixture.h"
#include "support/portal_stub.h"
#include "support/program_window.h"
#include "support/stored_meetings.h"
#include "support/temp_dir.h"
#include "support/ui_walk.h"
#include "support/window_driver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using nlohmann::json;
using kesu::test::WindowDriver;

namespace {

using kesu::test::expect_clean_page;
using kesu::test::page;
using kesu::test::screenshots;

// A raw connection beside the program's, as another process would have.
struct RawDb {
    // The flags leave out SQLITE_OPEN_CREATE, so a missing database is an error here instead of a
    // new empty file that the program never wrote. The throw ends the test at once, before any
    // statement runs on a connection that did not open.
    explicit RawDb(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
        // A lock held by the program for a moment makes a statement wait up to 5 s instead of
        // failing with SQLITE_BUSY straight away.
        sqlite3_busy_timeout(db, 5000);
    }
    // SQLite rolls back a transaction still open at close, so a test that leaves a block early
    // through an ASSERT does not keep its lock on the database.
    ~RawDb() { sqlite3_close(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // Runs a statement to its end and reports only whether it succeeded; rows and the error text
    // are dropped. An UPDATE that matches no row also counts as success, so a caller that cares
    // must ask sqlite3_changes.
    bool exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db = nullptr;
};

// 16:46 UTC on 15 December 2025. The rows' expected dates follow from it: kT0 + 4 * kDay shows as
// "Dec 19, 2025, 4:46 PM".
constexpr std::int64_t kT0 = 1'765'817'160'000;  // a Monday afternoon, Unix ms
constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMin;
// Searched for as raw bytes in the database files after its meeting is deleted, so no other seeded
// meeting may contain it.
const std::string kSecret = "alpha budget figures nobody may read again";

// Sets up a private home, models and a microphone, then leaves the store to the test: meetings are
// written, or the store is spoiled, before run() starts the program on the same data folder. The
// script given to run() then drives the page and may reach into app_ while the program is up.
class PastWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: run under xvfb-run";
        auto env = kesu::test::walk_environment(dir_.path());
        ASSERT_TRUE(env) << env.error();
        // The page shows local times and the tests compare them literally, so the zone must be
        // fixed before the program starts.
        setenv("TZ", "UTC", 1);
        data_ = dir_.path() / "data/com.kesu.ovel";
        kesu::test::write_setup_models(data_ / "models");
        // The microphone reads /dev/zero, which never ends and gives only silence. It is built
        // here, not as a plain member, because a test skipped for want of a display returns before
        // this point.
        alsa_.emplace(dir_.path(), std::vector<kesu::test::FilePcm>{{"kesu_array", "/dev/zero", "Array microphone"}});
    }

    fs::path db_path() const { return kesu::transcript_db_path(data_); }

    // Hides the free function of the same name, hence the full qualification inside; unqualified,
    // the call would find this member. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void write_meetings(const std::vector<kesu::test::SeedMeeting>& meetings) {
        auto r = kesu::test::write_meetings(db_path(), meetings);
        ASSERT_TRUE(r) << r.error();
    }

    // Starts the program, runs the script against its window and reports a failure of the run
    // itself. The portal stub is a local so that it lives until the program has ended.
    void run(const std::function<void(WindowDriver&)>& script) {
        auto portal = kesu::test::PortalStub::start(0);
        ASSERT_TRUE(portal) << portal.error();
        auto r = kesu::test::run_program_window(app_, script, prepare_);
        EXPECT_TRUE(r) << r.error();
    }

    // Handed on by run(), so a test that needs it must assign it before that call. It stays empty
    // in tests that have nothing to prepare.
    std::function<void(kesu::AppHandle&)> prepare_;

    // Declared before alsa_ and app_, so it is destroyed after them and the folder outlasts what
    // was built on it.
    kesu::test::TempDir dir_;
    fs::path data_;
    std::optional<kesu::test::AlsaTestConfig> alsa_;
    kesu::AppHandle app_;
};

using kesu::test::gap_row;
using kesu::test::speech_row;

// A bare expression for wait_for, while kRowIds is a function body with its own return for page().
// It stays false for an empty list, so a test that expects no meetings must wait for the page's
// text instead.
const std::string kListShown = "document.querySelector('button[data-meeting-id]') !== null";
const std::string kRowIds = "return [...document.querySelectorAll('button[data-meeting-id]')].map((b) => b.dataset.meetingId);";
// Evaluates to null while no banner is up, which is why the waits test it before they read its
// dataset.
const std::string kReport = "document.querySelector('[data-report]')";

// The id goes into the selector unescaped, so it must hold no quotes or backslashes. With no such
// row, click() throws in the page. The final return gives eval a plain value to hand back.
std::string open_row(const std::string& id) {
    return "document.querySelector('button[data-meeting-id=\"" + id + "\"]').click(); return true;";
}

// One store goes through three deletes with different ends: destroyed, residue and failed. The row
// count falls from six to five to four and then stays, so the steps depend on their order.
TEST_F(PastWalk, ListOpenAndDeleteWithTheStoreAnswering) {
    using kesu::GapReason;
    // Each meeting covers one case of the list: over an hour, under a minute, no end, an end 5 s
    // before the start, and two with the same start. The flag after the end decides the badge:
    // false shows it, true does not. Segment times are milliseconds from the meeting's start.
    write_meetings({
        {"m-75min", kT0, kT0 + 75 * kMin, true,
         {speech_row(kSecret, 0, 4000), speech_row("<b>remote</b> reply", 4000, 9000, kesu::SegmentChannel::Remote)}},
        {"m-30s", kT0 + kDay, kT0 + kDay + 30'000, true, {speech_row("short one", 0, 2000)}},
        {"m-gaps", kT0 + 2 * kDay, std::nullopt, false,
         {speech_row("before the gap", 0, 3000), gap_row(3000, 65'000, GapReason::SttStalled),
          gap_row(65'000, 70'000, GapReason::SttFailed), speech_row("after the gap", 70'000, 72'000, kesu::SegmentChannel::Remote)}},
        {"m-backwards", kT0 + 3 * kDay, kT0 + 3 * kDay - 5000, true, {}},
        {"m-same-b", kT0 + 4 * kDay, kT0 + 4 * kDay + 10 * kMin, false, {}},
        {"m-same-a", kT0 + 4 * kDay, kT0 + 4 * kDay + 10 * kMin, true, {speech_row("x", 0, 1), speech_row("y", 1, 2)}},
    });
    run([&](WindowDriver& d) {
        STEP(d.wait_for(kListShown));
        // Newest first, the reverse of the order they were written in. The two meetings with equal
        // starts must also come in a fixed order, m-same-a before m-same-b.
        EXPECT_EQ(page(d, kRowIds),
                  json({"m-same-a", "m-same-b", "m-backwards", "m-gaps", "m-30s", "m-75min"}));
        json lines = page(d, "return [...document.querySelectorAll('button[data-meeting-id]')].map((b) => "
                             "[b.querySelector('.truncate').textContent, b.querySelector('.text-xs').textContent, "
                             "!!b.querySelector('.text-badge')]);");
        // 75 minutes become "1 h 15 min" and 30 s become "< 1 min". A missing end and an end
        // before the start both leave the duration out. Gaps count as segments, so m-gaps has
        // four, and a single one is written in the singular.
        EXPECT_EQ(lines, json({
                             {"Dec 19, 2025, 4:46 PM", "10 min·2 segments", false},
                             {"Dec 19, 2025, 4:46 PM", "10 min·0 segments", true},
                             {"Dec 18, 2025, 4:46 PM", "0 segments", false},
                             {"Dec 17, 2025, 4:46 PM", "4 segments", true},
                             {"Dec 16, 2025, 4:46 PM", "< 1 min·1 segment", false},
                             {"Dec 15, 2025, 4:46 PM", "1 h 15 min·2 segments", false},
                         }));
        screenshots(d, "past-rows", "#past-title", {"en", "de"});
        expect_clean_page(d);

        // A meeting with both gap reasons: the incomplete box with its hint.
        STEP(d.eval(open_row("m-gaps")));
        STEP(d.wait_for("document.querySelector('[data-transcript] li')"));
        EXPECT_EQ(page(d, "return document.querySelector('[data-incomplete]').textContent.includes("
                          "'The missing stretch is marked below, in meeting time.');"),
                  true);
        json items = page(d, "return [...document.querySelectorAll('[data-transcript] li')].map((li) => li.textContent);");
        ASSERT_EQ(items.size(), 4u) << items.dump();
        // textContent joins the time, the speaker and the words with nothing between them, so the
        // expected strings have no spaces there. The gap from 3000 to 65000 ms reads as 00:03 –
        // 01:05.
        EXPECT_EQ(items[0], "00:00Youbefore the gap");
        EXPECT_EQ(items[1], "00:03Not transcribed00:03 – 01:05Transcription stalled here. This stretch of the meeting was "
                            "never turned into text, and the audio no longer exists.");
        EXPECT_EQ(items[2], "01:05Not transcribed01:05 – 01:10The transcription engine refused this stretch and moved on. "
                            "It was never turned into text, and the audio no longer exists.");
        EXPECT_EQ(items[3], "01:10Remoteafter the gap");
        // The setup form stays in the document while a meeting is open and is only hidden, through
        // itself or an ancestor. After Back the same test must find no hidden ancestor.
        EXPECT_EQ(page(d, "return document.querySelector('#setup-title').closest('[hidden]') !== null;"), true);
        screenshots(d, "past-detail-gaps", "main", {"en", "de"});
        expect_clean_page(d);
        STEP(d.click("button", "Back"));
        STEP(d.wait_for(kListShown));
        EXPECT_EQ(page(d, "return document.querySelector('#setup-title').closest('[hidden]') === null;"), true);

        // Delete, confirmed destroyed: the list comes back without it, and
        // the database and its log hold none of its text.
        STEP(d.eval(open_row("m-75min")));
        STEP(d.wait_for("document.querySelector('[data-transcript] li')"));
        // The tags appear in textContent only if the page inserted the words as text; parsed as
        // HTML they would be gone from it.
        EXPECT_EQ(page(d, "return document.querySelector('[data-transcript]').textContent.includes('<b>remote</b> reply');"),
                  true);
        STEP(d.click("button", "Delete"));
        // Waits for the focus as well as the dialog, since the focus may arrive later. It must
        // start on the button that keeps the meeting, so a stray Enter deletes nothing.
        STEP(d.wait_for("document.querySelector('[role=alertdialog]') && document.activeElement.textContent === 'Keep meeting'"));
        // the scrim covers the whole window, the box stands in its middle
        auto placed = kesu::test::dialog_misplacement(d, 55);
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(*placed, "");
        screenshots(d, "past-delete-confirm", "main", {"en", "de"});
        expect_clean_page(d);
        STEP(d.click("button", "Delete meeting"));
        // The banner and the shortened list need not arrive together, so both are awaited before
        // either is checked.
        STEP(d.wait_for(kReport + " && " + kReport + ".dataset.report === 'deleted' && document.querySelectorAll('button[data-meeting-id]').length === 5",
                        std::chrono::seconds(120)));
        EXPECT_EQ(page(d, "return " + kReport + ".textContent;"), "Meeting deleted" + std::string("Dec 15, 2025, 4:46 PM"));
        // The button that had the focus went away with the dialog, so the focus must land on the
        // report.
        EXPECT_EQ(page(d, "return document.activeElement === " + kReport + ";"), true);
        EXPECT_EQ(page(d, kRowIds), json({"m-same-a", "m-same-b", "m-backwards", "m-gaps", "m-30s"}));
        // Read while the program still runs, because closing the last connection would normally
        // fold the log into the database and remove it. Both files count: deleted text can stay in
        // freed pages of one or in older frames of the other.
        for (const fs::path& f : {db_path(), fs::path(db_path().string() + "-wal")})
            EXPECT_EQ(kesu::test::read_file(f).find(kSecret), std::string::npos) << f << " still holds the deleted text";
        screenshots(d, "past-banner-deleted", "#past-title");
        expect_clean_page(d);

        // A reader on the log: the delete leaves a residue, said as such.
        {
            RawDb reader(db_path());
            ASSERT_TRUE(reader.exec("BEGIN"));
            // BEGIN alone takes no lock in SQLite. This first read fixes the snapshot that keeps
            // the write-ahead log in use until the COMMIT below.
            ASSERT_TRUE(reader.exec("SELECT COUNT(*) FROM segments"));
            STEP(d.eval(open_row("m-30s")));
            STEP(d.click("button", "Delete"));
            STEP(d.click("button", "Delete meeting"));
            // The meeting leaves the list here too, five rows to four: only the destruction of its
            // bytes is unconfirmed, not the delete.
            STEP(d.wait_for(kReport + " && " + kReport + ".dataset.report === 'residue' && document.querySelectorAll('button[data-meeting-id]').length === 4",
                            std::chrono::seconds(120)));
            std::string text = page(d, "return " + kReport + ".textContent;");
            EXPECT_NE(text.find("Deleted, but not confirmed destroyed"), std::string::npos) << text;
            EXPECT_NE(text.find("Deleting another saved meeting runs that destruction again"), std::string::npos) << text;
            EXPECT_NE(text.find("Reason:another connection is still reading the write-ahead log"), std::string::npos) << text;
            EXPECT_EQ(text.find("Meeting deleted"), std::string::npos) << text;
            screenshots(d, "past-banner-residue", "#past-title");
            expect_clean_page(d);
            ASSERT_TRUE(reader.exec("COMMIT"));
        }

        // A writer holding the database: the delete fails after the store's
        // busy time-out; the detail stays open and Delete works again.
        {
            RawDb writer(db_path());
            // With a write-ahead log this shuts out other writers but not readers, so the meeting
            // can still be opened while its delete cannot go through.
            ASSERT_TRUE(writer.exec("BEGIN EXCLUSIVE"));
            STEP(d.eval(open_row("m-backwards")));
            // This meeting has no segments, so there is no list item to wait for; the end of the
            // loading text is the sign instead.
            STEP(d.wait_for("document.querySelector('[data-transcript]') && !document.querySelector('[data-transcript]').textContent.includes('Loading')",
                            std::chrono::seconds(120)));
            STEP(d.click("button", "Delete"));
            // The delete waits on the program's own store lock meanwhile, so
            // the button says it is deleting for as long as the test looks.
            auto& store = *app_.state->store_handle();
            // An optional, so the lock can be released in the middle of the block, and is also
            // released if an ASSERT leaves it early.
            std::optional<kesu::SharedStore::Guard> held(store->lock());
            STEP(d.click("button", "Delete meeting"));
            // A waiter on the lock shows that the delete has reached the store; only then is the
            // button's state worth checking.
            ASSERT_TRUE(d.spin_until([&] { return store->waiting() >= 1; }, std::chrono::minutes(2)));
            STEP(d.wait_for("__kesuTest.find('button', 'Deleting…')?.disabled === true"));
            // The delete can now take the store lock and run into the writer's transaction. Kept
            // any longer, the lock would hold the delete back and the failure awaited next would
            // not come.
            held.reset();
            STEP(d.wait_for(kReport + " && " + kReport + ".dataset.report === 'failed'", std::chrono::seconds(120)));
            std::string text = page(d, "return " + kReport + ".textContent;");
            // Only the beginning is compared, because what follows "Reason:" is the store's own
            // error text.
            EXPECT_TRUE(text.starts_with("The meeting could not be deleted.Dec 18, 2025, 4:46 PMReason:")) << text;
            EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Delete').disabled;"), false);
            EXPECT_EQ(page(d, "return !!document.querySelector('[data-transcript]');"), true);
            screenshots(d, "past-banner-failed", "main");
            expect_clean_page(d);
            ASSERT_TRUE(writer.exec("ROLLBACK"));
        }
        STEP(d.click("button", "Back"));
        STEP(d.wait_for(kListShown));
        EXPECT_EQ(page(d, kRowIds), json({"m-same-a", "m-same-b", "m-backwards", "m-gaps"}));
    });
}

TEST_F(PastWalk, EmptyStoreAndUnreadableTranscript) {
    write_meetings({{"m-odd", kT0, kT0 + 5 * kMin, true, {speech_row("fine", 0, 1000), speech_row("odd", 1000, 2000)}}});
    {
        RawDb raw(db_path());
        // Gives the last segment, "odd", a kind the program does not know. The connection closes
        // with this block, before the program opens the store.
        ASSERT_TRUE(raw.exec("UPDATE segments SET kind = 'laugh' WHERE seq = (SELECT MAX(seq) FROM segments)"));
        ASSERT_EQ(sqlite3_changes(raw.db), 1);
    }
    run([&](WindowDriver& d) {
        STEP(d.wait_for(kListShown));
        STEP(d.eval(open_row("m-odd")));
        // Not a STEP, so that a failure can print the whole page. startsWith also shows that one
        // unreadable segment refuses the whole transcript: "fine" is not listed ahead of the
        // error.
        auto failed = d.wait_for("document.querySelector('[data-transcript]').textContent.startsWith('This transcript could not be read.')");
        ASSERT_TRUE(failed) << failed.error() << "\n" << page(d, "return document.body.textContent;");
        std::string text = page(d, "return document.querySelector('[data-transcript]').textContent;");
        EXPECT_NE(text.find("Reason:"), std::string::npos) << text;
        EXPECT_NE(text.find("kind"), std::string::npos) << text;
        screenshots(d, "past-detail-load-error", "main");
        expect_clean_page(d);
        // Delete still works, and the store empties.
        STEP(d.click("button", "Delete"));
        STEP(d.click("button", "Delete meeting"));
        STEP(d.wait_for("document.body.textContent.includes('No meetings are saved on this device.')", std::chrono::seconds(120)));
        EXPECT_EQ(page(d, "return " + kReport + ".dataset.report;"), "deleted");
        screenshots(d, "past-empty", "#past-title");
        expect_clean_page(d);
    });
}

TEST_F(PastWalk, StoreThatDidNotOpen) {
    // A database "directory" that is a file: the store cannot open.
    fs::create_directories(data_);
    // An ofstream makes no parent folders and fails silently, so the data folder is created first.
    std::ofstream(data_ / "meetings") << "not a directory";
    run([&](WindowDriver& d) {
        STEP(d.wait_for("document.body.textContent.includes('The saved meetings could not be read.')"));
        std::string text = page(d, "return document.querySelector('[aria-labelledby=past-title] [role=alert]').textContent;");
        EXPECT_NE(text.find("Reason:saved meetings are not available — the local store could not be opened"), std::string::npos)
            << text;
        EXPECT_NE(text.find("Retry"), std::string::npos);
        STEP(d.click("button", "Retry"));
        STEP(d.wait_for("document.body.textContent.includes('The saved meetings could not be read.')"));
        screenshots(d, "past-load-failed", "#past-title");
        expect_clean_page(d);
    });
}

// A verdict as the probe runner stores it; the panel reads its JSON.
kesu::ProbeVerdict stored_verdict(const std::string& model, kesu::QuietConditions conditions) {
    // Pairs the three lags by position with meetings of 30, 60 and 90 minutes, given in seconds.
    auto projection = [](const char* outcome, std::array<double, 3> lags) {
        kesu::SustainVerdict s{.rtf = 1.2, .speech_ratio = 0.7, .sustain = 1.7, .outcome = outcome, .meetings = {}};
        const double secs[] = {1800, 3600, 5400};
        for (int i = 0; i < 3; ++i) s.meetings.push_back({.meeting_seconds = secs[i], .lag_seconds = lags[i]});
        return s;
    };
    kesu::ProbeVerdict v;
    v.hardware_fingerprint = "0123456789abcdef";
    v.model_id = model;
    v.measured_at_ms = kT0;
    v.bucket.bucket_id = "x86";
    v.bucket.suggested_model = "base";
    v.bucket.faster_alternative = "tiny";
    // The chip name carries markup to show that the panel prints it literally. 17179869184 bytes
    // are 16 × 2^30, which the panel shows as "16.0 GB".
    v.bucket.reasons = {kesu::reason::Chip{"Test <b>CPU</b>"}, kesu::reason::Cores{8, 8},
                        kesu::reason::Memory{17179869184ULL, kesu::MemoryBand::Ample}, kesu::reason::Avx2{}};
    v.conditions = std::move(conditions);
    v.passes = kesu::PassTimings{.median_rtf = 1.2, .worst_rtf = 0.9, .best_rtf = 1.4, .timed_passes = 3,
                                 .cold_pass_ms = 800, .audio_seconds = 30.0, .is_upper_bound = true};
    v.projection_median = projection("keeps_up", {0, 0, 0});
    // an infinite lag is stored as null: the meeting never finishes
    v.projection_worst = projection("falls_behind", {0.4, 2700, std::numeric_limits<double>::infinity()});
    v.network = {.kind = kesu::NetworkCheck::Kind::Online, .rtt_ms = 24, .upload = std::nullopt, .why = {}};
    return v;
}

// Plays the probe runner by hand: each step changes the shared probe state, announces it, and
// waits for the page to show it before the next step replaces it.
TEST_F(PastWalk, ProbePanelAndDownloadPanel) {
    // The walk holds the runner's slot, as a run under way does: the form's
    // own probe request is then a no-op and the walk stores what it shows.
    prepare_ = [](kesu::AppHandle& app) { app.state->probe.running.store(true); };
    run([&](WindowDriver& d) {
        // Gives the slot back however the script ends, including through a failed ASSERT.
        struct Release {
            kesu::AppHandle& app;
            ~Release() { app.state->probe.running.store(false); }
        } release{app_};
        STEP(d.wait_for("document.querySelectorAll('[role=radio]').length > 0"));
        // Idle without a verdict: no panel.
        EXPECT_EQ(page(d, "return document.body.textContent.includes('What this machine can do');"), false);
        auto& probe = app_.state->probe;
        // stored and emitted as the runner does, the emit checked
        auto set_phase = [&](kesu::ProbePhase p) {
            {
                // The lock covers only the assignment and is released before the emit, so a reader
                // woken by the event does not find it held.
                std::lock_guard lk(probe.phase_mu);
                probe.phase = p;
            }
            auto r = kesu::emit_probe_progress(app_, p);
            ASSERT_TRUE(r) << r.error();
        };
        // Gives undefined when there is no phase line, which equals none of the awaited texts; the
        // check after "done" turns it into null so it can be compared as JSON.
        const std::string phase_line = "document.querySelector('[data-phase-line]')?.textContent";
        set_phase(kesu::phase::ReadingMachine{});
        STEP(d.wait_for(phase_line + " === 'Reading this machine…'"));
        set_phase(kesu::phase::WaitingForQuiet{5000});
        STEP(d.wait_for(phase_line + " === 'Waiting for a quiet moment… · < 1 min'"));
        set_phase(kesu::phase::Measuring{2, 4});
        STEP(d.wait_for(phase_line + " === 'Measuring… · Pass 2 / 4'"));
        screenshots(d, "probe-measuring", "#probe-title");
        expect_clean_page(d);

        // The verdict stored, then "done": the form reads it through the real command.
        {
            // Stored before "done" is announced; the other way round, the page could read the
            // verdict before it is there.
            std::lock_guard lk(probe.verdict_mu);
            probe.verdict = stored_verdict("tiny", {.kind = kesu::QuietConditions::Kind::Quiet, .waited_ms = 5000});
        }
        set_phase(kesu::phase::Done{});
        STEP(d.wait_for("document.body.textContent.includes('Your machine was idle while we measured.')"));
        EXPECT_EQ(page(d, "return " + phase_line + " ?? null;"), nullptr);
        std::string text = page(d, "return document.querySelector('[aria-labelledby=probe-title]').textContent;");
        for (const char* bit : {"Suggested modelbase", "Faster alternativetiny", "ProcessorTest <b>CPU</b>", "Memory16.0 GB",
                                "After a 60-minute meetingstill working 45 min", "After a 90-minute meetingnever finishes",
                                "Round trip24 ms", "Timed passes3"})
            EXPECT_NE(text.find(bit), std::string::npos) << bit << " not in " << text;
        screenshots(d, "probe-verdict-quiet", "#probe-title", {"en", "de"});
        expect_clean_page(d);

        {
            std::lock_guard lk(probe.verdict_mu);
            probe.verdict = stored_verdict(
                "tiny", {.kind = kesu::QuietConditions::Kind::UnderLoad,
                         .waited_ms = 120000,
                         .signals = {kesu::LoudCpu{0.91, 0.3}, kesu::LoudMemory{kesu::MemoryPressure::Warning}}});
        }
        set_phase(kesu::phase::Done{});
        // The earlier verdict is still on the page, so the wait is for words only the new one has:
        // a load of 0.91 shown as "91 %".
        STEP(d.wait_for("document.body.textContent.includes('Processor busy91 %')"));
        screenshots(d, "probe-verdict-under-load", "[data-conditions]", {"en", "de"});
        expect_clean_page(d);

        // A run that failed, for a model not downloaded: the phase shows, and
        // start-anyway, like Start, waits for the download and says so.
        STEP(d.click("radio", "base"));
        STEP(d.wait_for("__kesuTest.find('button', 'Start session').disabled"));
        set_phase(kesu::phase::Failed{"stopped for a session"});
        STEP(d.wait_for(phase_line + " === 'This did not finish, so there is nothing to report.'"));
        // The phase carries its reason, but the page must show only its general sentence.
        EXPECT_EQ(page(d, "return document.body.textContent.includes('stopped for a session');"), false);
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Start anyway').disabled;"), true);
        EXPECT_EQ(page(d, "return document.querySelector('[aria-labelledby=probe-title]').textContent.includes("
                          "'Download the selected model to start a session.');"),
                  true);
        screenshots(d, "probe-failed", "#probe-title");
        expect_clean_page(d);

        // The download panel of the partial model, against a backend that refuses.
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Download').disabled;"), false);
        screenshots(d, "download-button", "#setup-model-legend");
        expect_clean_page(d);
        // the partial file goes away meanwhile: the list read after the
        // download shows the model as not downloaded
        fs::remove(data_ / "models/ggml-base.bin");
        STEP(d.click("button", "Download"));
        // The button coming back shows that the attempt is over and can be repeated, which the
        // failure text alone would not.
        STEP(d.wait_for("document.body.textContent.includes('Download failed') && !__kesuTest.find('button', 'Download').disabled"));
        STEP(d.wait_for("__kesuTest.find('radio', 'base').textContent.endsWith('Not downloaded')"));
        // the backend's refusal (no download endpoint) is not shown
        EXPECT_EQ(page(d, "return document.body.textContent.includes('not configured');"), false);
        EXPECT_EQ(page(d, "return __kesuTest.find('button', 'Start session').disabled;"), true);
        screenshots(d, "download-failed", "#setup-model-legend");
        expect_clean_page(d);
    });
}

}  // namespace
