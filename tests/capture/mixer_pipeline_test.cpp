/*
 * Drives mixing, attribution, live-window bookkeeping and segment dispatch on their own, then
 * joined into a capture pipeline whose speech model is scripted. In the pipeline tests, 48 kHz
 * chunks are mixed into 600 ms windows of 28800 samples, which go to the live window and, as 9600
 * samples at 16 kHz, through 20 model frames of 30 ms. Finished speech arrives on a channel that
 * PipelineRig drains. Expected times come from frame numbers: speech starts 300 ms before its
 * opening frame, clamped at zero, and ends 400 ms after its first silent frame. A flush is needed
 * to release a partial window or speech that is still open.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "scripted_model.h"

namespace kesu {
namespace {

using test::Script;
using test::scripted_session;

TEST(Mixer, MicOnlyWindowHasNoOtherEnergy) {
    CaptureMixer m;
    // One sample short of a window must not be ready; the single sample pushed next completes it,
    // although the system source has delivered nothing.
    m.push(CaptureSource::SelfMic, std::vector<float>(28799, 0.5f));
    EXPECT_FALSE(m.window_ready());
    m.push(CaptureSource::SelfMic, std::vector<float>(1, 0.5f));
    ASSERT_TRUE(m.window_ready());
    auto w = m.mix_window();
    EXPECT_EQ(w.mix.size(), 28800u);
    // Energy is the plain sum of squares, not a mean: 28800 samples of 0.5 squared give 7200.
    EXPECT_FLOAT_EQ(w.energy.self_energy, 28800 * 0.25f);
    EXPECT_EQ(w.energy.other_energy, 0.0f);
    EXPECT_EQ(w.energy.start_ms, 0u);
    EXPECT_EQ(w.energy.end_ms, 600u);
    EXPECT_EQ(m.buffered(CaptureSource::SelfMic), 0u);
}

TEST(Mixer, SumsClipsAndPadsTheShortSource) {
    // The first argument makes a window four samples long, so clipping and padding can be checked
    // by hand.
    CaptureMixer m(4, 100);
    m.push(CaptureSource::System, std::vector<float>{0.5f, -0.6f});
    m.push(CaptureSource::SelfMic, std::vector<float>{1.0f, -0.6f, NAN, 0.25f});
    auto w = m.mix_window();
    ASSERT_EQ(w.mix.size(), 4u);
    EXPECT_EQ(w.mix[0], 1.0f);   // 1.5 clipped
    EXPECT_EQ(w.mix[1], -1.0f);  // -1.2 clipped
    // Clipping has to let NaN through: the system source has run out here, so the sum is NaN + 0
    // and must not turn into a limit value.
    EXPECT_TRUE(std::isnan(w.mix[2]));
    EXPECT_EQ(w.mix[3], 0.25f);  // the system buffer ran out: zeros
    EXPECT_EQ(m.buffered(CaptureSource::System), 0u);
}

TEST(Mixer, OverflowDropsTheOldestSamples) {
    struct Case {
        std::size_t pushed;
        std::size_t kept;
    };
    // The default limit per source is 230400 samples, eight windows or 4.8 s. The cases sit at the
    // limit, one above it and far above it.
    for (const Case c : {Case{230400, 230400}, Case{230401, 230400}, Case{300000, 230400}}) {
        SCOPED_TRACE(c.pushed);
        CaptureMixer m;
        std::vector<float> v(c.pushed);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
        m.push(CaptureSource::System, v);
        EXPECT_EQ(m.buffered(CaptureSource::System), c.kept);
        auto w = m.mix_window();
        // Each sample holds its own index, so the first one kept equals the number dropped: 0, 1
        // or 69600. The mix clips that to 1.0, which is why the expectation is capped too.
        EXPECT_EQ(w.mix[0], std::min(1.0f, static_cast<float>(c.pushed - c.kept)));
    }
}

TEST(Mixer, TakeWindowPadsWithZeros) {
    std::vector<float> buf{1, 2, 3};
    // The window is removed from the buffer it is taken from. A short buffer is emptied and
    // padded, an empty one gives pure zeros, and a longer one keeps its remainder for the next
    // call.
    EXPECT_EQ(take_window(buf, 5), (std::vector<float>{1, 2, 3, 0, 0}));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(take_window(buf, 2), (std::vector<float>{0, 0}));
    std::vector<float> more{1, 2, 3};
    EXPECT_EQ(take_window(more, 2), (std::vector<float>{1, 2}));
    EXPECT_EQ(more, (std::vector<float>{3}));
}

TEST(Mixer, AttributionWeighsEnergyByOverlap) {
    // Each entry is start, end, self energy, other energy. An entry counts by the share of its own
    // length that the segment covers: 700 to 1000 covers half of the first, giving 0.5 against
    // 2.0, so remote.
    const std::deque<WindowEnergy> ring{
        {600, 1200, 1.0f, 4.0f}, {1200, 1800, 3.0f, 0.0f}, {1800, 2400, 0.0f, 0.0f}};
    struct Case {
        std::uint64_t start, end;
        bool remote;
    };
    const Case cases[] = {
        {1000, 1900, false},  // s = 1/3 + 3, o = 4/3
        {600, 1200, true},    // only the first window
        {700, 1000, true},
        {1800, 2400, false},  // equal (both zero)
        {5000, 6000, false},  // no overlap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        EXPECT_EQ(attribute_remote(ring, c.start, c.end), c.remote);
    }
    EXPECT_FALSE(attribute_remote({}, 0, 1000));
    // Remote needs strictly more energy from the other side; a tie or an empty ring falls to self.
    EXPECT_FALSE(attribute_remote({{0, 600, 2.0f, 2.0f}}, 0, 600));
}

TEST(LiveWindow, CountAndByteLimits) {
    LiveWindowRecord live;  // 32 windows, 8 MiB
    for (std::uint64_t i = 0; i < 33; ++i) {
        // The push hands back what no longer fits. 32 windows of 115200 bytes are about 3.5 MiB,
        // below the byte limit, so here the count alone evicts, oldest first.
        auto gone = push_live_window(live, {std::vector<float>(28800), i, i * 600, false});
        EXPECT_EQ(gone.size(), i == 32 ? 1u : 0u);
        if (!gone.empty()) {
            EXPECT_EQ(gone[0].sequence, 0u);
        }
    }
    EXPECT_EQ(live.windows.size(), 32u);
    EXPECT_EQ(live.windows.front().sequence, 1u);
    EXPECT_EQ(live.bytes, 32u * 115200);

    LiveWindowRecord small;
    // Ten floats. The second push would need 48 bytes against 40, so sequence 0 leaves and 24
    // bytes remain.
    small.max_bytes = 10 * 4;
    EXPECT_TRUE(push_live_window(small, {std::vector<float>(6), 0, 0, false}).empty());
    auto gone = push_live_window(small, {std::vector<float>(6), 1, 0, false});
    ASSERT_EQ(gone.size(), 1u);  // 12 samples would exceed 10
    EXPECT_EQ(small.bytes, 24u);
    // 44 bytes exceed the limit even in an empty record, so the new window itself comes back and
    // the stored one is not evicted for it.
    auto refused = push_live_window(small, {std::vector<float>(11), 2, 0, false});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].sequence, 2u);  // too big to ever hold
    EXPECT_EQ(small.windows.size(), 1u);

    LiveWindowRecord none;
    // With room for no windows, the pushed one is returned at once.
    none.max_windows = 0;
    EXPECT_EQ(push_live_window(none, {std::vector<float>(1), 0, 0, false}).size(), 1u);
}

TEST(Dispatch, DropsShortSegmentsAndAttributes) {
    auto [tx, rx] = make_channel<SpeechWindow>();
    const std::deque<WindowEnergy> ring{{0, 600, 1.0f, 5.0f}};
    std::vector<VadSegment> segs;
    // 799 samples are just under 50 ms at 16 kHz and are dropped; 800 is the shortest length
    // passed on.
    segs.push_back({std::vector<float>(799), 0, 49.9});
    segs.push_back({std::vector<float>(800), 100, 150});
    // Times become unsigned on dispatch, so a negative start and a NaN end must both come out as
    // 0.
    segs.push_back({std::vector<float>(800), -5.0, NAN});
    dispatch_vad_segments(ring, tx, std::move(segs));
    auto a = rx.try_recv();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->samples.size(), 800u);
    EXPECT_EQ(a->start_ms, 100u);
    EXPECT_EQ(a->end_ms, 150u);
    EXPECT_TRUE(a->remote);
    auto b = rx.try_recv();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->start_ms, 0u);
    EXPECT_EQ(b->end_ms, 0u);
    EXPECT_FALSE(rx.try_recv());

    // A gone receiver costs the segment, nothing else.
    rx.close();
    std::vector<VadSegment> more;
    more.push_back({std::vector<float>(800), 0, 50});
    dispatch_vad_segments(ring, tx, std::move(more));
}

struct PipelineRig {
    explicit PipelineRig(std::shared_ptr<Script> script)
        : live(std::make_shared<LiveWindow>(kLiveWindowMaxWindows, kLiveWindowMaxBytes)), lost(std::make_shared<LostAudio>()) {
        // The channel is made in the body because its two ends part ways: the rig keeps the
        // receiver and the pipeline owns the sender. That is why state is optional and filled
        // last.
        auto [tx, rx] = make_channel<SpeechWindow>();
        windows = std::move(rx);
        state.emplace(SpeechSegmenter(scripted_session(std::move(script))), live, std::move(tx), lost);
    }
    std::shared_ptr<LiveWindow> live;
    std::shared_ptr<LostAudio> lost;
    Receiver<SpeechWindow> windows;
    std::optional<CapturePipeline> state;

    std::vector<SpeechWindow> drain() {
        std::vector<SpeechWindow> out;
        while (auto w = windows.try_recv()) out.push_back(std::move(*w));
        return out;
    }
};

TEST(Pipeline, WindowFeedsTwentyChunksAndKeepsTheLiveWindow) {
    auto script = std::make_shared<Script>();
    PipelineRig rig(script);
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    // 28800 samples at 48 kHz become 9600 at 16 kHz, which is 20 frames of 480. The live window
    // keeps the 48 kHz mix.
    EXPECT_EQ(script->attempts, 20u);
    EXPECT_EQ(rig.state->segmenter.samples_fed, 9600u);
    std::lock_guard lk(rig.live->mutex);
    ASSERT_EQ(rig.live->record.windows.size(), 1u);
    EXPECT_EQ(rig.live->record.windows[0].samples.size(), 28800u);
    EXPECT_FALSE(rig.live->record.windows[0].remote);
}

TEST(Pipeline, SpeechBecomesSelfWindowsOnTheSampleClock) {
    // Speech frames 40..100 (1200..3000 ms), then silence.
    auto script = std::make_shared<Script>();
    script->set(40, 100, 0.9f).set(100, 400, 0.05f);
    PipelineRig rig(script);
    for (int i = 0; i < 8; ++i)  // 4.8 s of audio in 10 ms buffers' worth of chunks
        pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 1u);
    // Opening at 1200 ms less the 300 ms pad gives 900; silence from 3000 ms plus 400 gives 3400.
    // The 2500 ms between them hold 16 samples each.
    EXPECT_EQ(got[0].start_ms, 900u);
    EXPECT_EQ(got[0].end_ms, 3400u);
    EXPECT_EQ(got[0].samples.size(), 2500u * 16);
    EXPECT_FALSE(got[0].remote);
    EXPECT_TRUE(rig.lost->empty());
}

TEST(Pipeline, FlushPadsTheTailAndClosesOpenSpeech) {
    auto script = std::make_shared<Script>();
    script->set(10, 100, 0.9f);
    PipelineRig rig(script);
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    // Plants a leftover shorter than a frame. The mixer is already empty, so the flush has only
    // this tail to run.
    rig.state->vad_input.assign(100, 0.1f);
    const auto before = script->attempts;
    pipeline_flush(*rig.state);
    EXPECT_EQ(script->attempts, before + 1);  // 100 samples + 380 zeros: one frame
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start_ms, 0u);
    EXPECT_EQ(got[0].end_ms, 630u);  // 21 frames fed
}

TEST(Pipeline, FlushMixesTheLastPartialWindow) {
    // Speech runs into the last 200 ms captured before the input ends.
    auto script = std::make_shared<Script>();
    script->set(15, 100, 0.9f);
    PipelineRig rig(script);
    // One full window plus 200 ms that stay in the mixer until the flush pads them to a second
    // full window.
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800 + 9600, 0.1f), CaptureSource::SelfMic});
    EXPECT_EQ(rig.state->mixer.windows_mixed(), 1u);
    pipeline_flush(*rig.state);
    EXPECT_EQ(rig.state->mixer.windows_mixed(), 2u);
    EXPECT_EQ(rig.state->segmenter.samples_fed, 2u * 9600);
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 1u);
    // Frame 15 opens at 450 ms, so the start is 150. The announcement, nine frames later, falls in
    // frame 24, which runs only because of the flush.
    EXPECT_EQ(got[0].start_ms, 150u);
    EXPECT_EQ(got[0].end_ms, 1200u);  // past the 800 ms of real audio: the padding is kept whole
    std::lock_guard lk(rig.live->mutex);
    EXPECT_EQ(rig.live->record.windows.size(), 2u);
}

TEST(Pipeline, VadErrorLosesTheWindowsSegmentsAndRecordsThem) {
    // A speech ends inside the second window (frames 20..39); the model then
    // fails at frame 38, after the end was cut, losing that segment.
    auto script = std::make_shared<Script>();
    script->set(2, 20, 0.9f).set(20, 60, 0.05f);
    // The fourteenth silent frame is 33, so the segment is already cut when frame 35 fails in the
    // same window.
    script->fail_once = {35};
    PipelineRig rig(script);
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    EXPECT_TRUE(rig.drain().empty());
    const auto lost = rig.lost->snapshot();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].start_ms, 0u);
    EXPECT_EQ(lost[0].end_ms, 1000u);  // silent from 600 ms, plus the end pad
    // The rest of the window waits in the input and runs with the next one.
    EXPECT_EQ(rig.state->vad_input.size(), 9600u - 16 * 480);
    pipeline_accept_chunk(*rig.state, {std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    // 35 frames had succeeded. The failed one, the four waiting and the 20 new ones bring the
    // total to 60, so no audio is skipped.
    EXPECT_EQ(script->frames_run, 60u);
}

TEST(Pipeline, RunsUntilInputClosesThenClosesItsOutput) {
    auto script = std::make_shared<Script>();
    script->set(10, 60, 0.9f);
    PipelineRig rig(script);
    auto [tx, rx] = make_channel<SourceChunk>();
    // The receiver must move into the thread, since its owner decides when the channel ends. The
    // thread is declared after the rig, so it is joined before the rig is destroyed.
    std::jthread t([&, rx = std::move(rx)]() mutable { run_capture_pipeline(std::move(*rig.state), std::move(rx)); });
    for (int i = 0; i < 3; ++i) tx.send({std::vector<float>(28800, 0.1f), CaptureSource::SelfMic});
    // Closes the input, which is what lets the pipeline flush and return. Locals die in reverse
    // order, so the thread would be joined while the sender was still open if this were left to
    // the end of the scope.
    tx.reset();
    std::vector<SpeechWindow> got;
    // The bound only turns a hang into a failure: a closed channel answers at once.
    while (auto w = rig.windows.recv_for(std::chrono::seconds(120))) got.push_back(std::move(*w));
    EXPECT_TRUE(rig.windows.closed());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start_ms, 0u);
    EXPECT_EQ(got[0].end_ms, 1800u);  // open to the end, closed by the flush
}

}  // namespace
}  // namespace kesu
