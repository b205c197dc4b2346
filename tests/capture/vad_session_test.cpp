/*
 * Checks how a voice session turns 16 kHz audio into SpeechBegan and SpeechEnded transitions,
 * first with scripted probabilities and then with the embedded model. A frame is 480 samples, or
 * 30 ms. A frame above 0.5 opens a candidate, which is announced nine frames later unless a frame
 * below 0.35 comes first; 14 silent frames in a row then end the speech. Scripted tests feed
 * samples whose values are their absolute positions, so a returned slice proves where it was cut.
 * Frames must therefore be fed in order, each call continuing where the last one stopped.
 */
#include <gtest/gtest.h>

#include <random>

#include "scripted_model.h"
#include "support/alsa_fixture.h"
#include "vad/vad_session.h"

namespace kesu {
namespace {

using test::kFrame;
using test::positions;
using test::Script;
using test::scripted_session;

// Feeds whole frames one call at a time (as the segmenter does) and returns
// every transition with the index of the frame that produced it.
struct Fed {
    // The frame index tells when a transition was reported, which is later than the start or end
    // time it carries.
    std::vector<std::pair<std::size_t, VadTransition>> transitions;
};

// first_frame must equal the number of frames already fed to this session; otherwise the sample
// values no longer match the session's own positions.
Fed feed_frames(VadSession& s, std::size_t first_frame, std::size_t count) {
    Fed out;
    for (std::size_t f = first_frame; f < first_frame + count; ++f) {
        auto r = run_vad_session(s, positions(f * kFrame, kFrame));
        EXPECT_TRUE(r.has_value());
        // EXPECT does not stop the test, so the loop leaves before the missing value would be
        // read.
        if (!r) break;
        for (auto& t : *r) out.transitions.emplace_back(f, std::move(t));
    }
    return out;
}

TEST(VadSession, PartialFrameWaitsForItsLastSample) {
    auto script = std::make_shared<Script>();
    auto s = scripted_session(script);
    // Samples left over from one call are kept, and the model runs only once a frame is whole.
    auto r = run_vad_session(s, positions(0, 479));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(script->attempts, 0u);
    r = run_vad_session(s, positions(479, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(script->attempts, 1u);
    EXPECT_EQ(s.processed_samples(), 480u);
}

TEST(VadSession, ThresholdsAreStrict) {
    // 0.5 does not open a candidate.
    {
        auto script = std::make_shared<Script>();
        // A frame has to be above 0.5 to open; exactly 0.5 for 20 frames leaves the session idle.
        script->set(0, 20, 0.5f);
        auto s = scripted_session(script);
        auto fed = feed_frames(s, 0, 20);
        EXPECT_TRUE(fed.transitions.empty());
        EXPECT_FALSE(s.in_speech());
    }
    // 0.35 is not silent: it resets the silent run, so an end needs 14 fresh
    // silent frames after it.
    {
        auto script = std::make_shared<Script>();
        // Frames 20 to 32 are 13 silent ones, one short of an end. Frame 33 breaks the run, so
        // counting restarts at 34 and the end comes on frame 47.
        script->set(0, 20, 0.9f).set(20, 33, 0.1f).set(33, 34, 0.35f).set(34, 60, 0.1f);
        auto s = scripted_session(script);
        auto fed = feed_frames(s, 0, 60);
        ASSERT_EQ(fed.transitions.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<SpeechBegan>(fed.transitions[0].second));
        EXPECT_EQ(fed.transitions[1].first, 34u + 13u);  // 14th silent frame after the reset
        EXPECT_TRUE(std::holds_alternative<SpeechEnded>(fed.transitions[1].second));
    }
}

TEST(VadSession, AnnouncementFollowsTheStartPad) {
    struct Case {
        std::size_t open_frame;
        std::uint64_t start_ms;
    };
    // The start lies 300 ms before the opening frame and is unsigned, so it must be clamped: frame
    // 5 opens at 150 ms and gives 0, frame 10 gives exactly 0, and frame 40 gives 1200 - 300 =
    // 900.
    for (const Case c : {Case{0, 0}, Case{5, 0}, Case{10, 0}, Case{40, 900}}) {
        SCOPED_TRACE(c.open_frame);
        auto script = std::make_shared<Script>();
        // The frames at 0.4 lie between the two thresholds: too low to open a candidate, yet not
        // silent.
        script->set(c.open_frame, c.open_frame + 10, 0.9f).set(c.open_frame + 10, c.open_frame + 12, 0.4f);
        auto s = scripted_session(script);
        auto fed = feed_frames(s, 0, c.open_frame + 12);
        ASSERT_EQ(fed.transitions.size(), 1u);
        // Announced on the ninth frame after the opening one (270 ms > 250 ms).
        EXPECT_EQ(fed.transitions[0].first, c.open_frame + 9);
        EXPECT_EQ(std::get<SpeechBegan>(fed.transitions[0].second).start_ms, c.start_ms);
    }
}

TEST(VadSession, OpeningAt1200MsAnnouncesAt1470Ms) {
    auto script = std::make_shared<Script>();
    // A single frame above 0.5 is enough. The rest only have to avoid being silent for the
    // candidate to last until frame 49.
    script->set(40, 41, 0.9f).set(41, 50, 0.35f);  // at or above 0.35 is not silent
    auto s = scripted_session(script);
    auto fed = feed_frames(s, 0, 50);
    ASSERT_EQ(fed.transitions.size(), 1u);
    EXPECT_EQ(fed.transitions[0].first * 30, 1470u);
    EXPECT_EQ(std::get<SpeechBegan>(fed.transitions[0].second).start_ms, 900u);
}

TEST(VadSession, SilentFrameBeforeAnnouncementDropsTheCandidate) {
    // Frames 1 to 8 are the whole stretch between opening on frame 0 and the announcement on frame
    // 9.
    for (std::size_t silent_at = 1; silent_at <= 8; ++silent_at) {
        SCOPED_TRACE(silent_at);
        auto script = std::make_shared<Script>();
        // The 0.45 set below matters most when frame 1 is silent: at 0.9, frame 2 would open a new
        // candidate and announce it on frame 11, still within the 12 frames fed.
        script->set(0, 12, 0.9f).set(silent_at, silent_at + 1, 0.1f);
        // After the drop, frames stay below the opening threshold.
        script->set(silent_at + 1, 12, 0.45f);
        auto s = scripted_session(script);
        auto fed = feed_frames(s, 0, 12);
        EXPECT_TRUE(fed.transitions.empty());
        EXPECT_FALSE(s.in_speech());
    }
    // A silent ninth frame is announced first and does not drop it.
    auto script = std::make_shared<Script>();
    // On frame 9 both rules apply at once. The announcement wins, and the silent frame then counts
    // only towards the end of the speech.
    script->set(0, 9, 0.9f).set(9, 10, 0.1f);
    auto s = scripted_session(script);
    auto fed = feed_frames(s, 0, 10);
    ASSERT_EQ(fed.transitions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SpeechBegan>(fed.transitions[0].second));
    EXPECT_TRUE(s.in_speech());
}

TEST(VadSession, SpeechEndsOnTheFourteenthSilentFrameWithItsSamples) {
    // Opens at 1200 ms (frame 40), silent from 3000 ms (frame 100).
    auto script = std::make_shared<Script>();
    script->set(40, 100, 0.9f).set(100, 130, 0.1f);
    auto s = scripted_session(script);
    auto fed = feed_frames(s, 0, 130);
    ASSERT_EQ(fed.transitions.size(), 2u);
    // Frames 100 to 113 are the 14 silent ones, so the end is reported at 3390 ms.
    EXPECT_EQ(fed.transitions[1].first * 30, 3390u);
    const auto& ended = std::get<SpeechEnded>(fed.transitions[1].second);
    EXPECT_EQ(ended.start_ms, 900u);
    // The end is the start of the silence plus 400 ms, not the time of the report. By then 114
    // frames, or 3420 ms, are in, so the padded audio is already there.
    EXPECT_EQ(ended.end_ms, 3400u);
    ASSERT_EQ(ended.samples.size(), 40000u);
    EXPECT_EQ(ended.samples.front(), 900.0f * 16);
    // The end is exclusive: the last sample is number 54399, one before 3400 ms.
    EXPECT_EQ(ended.samples.back(), 3400.0f * 16 - 1);
    // Trimmed through the first sample of the silence, not beyond.
    EXPECT_EQ(s.trimmed_samples(), 48001u);
    EXPECT_FALSE(s.in_speech());

    // 13 silent frames are not enough.
    auto short_script = std::make_shared<Script>();
    // The loud frame 113 arrives where the fourteenth silent one would have been, so the speech
    // stays open and only its beginning is reported.
    short_script->set(40, 100, 0.9f).set(100, 113, 0.1f).set(113, 120, 0.9f);
    auto s2 = scripted_session(short_script);
    auto fed2 = feed_frames(s2, 0, 120);
    EXPECT_EQ(fed2.transitions.size(), 1u);
    EXPECT_TRUE(s2.in_speech());
}

TEST(VadSession, SecondSpeechStartPadLiesInRetainedAudio) {
    // First speech silent from frame 100; ends on frame 113. The next speech
    // opens on the very next frame, its start pad reaching back 300 ms.
    auto script = std::make_shared<Script>();
    script->set(40, 100, 0.9f).set(100, 114, 0.1f).set(114, 140, 0.9f).set(140, 160, 0.1f);
    auto s = scripted_session(script);
    auto fed = feed_frames(s, 0, 160);
    ASSERT_EQ(fed.transitions.size(), 4u);
    const auto& second = std::get<SpeechEnded>(fed.transitions[3].second);
    // The second start is 3120 ms, before the first segment's end at 3400 ms, so the two overlap
    // by 280 ms. Trimming up to the end of the first segment would have removed audio that this
    // one needs.
    EXPECT_EQ(second.start_ms, 114u * 30 - 300);
    EXPECT_EQ(second.samples.front(), static_cast<float>(second.start_ms * 16));
    EXPECT_EQ(second.samples.size(), (second.end_ms - second.start_ms) * 16);
}

TEST(VadSession, CurrentSpeechSamplesOnlyWhileAnnounced) {
    auto script = std::make_shared<Script>();
    script->set(40, 80, 0.9f);
    auto s = scripted_session(script);
    // Five frames into the candidate, four short of the announcement. Its audio is held back
    // because the candidate can still be dropped.
    feed_frames(s, 0, 45);  // candidate, not yet announced
    EXPECT_TRUE(current_speech_samples(s).empty());
    feed_frames(s, 45, 15);  // announced at frame 49
    auto open = current_speech_samples(s);
    ASSERT_FALSE(open.empty());
    EXPECT_EQ(open.front(), 900.0f * 16);
    // The open audio runs from the padded start to the newest sample: 28800 fed less 14400 before
    // the start.
    EXPECT_EQ(open.size(), 60 * kFrame - 900 * 16);
}

TEST(VadSession, LongSilenceKeepsOnlyTheStartPad) {
    auto script = std::make_shared<Script>();
    const std::size_t open = 2000;  // one minute of silence first
    script->set(open, open + 30, 0.9f).set(open + 30, open + 50, 0.1f);
    auto s = scripted_session(script);
    std::size_t peak = 0;
    // Fed frame by frame rather than through feed_frames, so that the peak of the retained audio
    // can be read after each call.
    for (std::size_t f = 0; f < open; ++f) {
        ASSERT_TRUE(run_vad_session(s, positions(f * kFrame, kFrame)));
        peak = std::max(peak, s.retained_samples());
    }
    // The start pad, a second of slack and a frame: not a minute of audio.
    EXPECT_LE(peak, 300u * 16 + 16000 + kFrame);
    auto fed = feed_frames(s, open, 50);
    ASSERT_EQ(fed.transitions.size(), 2u);
    const auto& ended = std::get<SpeechEnded>(fed.transitions[1].second);
    // Trimming must not move the clock: the start is still counted from the first sample ever fed,
    // here 59700 ms.
    EXPECT_EQ(ended.start_ms, open * 30 - 300);
    EXPECT_EQ(ended.samples.front(), static_cast<float>(ended.start_ms * 16));
}

TEST(VadSession, FailedFrameRunsAgainOnTheNextCall) {
    auto script = std::make_shared<Script>();
    script->set(0, 20, 0.9f);
    script->fail_once = {9};  // the frame that would announce
    auto s = scripted_session(script);
    // Ten frames in one call, of which the last fails. The nine before it stay processed and are
    // not run again.
    auto r = run_vad_session(s, positions(0, 10 * kFrame));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "scripted failure");
    EXPECT_EQ(s.processed_samples(), 9 * kFrame);
    // An empty input is enough for the retry, since the session still holds the failed frame. The
    // announcement is delayed, not lost.
    r = run_vad_session(s, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(std::get<SpeechBegan>((*r)[0]).start_ms, 0u);
}

// ---- the embedded model -------------------------------------------------------

struct Detection {
    std::vector<SpeechBegan> began;
    std::vector<SpeechEnded> ended;
};

// Uses EXPECT and early returns because the ASSERT macros work only in functions returning void.
// On failure the caller gets what was found so far.
Detection detect(const std::vector<float>& audio) {
    auto s = create_vad_session(VadConfig{});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    Detection d;
    if (!s) return d;
    // A tail shorter than a frame is not fed. Nothing closes open speech here either, so the audio
    // needs enough silence at its end for SpeechEnded to appear.
    for (std::size_t i = 0; i + kFrame <= audio.size(); i += kFrame) {
        auto r = run_vad_session(*s, std::span(audio).subspan(i, kFrame));
        EXPECT_TRUE(r.has_value());
        if (!r) break;
        for (auto& t : *r) {
            if (auto* b = std::get_if<SpeechBegan>(&t)) d.began.push_back(*b);
            // Moved rather than copied because the transition carries the samples of the whole
            // speech.
            if (auto* e = std::get_if<SpeechEnded>(&t)) d.ended.push_back(std::move(*e));
        }
    }
    return d;
}

TEST(VadEmbeddedModel, DetectsSpokenSpeech) {
    auto speech = test::to_float(test::speak("The quarterly report is due on Friday afternoon.", 16000));
    ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
    std::vector<float> audio(16000, 0.0f);  // 1 s lead-in
    audio.insert(audio.end(), speech.begin(), speech.end());
    // Two seconds of silence leave ample room for the 14 silent frames, or 420 ms, that an end
    // takes.
    audio.resize(audio.size() + 2 * 16000, 0.0f);

    // Where the voice really is, from the signal itself.
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (std::fabs(audio[i]) > 0.02f) {
            // Zero doubles as "not found yet". That works because the lead-in is silent, so a real
            // onset is never at index 0.
            if (!first) first = i;
            last = i;
        }
    }
    const auto d = detect(audio);
    ASSERT_FALSE(d.began.empty());
    ASSERT_FALSE(d.ended.empty());
    const double onset_ms = first / 16.0;
    const double offset_ms = last / 16.0;
    // The expected values are the measured onset and offset moved by the pads. The tolerances
    // allow for quiet sounds below 0.02 and for the model's own delay. The first start and the
    // last end are compared because a pause may split the sentence.
    EXPECT_NEAR(static_cast<double>(d.began.front().start_ms), onset_ms - 300, 250);
    EXPECT_NEAR(static_cast<double>(d.ended.back().end_ms), offset_ms + 400, 450);
    // Times and samples must agree at 16 samples per millisecond, whatever the model decided.
    for (const auto& e : d.ended) EXPECT_EQ(e.samples.size(), (e.end_ms - e.start_ms) * 16);
}

TEST(VadEmbeddedModel, OtherInputRatesAreConvertedTo16k) {
    auto speech = test::to_float(test::speak("Thank you all for joining today.", 48000));
    ASSERT_GT(speech.size(), 48000u);
    std::vector<float> audio(48000, 0.0f);
    audio.insert(audio.end(), speech.begin(), speech.end());
    audio.resize(audio.size() + 2 * 48000, 0.0f);
    VadConfig c;
    c.sample_rate = 48000;
    auto s = create_vad_session(c);
    ASSERT_TRUE(s) << s.error().message;
    std::vector<SpeechEnded> ended;
    // 1440 samples at 48 kHz last 30 ms, the same as one 480-sample frame after conversion.
    for (std::size_t i = 0; i + 1440 <= audio.size(); i += 1440) {
        auto r = run_vad_session(*s, std::span(audio).subspan(i, 1440));
        ASSERT_TRUE(r);
        for (auto& t : *r)
            if (auto* e = std::get_if<SpeechEnded>(&t)) ended.push_back(std::move(*e));
    }
    ASSERT_FALSE(ended.empty());
    // Frames run at 16 kHz: one per 1440 input samples, give or take the
    // converter's latency.
    EXPECT_NEAR(static_cast<double>(s->processed_samples()), audio.size() / 3.0, 960.0);
    // Times refer to real time, not input samples: the one second lead-in less the 300 ms pad
    // gives about 700 ms.
    EXPECT_NEAR(static_cast<double>(ended.front().start_ms), 1000.0 - 300.0, 300.0);
}

TEST(VadEmbeddedModel, IgnoresSilenceAndWhiteNoise) {
    std::vector<float> silence(10 * 16000, 0.0f);
    auto d = detect(silence);
    EXPECT_TRUE(d.began.empty());

    // A fixed seed keeps the noise the same from run to run. detect makes a new session, so
    // nothing carries over from the silence.
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> noise(10 * 16000);
    for (auto& v : noise) v = n(rng);
    d = detect(noise);
    EXPECT_TRUE(d.began.empty());
}

}  // namespace
}  // namespace kesu
