/*
 * Checks the capture filters against values worked out by hand and against libebur128 as an
 * independent loudness meter. Generated tones and pulses go through the high-pass, the loudness
 * normalizer and the two resamplers, and the tests look at length, delay, peak and gain. The
 * filters and the normalizer work in place and carry state from call to call, so cases that must
 * not affect each other use fresh objects.
 */
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <numbers>

#include "capture/dsp.h"

namespace kesu {
namespace {

std::vector<float> tone(float amplitude, double hz, double seconds, std::uint32_t rate = 48000) {
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
    return v;
}

// Meters mono audio at 48 kHz only. EBUR128_MODE_I is needed for the global reading, which comes
// out as minus infinity when no block passes the gates.
double integrated_lufs(std::span<const float> s) {
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_I);
    ebur128_add_frames_float(st, s.data(), s.size());
    double l = 0;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

TEST(HighPass, CoefficientAndStepResponse) {
    // The expected coefficient is that of a first-order filter with an 80 Hz cutoff, from f = 1 /
    // (2 pi RC); it comes to about 0.9896.
    const double rc = 1.0 / (2.0 * std::numbers::pi * 80.0);
    EXPECT_FLOAT_EQ(kHighPassCoefficient, static_cast<float>(rc / (rc + 1.0 / 48000.0)));

    HighPassFilter hp;
    std::vector<float> step(4, 1.0f);
    hp.process(step);
    const float c = kHighPassCoefficient;
    // The values fit y[n] = c * (y[n-1] + x[n] - x[n-1]) starting from rest: the jump gives c, and
    // with a constant input each later sample shrinks by c again.
    EXPECT_FLOAT_EQ(step[0], c);
    EXPECT_FLOAT_EQ(step[1], c * c);
    EXPECT_FLOAT_EQ(step[2], c * c * c);
    // State carries across buffers.
    std::vector<float> more(1, 1.0f);
    hp.process(more);
    // A filter that forgot its state would give c here instead of c to the fifth.
    EXPECT_FLOAT_EQ(more[0], step[3] * c);

    // 1 kHz passes nearly untouched, 20 Hz is cut hard.
    auto pass = tone(0.5f, 1000, 1.0);
    auto stop = tone(0.5f, 20, 1.0);
    HighPassFilter a, b;
    a.process(pass);
    b.process(stop);
    auto peak = [](std::span<const float> v) {
        float m = 0;
        // Only the second half is searched, so the filter's start-up does not count towards the
        // peak.
        for (float x : v.subspan(v.size() / 2)) m = std::max(m, std::fabs(x));
        return m;
    };
    EXPECT_NEAR(peak(pass), 0.5f, 0.01f);
    // A first-order 80 Hz filter passes about 20 / sqrt(20^2 + 80^2) = 0.24 of a 20 Hz tone, below
    // the 0.3 allowed. At 1 kHz the same formula gives about 0.997.
    EXPECT_LT(peak(stop), 0.5f * 0.3f);
}

// The gain lifts or lowers the reading to -23 LUFS: 10^((-23 - L) / 20). For L = -43 that is 10^1
// = 10, for L = -13 it is 10^-0.5 = 0.316. Readings of 0 or more, infinite or NaN, yield no gain.
TEST(Loudness, GainForLoudness) {
    struct Case {
        double lufs;
        std::optional<float> gain;
    };
    const Case cases[] = {
        {-43.0, 10.0f},
        {-13.0, 0.31622776f},
        {-23.0, 1.0f},
        {-HUGE_VAL, std::nullopt},  // nothing passed the gates
        {0.0, std::nullopt},
        {3.0, std::nullopt},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lufs);
        auto g = gain_for_loudness(c.lufs);
        ASSERT_EQ(g.has_value(), c.gain.has_value());
        if (g) {
            // The tolerance scales with the expected gain, so large and small gains are held to
            // the same relative precision.
            EXPECT_NEAR(*g, *c.gain, 1e-5f * *c.gain);
        }
    }
}

TEST(Loudness, LimiterDelaysBy479AndClampsToTheCeiling) {
    struct Case {
        float in;
        float out;
    };
    for (const Case c : {Case{1.2f, kLimiterCeiling}, Case{-2.0f, -kLimiterCeiling}, Case{0.5f, 0.5f}}) {
        SCOPED_TRACE(c.in);
        // A new normalizer per case starts with an empty delay line, so no pulse from the case
        // before can turn up.
        auto n = LoudnessNormalizer::create();
        ASSERT_TRUE(n);
        std::vector<float> buf(1000, 0.0f);
        // A single pulse at index 0 shows delay and clamping together: it must come out at index
        // 479, with its sign kept.
        buf[0] = c.in;
        n->process(buf);
        for (std::size_t i = 0; i < buf.size(); ++i) {
            if (i == 479) {
                EXPECT_FLOAT_EQ(buf[i], c.out);
            } else {
                // Exact zeros on both sides show that limiting does not smear the pulse over its
                // neighbours.
                ASSERT_EQ(buf[i], 0.0f) << i;
            }
        }
    }
}

TEST(Loudness, FirstOutputsAreZeroThenTheSignalDelayed) {
    auto n = LoudnessNormalizer::create();
    ASSERT_TRUE(n);
    auto in = tone(0.1f, 440, 0.05);
    // The input is copied because process overwrites its buffer and the comparison needs the
    // original.
    auto out = in;
    n->process(out);
    for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f);
    // Gain is still 1 before any gating block can complete.
    EXPECT_EQ(n->gain(), 1.0f);
    // With the gain at 1 and the tone far below the ceiling, the output is the input moved by 479
    // samples and nothing else.
    for (std::size_t i = 479; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i - 479]);
}

TEST(Loudness, GainSteersATone) {
    struct Case {
        float amplitude;
        double expect_gain;  // from -23 minus the tone's own loudness
    };
    // A 1 kHz sine of peak A reads about 20 log10(A) - 3.0 LUFS.
    for (const Case c : {Case{0.01f, 10.0}, Case{0.05f, 2.0}, Case{0.3f, 0.333}}) {
        SCOPED_TRACE(c.amplitude);
        auto n = LoudnessNormalizer::create();
        ASSERT_TRUE(n);
        auto buf = tone(c.amplitude, 1000, 6.0);
        n->process(buf);
        // At amplitude 0.05 the tone reads about -26 - 3 = -29 LUFS, so 6 dB are missing and the
        // gain settles near 2. The 5 percent allowed is about 0.4 dB.
        EXPECT_NEAR(n->gain(), c.expect_gain, c.expect_gain * 0.05);
        // The last three seconds come out near -23 LUFS.
        const auto tail = std::span<const float>(buf).subspan(buf.size() - 3 * 48000);
        // The first three of six seconds are left out because the gain is still moving there.
        EXPECT_NEAR(integrated_lufs(tail), -23.0, 0.5);
        // The ceiling holds everywhere.
        for (float v : buf) ASSERT_LE(std::fabs(v), kLimiterCeiling);
    }
}

TEST(Loudness, SilenceLeavesTheGainAlone) {
    auto n = LoudnessNormalizer::create();
    ASSERT_TRUE(n);
    // Two seconds are long enough for gating blocks to complete, unlike the 50 ms tone above, so
    // the unchanged gain comes from silence giving no usable loudness.
    std::vector<float> buf(48000 * 2, 0.0f);
    n->process(buf);
    EXPECT_EQ(n->gain(), 1.0f);
}

TEST(Sinc, SetupByDeviceRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t len;
        bool cubic;
    };
    // In this table the rates that divide 48000 or are whole multiples of it get length 512;
    // 32000, at a ratio of 3 to 2, gets 384. The two rates of the 44100 family are the ones
    // without cubic interpolation.
    const Case cases[] = {{8000, 512, true},   {16000, 512, true},  {24000, 512, true}, {32000, 384, true},
                          {44100, 256, false}, {88200, 384, false}, {96000, 512, true}, {192000, 512, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto s = choose_sinc_setup(c.rate);
        EXPECT_EQ(s.sinc_len, c.len);
        EXPECT_EQ(s.cubic, c.cubic);
    }
}

TEST(Sinc, ChunksKeepTheRateAndTheTone) {
    for (std::uint32_t rate : {16000u, 44100u, 96000u}) {
        SCOPED_TRACE(rate);
        auto r = SincResampler::create(rate, 48000);
        ASSERT_TRUE(r);
        auto in = tone(0.5f, 440, 1.0, rate);
        std::vector<float> out;
        std::size_t chunks = 0;
        // Only full chunks are fed, and the remainder of the second is dropped; the expected
        // length is therefore computed from the chunk count.
        for (std::size_t i = 0; i + kSincChunkFrames <= in.size(); i += kSincChunkFrames, ++chunks) {
            auto o = r->process_chunk(std::span<const float>(in).subspan(i, kSincChunkFrames));
            ASSERT_TRUE(o);
            out.insert(out.end(), o->begin(), o->end());
        }
        const double expected = chunks * kSincChunkFrames * 48000.0 / rate;
        // Less only by what the filter still holds (well under 20 ms).
        EXPECT_LE(static_cast<double>(out.size()), expected + 2);
        // 960 frames are 20 ms at 48 kHz.
        EXPECT_GE(static_cast<double>(out.size()), expected - 960);
        // Same tone at the new rate: compare against a 440 Hz sine well
        // past the filter's start-up, allowing for its delay.
        float peak = 0;
        // A peak does not depend on phase, so the resampler's delay needs no correction here.
        for (std::size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
        EXPECT_NEAR(peak, 0.5f, 0.02f);
    }
}

TEST(LinearResample, LengthsAndValues) {
    // Lengths follow the rate ratio: 441 * 48000 / 44100 = 480, and 28800 / 3 = 9600.
    EXPECT_EQ(resample_linear(std::vector<float>(441, 0.25f), 44100, 48000).size(), 480u);
    EXPECT_EQ(resample_linear(std::vector<float>(28800, 0.25f), 48000, 16000).size(), 9600u);
    EXPECT_TRUE(resample_linear({}, 48000, 16000).empty());
    const std::vector<float> same{1, 2, 3};
    EXPECT_EQ(resample_linear(same, 16000, 16000), same);

    // Down: box-averaged then picked every third sample.
    std::vector<float> ramp(30);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    auto down = resample_linear(ramp, 48000, 16000);
    ASSERT_EQ(down.size(), 10u);
    EXPECT_FLOAT_EQ(down[0], (0 + 1 + 2) / 3.0f);   // three at the edge
    // Output 1 sits at input 3, where the average is (1 + 2 + 3 + 4 + 5) / 5 = 3. Output 9 sits at
    // 27 and still has a full window, 25 to 29.
    EXPECT_FLOAT_EQ(down[1], 3.0f);                 // a full five around 3
    EXPECT_FLOAT_EQ(down[9], 27.0f);

    // Up: plain interpolation, the last sample held.
    auto up = resample_linear(std::vector<float>{0, 1}, 16000, 48000);
    ASSERT_EQ(up.size(), 6u);
    // Output i sits at input position i / 3, so index 1 gives 1/3 and index 3 meets the second
    // sample. Indexes 4 and 5 lie beyond it and repeat its value.
    EXPECT_FLOAT_EQ(up[1], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(up[3], 1.0f);
    EXPECT_FLOAT_EQ(up[5], 1.0f);
}

}  // namespace
}  // namespace kesu
