/*
 * Drives the speech-to-text intake and worker loops through real channels and threads, mostly with
 * a scripted transcription step in place of a model. Windows go into a channel, the intake moves
 * them into a shared backlog, and the worker takes them from there and sends text segments out.
 * One harness scripts the duration and outcome of each step on a fake clock; the other holds the
 * first window inside its step so that a test can act meanwhile. Both wait for the intake to count
 * every window before the worker starts, which makes the backlog figures repeatable. The last test
 * runs the same path with a loaded model.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model_fixture.h"
#include "support/log_capture.h"
#include "stt/worker.h"

namespace kesu {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::vector<WhisperSegment>, SttEngineError>;

SpeechWindow window(std::uint64_t start, std::uint64_t end, bool remote = false) {
    SpeechWindow w;
    w.start_ms = start;
    w.end_ms = end;
    // Sixteen samples per millisecond, which is 16 kHz audio. A range that ends before it starts
    // gets no samples, as the unsigned subtraction would otherwise wrap to a huge count; the
    // no-speed case below relies on such a window.
    w.samples.assign(end > start ? (end - start) * 16 : 0, 0.0f);
    w.remote = remote;
    return w;
}

Result ok(std::vector<WhisperSegment> segs = {}) { return segs; }
Result failed() { return std::unexpected(SttEngineError::backend(WhisperBackendError::from_code(8))); }

// Polls every millisecond and returns as soon as the condition holds. The condition is tested
// before the deadline, so one that already holds succeeds whatever the limit; the long default
// only bounds a run that has gone wrong.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The real intake and worker threads around a scripted transcription step
// and a fake clock: each step "takes" its scripted time.
struct Step {
    double elapsed_ms = 0;
    Result result = ok();
    // A throw takes the place of `result`, but the scripted time has passed by then, as it has for
    // a step that returns.
    enum class Throws { Nothing, StdException, Other } throws = Throws::Nothing;
};

class ScriptedSession {
public:
    // Queues every window before the worker starts, so the figures seen at
    // each step do not depend on thread timing.
    ScriptedSession(std::vector<SpeechWindow> windows, std::vector<Step> steps, bool close_in_last_step = true)
        : steps_(std::move(steps)), close_in_last_step_(close_in_last_step) {
        auto [wtx, wrx] = make_channel<SpeechWindow>();
        windows_tx_ = std::move(wtx);
        const auto n = windows.size();
        for (auto& w : windows) windows_tx_->send(std::move(w));
        intake_ = std::jthread([rx = std::move(wrx), b = backlog]() mutable { run_stt_intake(std::move(rx), b); });
        // The worker must not start before this holds, or the first step could see fewer pending
        // windows than the tables expect.
        EXPECT_TRUE(wait_until([&] { return snapshot_stt_backlog(*backlog).pending_windows == n; }));

        auto [stx, srx] = make_channel<SttSegment>();
        segments_rx = std::move(srx);
        worker_ = std::jthread([this, tx = std::move(stx)]() mutable {
            run_stt_worker_with(
                backlog, [this](std::span<const float>) { return step(); }, std::move(tx),
                [this] { return std::chrono::steady_clock::time_point{} + fake_now_; });
        });
    }
    // For a session that was never drained: dropping the sender lets the intake end, and closing
    // the receiver makes the worker give up at its next send. The threads are then joined as
    // members.
    ~ScriptedSession() {
        windows_tx_.reset();
        segments_rx.close();
    }

    // Everything the worker sent, once it has ended.
    std::vector<SttSegment> drain() {
        // The loop ends when the worker drops its sender, which needs the input closed first. A
        // script with more steps than windows never reaches its last step, so this would wait
        // forever. Joining both threads afterwards settles `at_step` and the backlog for the test
        // to read.
        std::vector<SttSegment> out;
        while (auto s = segments_rx.recv()) out.push_back(std::move(*s));
        worker_.join();
        intake_.join();
        return out;
    }

    std::shared_ptr<SttBacklog> backlog = std::make_shared<SttBacklog>();
    Receiver<SttSegment> segments_rx;
    std::vector<BacklogSnapshot> at_step;  // taken as each step begins

private:
    // Runs on the worker thread. The snapshot comes before the clock moves and before the input
    // closes, so it shows the state in which the worker took the window, with that window still
    // pending.
    Result step() {
        const std::size_t i = at_step.size();
        at_step.push_back(snapshot_stt_backlog(*backlog));
        // Windows beyond the script succeed with no text and take no time.
        if (i >= steps_.size()) return ok();
        fake_now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::milli>(steps_[i].elapsed_ms));
        // Closing from inside the last step is what lets the worker run out of input and end,
        // while each snapshot taken so far still shows the input open.
        if (close_in_last_step_ && i + 1 == steps_.size()) windows_tx_.reset();
        if (steps_[i].throws == Step::Throws::StdException) throw std::runtime_error("out of scratch memory");
        if (steps_[i].throws == Step::Throws::Other) throw 7;
        return steps_[i].result;
    }

    std::vector<Step> steps_;
    bool close_in_last_step_;
    std::chrono::nanoseconds fake_now_{0};
    std::optional<Sender<SpeechWindow>> windows_tx_;
    // Declared last so that they are destroyed, and thereby joined, first: both threads use the
    // members above until they end.
    std::jthread intake_, worker_;
};

TEST(SttBacklogFigures, SpeedAverageEtaAndConvergence) {
    struct Expect {
        std::optional<std::uint64_t> eta_ms;
        std::uint64_t pending_windows;
        std::uint64_t pending_audio_ms;
        bool converging;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
        std::vector<double> elapsed;
        std::vector<Expect> at_step;
        Expect final;
    };
    // The expected time left is the pending audio divided by the average speed. In the first case
    // that is 10400 / 2.0 = 5200 ms, then 3400 / 1.7 = 2000 ms. Pending figures include the window
    // being transcribed, so the first step sees all 13900 ms. Before any speed is known there is
    // no estimate and no convergence, and the last case shows that this stays so even with the
    // input closed and nothing pending.
    const Case cases[] = {
        // 3500 ms in 1750 ms: speed 2.0; then 7000 ms in 14000 ms: w = 0.2, 0.2*0.5 + 0.8*2.0 = 1.7.
        {"weighted_average",
         {{0, 3500}, {3500, 10500}, {10500, 13900}},
         {1750, 14000, 1},
         {{std::nullopt, 3, 13900, false}, {5200, 2, 10400, true}, {2000, 1, 3400, true}},
         {0, 0, 0, true}},
        // Slower than real time converges only once no more input comes.
        {"slow_converges_when_closed",
         {{0, 1000}, {1000, 4000}},
         {2000, 1},
         {{std::nullopt, 2, 4000, false}, {6000, 1, 3000, false}},
         {0, 0, 0, true}},
        // 1001 ms at speed 2.0 is 500.5 ms: halves round away from zero.
        {"eta_rounds_half_up", {{0, 2000}, {2000, 3001}}, {1000, 1}, {{std::nullopt, 2, 3001, false}, {501, 1, 1001, true}}, {0, 0, 0, true}},
        // A window with no length or no elapsed time counts but leaves no speed.
        {"no_speed_from_empty_or_instant",
         {{5000, 5000}, {6000, 5000}, {0, 1000}, {1000, 2000}},
         {10, 10, 0, 0},
         {{std::nullopt, 4, 2000, false}, {std::nullopt, 3, 2000, false}, {std::nullopt, 2, 2000, false},
          {std::nullopt, 1, 1000, false}},
         {std::nullopt, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpeechWindow> windows;
        std::vector<Step> steps;
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            windows.push_back(window(c.windows[i].first, c.windows[i].second));
            steps.push_back(Step{c.elapsed[i], ok()});
        }
        ScriptedSession s(std::move(windows), std::move(steps));
        EXPECT_TRUE(s.drain().empty());
        ASSERT_EQ(s.at_step.size(), c.at_step.size());
        for (std::size_t i = 0; i < c.at_step.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s.at_step[i].eta_ms, c.at_step[i].eta_ms);
            EXPECT_EQ(s.at_step[i].pending_windows, c.at_step[i].pending_windows);
            EXPECT_EQ(s.at_step[i].pending_audio_ms, c.at_step[i].pending_audio_ms);
            EXPECT_EQ(s.at_step[i].converging, c.at_step[i].converging);
            // A window counts as done only after its step returns, so step i sees exactly i of
            // them.
            EXPECT_EQ(s.at_step[i].windows_done, i);
            EXPECT_FALSE(s.at_step[i].input_closed);
        }
        // Taken after drain() has joined the intake, so the closing of the input has been recorded
        // by now.
        const auto last = snapshot_stt_backlog(*s.backlog);
        EXPECT_EQ(last.eta_ms, c.final.eta_ms);
        EXPECT_EQ(last.pending_windows, 0u);
        EXPECT_EQ(last.converging, c.final.converging);
        EXPECT_TRUE(last.input_closed);
        EXPECT_EQ(last.windows_done, c.windows.size());
    }
}

TEST(SttBacklogFigures, FailedWindowsBecomeMergedLostRanges) {
    struct Case {
        const char* name;
        std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> windows;  // start, end, fails
        std::vector<MsRange> lost;
    };
    // Ranges join when the next one starts at or before the end of the last: 1000-2000 and
    // 2000-3000 become 1000-3000, while one from 5000 stays apart. In the overlap case the second
    // range ends at 2500 and must not pull the end back from 3000. A success that overlaps a lost
    // range, as 2000-3000 does with 2500-4000, does not shrink it.
    const Case cases[] = {
        {"adjacent_merge_then_gap", {{1000, 2000, true}, {2000, 3000, true}, {5000, 6000, true}}, {{1000, 3000}, {5000, 6000}}},
        {"overlap_keeps_wider_end", {{1000, 3000, true}, {2000, 2500, true}}, {{1000, 3000}}},
        {"success_between", {{1000, 2000, true}, {2000, 3000, false}, {2500, 4000, true}}, {{1000, 2000}, {2500, 4000}}},
        {"none_lost", {{0, 1000, false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SpeechWindow> windows;
        std::vector<Step> steps;
        std::uint64_t n_failed = 0;
        for (auto [start, end, fails] : c.windows) {
            windows.push_back(window(start, end));
            steps.push_back(Step{500, fails ? failed() : ok()});
            n_failed += fails;
        }
        ScriptedSession s(std::move(windows), std::move(steps));
        s.drain();
        const auto snap = snapshot_stt_backlog(*s.backlog);
        EXPECT_EQ(snap.lost_ranges, c.lost);
        // Counts windows and not merged ranges: the first case loses three windows in two ranges.
        EXPECT_EQ(snap.windows_lost, n_failed);
        EXPECT_EQ(snap.windows_done, c.windows.size());
    }
}

// Covers both a std::exception, whose message goes into the log, and a thrown int, which has no
// message to give. The two lost windows touch and so form one range, and the window after them is
// still transcribed.
TEST(SttBacklogFigures, AWindowWhoseTranscriptionThrowsIsLostAndTheWorkerGoesOn) {
    test::LogCapture logs("kesu_ovel_lib::stt::stream");
    using T = Step::Throws;
    ScriptedSession s({window(0, 1000), window(1000, 2000), window(2000, 3000), window(3000, 4000)},
                      {Step{100, ok({{"before", 0, 0}})}, Step{100, ok(), T::StdException}, Step{100, ok(), T::Other},
                       Step{100, ok({{"after", 0, 0}})}});
    EXPECT_EQ(s.drain(), (std::vector<SttSegment>{{"before", 0, 1000, false}, {"after", 3000, 4000, false}}));
    const auto snap = snapshot_stt_backlog(*s.backlog);
    EXPECT_EQ(snap.lost_ranges, (std::vector<MsRange>{{1000, 3000}}));
    EXPECT_EQ(snap.windows_lost, 2u);
    EXPECT_EQ(snap.windows_done, 4u);
    const auto lines = logs.matching("lost to an exception");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].text.find("window 1000-2000 ms lost to an exception: out of scratch memory"), std::string::npos);
    EXPECT_NE(lines[1].text.find("not a std::exception"), std::string::npos);
}

// The first window sets the speed to 2000 / 1000 = 2.0. The failed one ran at 2000 / 1000000 =
// 0.002, which would drag the average down and push the estimate well past 1000 ms if it counted.
TEST(SttBacklogFigures, FailuresDoNotTouchTheSpeedAverage) {
    ScriptedSession s({window(0, 2000), window(2000, 4000), window(4000, 6000)},
                      {Step{1000, ok()}, Step{1000000, failed()}, Step{1, ok()}});
    s.drain();
    ASSERT_EQ(s.at_step.size(), 3u);
    EXPECT_EQ(s.at_step[2].eta_ms, 1000u);  // 2000 ms pending at speed 2.0
}

// Whisper times are in units of 10 ms from the window's start, so 150 in a window from 10000 ms
// means 11500 ms. Times are held inside the window, and an end before its start moves up to the
// start. When no segment has an end after its start, the texts are joined into one segment over
// the whole window; filtering then sees the joined text, which is why "more" goes along with
// "[Applause]".
TEST(SttWorkerOutput, SegmentsFromWhisperTimes) {
    struct Case {
        const char* name;
        std::vector<WhisperSegment> raw;
        std::vector<SttSegment> expected;
    };
    // Window from 10000 ms with 48000 samples: it ends at 13000 ms.
    const Case cases[] = {
        {"no_usable_times_join", {{"  Hello ", 0, 0}, {" world ", 0, 0}}, {{"Hello world", 10000, 13000, true}}},
        {"no_segments", {}, {}},
        {"end_before_start_pinned", {{"alpha beta", 0, 100}, {"gamma", 150, 90}},
         {{"alpha beta", 10000, 11000, true}, {"gamma", 11500, 11500, true}}},
        {"clamped_to_window_end", {{"late words", 200, 5000}, {"after", 400, 600}},
         {{"late words", 12000, 13000, true}, {"after", 13000, 13000, true}}},
        {"negative_start", {{"early", -100728, 100}}, {{"early", 10000, 11000, true}}},
        {"filtered_and_empty_dropped", {{"Thank you for watching", 0, 100}, {"   ", 100, 150}, {"real talk", 100, 200}},
         {{"real talk", 11000, 12000, true}}},
        {"words_collapsed", {{" ka ka ka ka lo", 0, 300}}, {{"ka lo", 10000, 13000, true}}},
        {"joined_text_filtered", {{"[Applause]", 0, 0}, {"more", 5, 5}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = window(10000, 13000, true);
        // The expected end of 13000 ms depends on this: 48000 samples / 16 per ms = 3000 ms after
        // the start.
        ASSERT_EQ(w.samples.size(), 48000u);
        ScriptedSession s({std::move(w)}, {Step{100, ok(c.raw)}});
        EXPECT_EQ(s.drain(), c.expected);
    }
}

TEST(SttWorkerOutput, WindowEndComesFromTheSampleCount) {
    auto w = window(1000, 9000);
    w.samples.resize(16000);  // 1 s of audio in a window stamped 8 s long
    // 16000 samples / 16 give 1000 ms, so the segment ends at 2000 ms and not at the stamped 9000.
    ScriptedSession s({std::move(w)}, {Step{100, ok({{"some words", 0, 0}})}});
    EXPECT_EQ(s.drain(), (std::vector<SttSegment>{{"some words", 1000, 2000, false}}));
}

TEST(AbandonSttBacklog, IdleEmptyBacklogGivesNothing) {
    SttBacklog b;
    EXPECT_EQ(abandon_stt_backlog(b), std::nullopt);
    EXPECT_EQ(snapshot_stt_backlog(b).pending_windows, 0u);
}

// The step of the window in flight waits for the test to release it.
class InFlight {
public:
    std::shared_ptr<SttBacklog> backlog = std::make_shared<SttBacklog>();
    Sender<SpeechWindow> windows_tx;
    Receiver<SttSegment> segments_rx;
    // A test has to fulfil this before the object goes away, as the worker waits on it and is
    // joined on destruction.
    std::promise<Result> release;
    std::promise<void> entered;

    explicit InFlight(std::vector<SpeechWindow> windows) {
        auto [wtx, wrx] = make_channel<SpeechWindow>();
        windows_tx = wtx;
        const auto n = windows.size();
        for (auto& w : windows) windows_tx.send(std::move(w));
        intake_ = std::jthread([rx = std::move(wrx), b = backlog]() mutable { run_stt_intake(std::move(rx), b); });
        EXPECT_TRUE(wait_until([&] { return snapshot_stt_backlog(*backlog).pending_windows == n; }));
        auto [stx, srx] = make_channel<SttSegment>();
        segments_rx = std::move(srx);
        worker_ = std::jthread([this, tx = std::move(stx)]() mutable {
            // `result` and `first` live in this thread's frame, which outlasts the worker loop
            // that borrows them by reference.
            auto result = release.get_future();
            bool first = true;
            run_stt_worker_with(backlog, [&](std::span<const float>) -> Result {
                // Any later window yields text, so a queued window that is transcribed by mistake
                // shows up as an extra segment in worker_ended().
                if (!first) return ok({{"unexpected window", 0, 0}});
                first = false;
                // Signalled before blocking, so the constructor returns only once the first window
                // is in flight and the rest are still queued.
                entered.set_value();
                return result.get();
            }, std::move(tx));
        });
        // bounded below the test's time-out, so a worker that never takes
        // the window is reported (the failure shows even if a join then hangs)
        if (entered.get_future().wait_for(std::chrono::minutes(5)) != std::future_status::ready)
            ADD_FAILURE() << "the worker never took the first window into its step";
    }
    ~InFlight() {
        windows_tx.reset();
        segments_rx.close();
    }
    // Waits for the worker to drop its sender, then tells whether it sent nothing beyond what the
    // test had already received. It would block forever on a worker that does not end.
    bool worker_ended() {
        std::vector<SttSegment> rest;
        while (auto s = segments_rx.recv()) rest.push_back(*s);
        worker_.join();
        return rest.empty();
    }
    std::jthread intake_, worker_;
};

TEST(AbandonSttBacklog, WindowInFlightIsReportedNotLost) {
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "in-flight window fails" : "in-flight window succeeds");
        InFlight f({window(4000, 7000), window(7000, 9000), window(9500, 12000)});
        // The range runs from the start of the window in flight to the end of the last queued one,
        // across the gap between 9000 and 9500.
        EXPECT_EQ(abandon_stt_backlog(*f.backlog), (MsRange{4000, 12000}));
        auto snap = snapshot_stt_backlog(*f.backlog);
        EXPECT_EQ(snap.pending_windows, 0u);
        EXPECT_EQ(snap.pending_audio_ms, 0u);

        f.release.set_value(fails ? failed() : ok({{"said before the end", 0, 0}}));
        if (!fails) {
            // Text already transcribed is still delivered.
            auto seg = f.segments_rx.recv();
            ASSERT_TRUE(seg);
            EXPECT_EQ(seg->text, "said before the end");
        }
        // The window sender is still open here, so it is the abandoning that ends the worker and
        // not the end of input.
        EXPECT_TRUE(f.worker_ended());  // and no queued window was transcribed
        snap = snapshot_stt_backlog(*f.backlog);
        // Only the window in flight counts as done; the two queued ones were dropped and appear
        // neither as done nor as lost.
        EXPECT_EQ(snap.windows_done, 1u);
        EXPECT_EQ(snap.windows_lost, 0u);  // the abandoning caller owns that stretch
        EXPECT_TRUE(snap.lost_ranges.empty());

        // The intake drops the next window and lets go of its channel.
        f.windows_tx.send(window(12000, 13000));
        EXPECT_TRUE(wait_until([&] { return !f.windows_tx.receiver_alive(); }));
        // Returns although the sender is still held, since the intake stops on meeting an
        // abandoned backlog. It took the window sent above to wake it.
        f.intake_.join();
    }
}

TEST(SttThreads, WorkerAbandonsWhenTheSegmentReceiverIsGone) {
    InFlight f({window(0, 1000), window(1000, 2000)});
    // Must come before the release: the worker then finds the receiver gone when it tries to send
    // the text, with the second window still queued.
    f.segments_rx.close();
    f.release.set_value(ok({{"nobody listens", 0, 0}}));
    f.worker_.join();
    const auto snap = snapshot_stt_backlog(*f.backlog);
    EXPECT_EQ(snap.windows_done, 1u);
    EXPECT_EQ(snap.pending_windows, 0u);  // the queued window was dropped
    f.windows_tx.send(window(2000, 3000));
    EXPECT_TRUE(wait_until([&] { return !f.windows_tx.receiver_alive(); }));
}

TEST(SttThreads, RealThreadsTranscribeAndEndWhenTheInputCloses) {
    auto engine = load_stt_engine(test::minimal_model_path().string(), SttEngineConfig{std::nullopt, 2});
    ASSERT_TRUE(engine) << engine.error().display();
    auto [tx, rx] = make_channel<SpeechWindow>();
    auto threads = start_stt_threads(std::move(rx), *engine);
    engine->reset();  // the worker holds the only reference now

    // The sample counts match the stamps, 3 s for 1000-4000 and 2 s for 5000-7000, as segment ends
    // are bounded by the audio length.
    SpeechWindow a{test::speechlike(3 * 16000), 1000, 4000, false};
    SpeechWindow b{test::speechlike(2 * 16000, 240.0f), 5000, 7000, true};
    ASSERT_TRUE(tx.send(std::move(a)));
    ASSERT_TRUE(tx.send(std::move(b)));
    // Without this the worker would keep waiting for windows and the loop below would not end.
    tx.reset();

    std::vector<SttSegment> segments;
    while (auto s = threads.segments.recv()) segments.push_back(std::move(*s));  // ends with the worker

    const auto snap = snapshot_stt_backlog(*threads.backlog);
    EXPECT_TRUE(snap.input_closed);
    EXPECT_EQ(snap.windows_done, 2u);
    EXPECT_EQ(snap.windows_lost, 0u);
    EXPECT_EQ(snap.pending_windows, 0u);
    EXPECT_TRUE(snap.eta_ms.has_value());
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) {
        EXPECT_FALSE(s.text.empty());
        EXPECT_LE(s.start_ms, s.end_ms);
        // The windows differ in time and in the remote flag, so a segment that carries the flag of
        // the wrong window fits neither.
        const bool in_a = s.start_ms >= 1000 && s.end_ms <= 4000 && !s.remote;
        const bool in_b = s.start_ms >= 5000 && s.end_ms <= 7000 && s.remote;
        EXPECT_TRUE(in_a || in_b) << s.start_ms << "-" << s.end_ms;
    }
}

}  // namespace
}  // namespace kesu
