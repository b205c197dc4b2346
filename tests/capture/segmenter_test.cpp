#include <gtest/gtest.h>

#include "capture/segmenter.h"
#include "scripted_model.h"

namespace kesu {
namespace {

using test::kFrame;
using test::positions;
using test::Script;
using test::scripted_session;

// Feeds frames [from, to) one 480-sample call each, collecting the ready
// segments after every call.
std::vector<VadSegment> feed(SpeechSegmenter& seg, std::size_t from, std::size_t to) {
    std::vector<VadSegment> out;
    for (std::size_t f = from; f < to; ++f) {
        auto r = segment_speech(seg, positions(f * kFrame, kFrame));
        EXPECT_TRUE(r.has_value());
        for (auto& s : take_ready_segments(seg)) out.push_back(std::move(s));
    }
    return out;
}

void expect_span(const VadSegment& s, double start, double end) {
    EXPECT_EQ(s.start_ms, start);
    EXPECT_EQ(s.end_ms, end);
    ASSERT_EQ(s.samples.size(), static_cast<std::size_t>((end - start) * 16));
    // Sample values are absolute positions: the segment holds exactly its span.
    EXPECT_EQ(s.samples.front(), static_cast<float>(start * 16));
    EXPECT_EQ(s.samples.back(), static_cast<float>(end * 16 - 1));
}

TEST(SpeechSegmenter, LongSpeechIsCutEverySevenSecondsThenEnds) {
    // Opens at 1200 ms (start 900), silent from 10020 ms: ends at 10420 ms.
    auto script = std::make_shared<Script>();
    script->set(40, 334, 0.9f).set(334, 360, 0.1f);
    SpeechSegmenter seg(scripted_session(script));

    // The cap cuts on the call after which 7920 ms have been fed.
    auto before = feed(seg, 0, 263);
    EXPECT_TRUE(before.empty());
    auto cut = feed(seg, 263, 264);
    ASSERT_EQ(cut.size(), 1u);
    expect_span(cut[0], 900, 7900);
    EXPECT_EQ(cut[0].samples.size(), 112000u);
    EXPECT_EQ(seg.last_cut_ms, 7900u);

    auto rest = feed(seg, 264, 360);
    ASSERT_EQ(rest.size(), 1u);
    expect_span(rest[0], 7900, 10420);
    EXPECT_FALSE(seg.speech_open);
}

TEST(SpeechSegmenter, OpenSpeechIsCutRepeatedlyAndAdjoins) {
    auto script = std::make_shared<Script>();
    script->set(10, 600, 0.9f);  // starts at 0 ms, never ends
    SpeechSegmenter seg(scripted_session(script));
    auto segs = feed(seg, 0, 480);  // 14400 ms
    ASSERT_EQ(segs.size(), 2u);
    expect_span(segs[0], 0, 7000);
    expect_span(segs[1], 7000, 14000);
}

TEST(SpeechSegmenter, FinishClosesAnnouncedSpeechOnly) {
    // Announced speech from 990 ms, input ends at 5010 ms.
    {
        auto script = std::make_shared<Script>();
        script->set(43, 400, 0.9f);
        SpeechSegmenter seg(scripted_session(script));
        EXPECT_TRUE(feed(seg, 0, 167).empty());
        finish_open_speech(seg);
        auto segs = take_ready_segments(seg);
        ASSERT_EQ(segs.size(), 1u);
        expect_span(segs[0], 990, 5010);
        EXPECT_FALSE(seg.speech_open);
        finish_open_speech(seg);  // a second finish finds nothing open
        EXPECT_TRUE(take_ready_segments(seg).empty());
    }
    // A candidate that was never announced yields nothing.
    {
        auto script = std::make_shared<Script>();
        script->set(100, 400, 0.9f);
        SpeechSegmenter seg(scripted_session(script));
        feed(seg, 0, 105);
        finish_open_speech(seg);
        EXPECT_TRUE(take_ready_segments(seg).empty());
    }
}

TEST(SpeechSegmenter, EndRightAfterTheCapKeepsOnlyTheRemainder) {
    // Speech starting at 0, cut at 7000; it then ends with an end of 7000
    // ms at the latest (silent from 6600: end = 6600 + 400).
    auto script = std::make_shared<Script>();
    script->set(10, 220, 0.9f).set(220, 260, 0.1f);
    SpeechSegmenter seg(scripted_session(script));
    auto segs = feed(seg, 0, 260);
    // The cap would need 7000 ms fed with the speech still open; it ended
    // before that, so one whole segment.
    ASSERT_EQ(segs.size(), 1u);
    expect_span(segs[0], 0, 7000);

    // Now one that is cut at 7000 and whose end lands before the cut.
    auto script2 = std::make_shared<Script>();
    script2->set(10, 233, 0.9f).set(233, 260, 0.1f);  // silent from 6990: end 7390
    SpeechSegmenter seg2(scripted_session(script2));
    auto segs2 = feed(seg2, 0, 260);
    ASSERT_EQ(segs2.size(), 2u);
    expect_span(segs2[0], 0, 7000);
    expect_span(segs2[1], 7000, 7390);

    auto got = cut_open_speech(seg2, 7390, {});
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(seg2.last_cut_ms, 7390u);
}

TEST(SpeechSegmenter, CutShortensToTheAudioThereIs) {
    auto script = std::make_shared<Script>();
    SpeechSegmenter seg(scripted_session(script));
    seg.speech_open = true;
    seg.speech_anchor_ms = 1000;
    seg.last_cut_ms = 1000;
    auto open = positions(1000 * 16, 16 * 500);  // only 500 ms of audio
    auto s = cut_open_speech(seg, 8000, open);
    ASSERT_TRUE(s);
    expect_span(*s, 1000, 1500);
    EXPECT_EQ(seg.last_cut_ms, 1500u);
    // Shortened to a point not past the last cut: nothing.
    EXPECT_FALSE(cut_open_speech(seg, 9000, open).has_value());
}

TEST(SpeechSegmenter, FailedCallChangesNothing) {
    auto script = std::make_shared<Script>();
    script->set(10, 100, 0.9f);
    script->fail_once = {20};
    SpeechSegmenter seg(scripted_session(script));
    feed(seg, 0, 20);
    const auto fed = seg.samples_fed;
    const auto anchor = seg.speech_anchor_ms;
    auto r = segment_speech(seg, positions(20 * kFrame, kFrame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "VAD processing failed: scripted failure");
    EXPECT_EQ(seg.samples_fed, fed);
    EXPECT_EQ(seg.speech_anchor_ms, anchor);
    // The frame runs again with the next call.
    ASSERT_TRUE(segment_speech(seg, positions(21 * kFrame, kFrame)));
    EXPECT_EQ(script->frames_run, 22u);
}

}  // namespace
}  // namespace kesu
