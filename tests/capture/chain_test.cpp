/*
 * Feeds float buffers into a capture processor and reads what comes out of its channel, so
 * downmix, resampling and microphone conditioning are tested without a device. A buffer passes
 * through the chain inside process_capture_buffer, and the resulting chunks can be read as soon as
 * that call returns. Leftover samples and the limiter's delay live in the processor, which is why
 * each scenario builds its own rig.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numbers>

#include "capture/stream.h"

namespace kesu {
namespace {

struct ChainRig {
    ChainRig(std::uint32_t rate, std::uint16_t channels, CaptureSource source = CaptureSource::System) {
        // The receiver moves into the rig so that the channel stays open after the constructor;
        // the sender goes to the processor.
        auto [tx, rx] = make_channel<SourceChunk>();
        chunks = std::move(rx);
        processor = build_capture_processor(std::make_shared<std::atomic<bool>>(true),
                                            std::make_shared<std::atomic<bool>>(false), std::move(tx), rate,
                                            channels, source);
    }
    Receiver<SourceChunk> chunks;
    CaptureProcessor processor;

    // Empties the channel without waiting, so a second call returns only chunks sent since the
    // first.
    std::vector<SourceChunk> sent() {
        std::vector<SourceChunk> out;
        while (auto c = chunks.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

// The 16-bit and 8-bit types divide by their positive maximum, so the most negative value lands
// just below -1: -128 / 127 is -1.0078740. For 32 bits the maximum rounds to 2^31 as a float,
// which makes both ends exact.
TEST(CaptureData, SampleConversions) {
    EXPECT_FLOAT_EQ(samples_to_float(std::vector<std::int16_t>{-32768})[0], -1.0000305f);
    EXPECT_EQ(samples_to_float(std::vector<std::int16_t>{32767})[0], 1.0f);
    EXPECT_EQ(samples_to_float(std::vector<std::int8_t>{127})[0], 1.0f);
    EXPECT_FLOAT_EQ(samples_to_float(std::vector<std::int8_t>{-128})[0], -1.0078740f);
    EXPECT_EQ(samples_to_float(std::vector<std::int32_t>{INT32_MAX})[0], 1.0f);
    EXPECT_EQ(samples_to_float(std::vector<std::int32_t>{INT32_MIN})[0], -1.0f);
    EXPECT_EQ(samples_to_float(std::vector<std::int32_t>{1 << 30})[0], 0.5f);
}

TEST(Chain, DownmixUsesTheFirstTwoChannels) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> in;
        std::vector<float> out;
    };
    // The 9s fill channels that must be ignored; any of them leaking in would push the mean far
    // off. In the second case (0.2 + 0.4) / 2 gives 0.3 and (0.0 - 0.2) / 2 gives -0.1.
    const Case cases[] = {
        {2, {0.5f, 0.3f}, {0.4f}},
        {6, {0.2f, 0.4f, 9, 9, 9, 9, 0.0f, -0.2f, 9, 9, 9, 9}, {0.3f, -0.1f}},
        {2, {0.5f, 0.3f, 0.6f}, {0.4f, 0.3f}},  // short trailing frame: half its sample
        {1, {0.1f, 0.2f}, {0.1f, 0.2f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        ChainRig rig(48000, c.channels);  // System: no conditioning, chain output = downmix
        process_capture_buffer(rig.processor, c.in);
        auto sent = rig.sent();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].samples.size(), c.out.size());
        for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_FLOAT_EQ(sent[0].samples[i], c.out[i]);
        EXPECT_EQ(sent[0].source, CaptureSource::System);
    }
}

TEST(Chain, At48kNothingIsResampled) {
    ChainRig rig(48000, 1);
    EXPECT_FALSE(rig.processor.needs_resample);
    EXPECT_FALSE(rig.processor.resampling->resampler.has_value());
    process_capture_buffer(rig.processor, std::vector<float>(441, 0.1f));
    EXPECT_EQ(rig.sent()[0].samples.size(), 441u);
    EXPECT_TRUE(rig.processor.resampling->pending.empty());
}

TEST(Chain, At44100OnlyWholeChunksAreResampled) {
    ChainRig rig(44100, 1);
    ASSERT_TRUE(rig.processor.resampling->resampler.has_value());
    process_capture_buffer(rig.processor, std::vector<float>(441, 0.1f));
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(rig.processor.resampling->pending.size(), 441u);
    process_capture_buffer(rig.processor, std::vector<float>(441, 0.1f));
    // 441 + 441 = 882 samples waited, one chunk of 512 was taken, and 370 stay for the next call.
    EXPECT_EQ(rig.processor.resampling->pending.size(), 370u);
    auto sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent[0].samples.size(), 0u);
    EXPECT_LE(sent[0].samples.size(), 558u);  // 512 * 48000 / 44100, at most
}

TEST(Chain, MicrophoneIsHighPassedGainedAndLimited) {
    ChainRig rig(48000, 1, CaptureSource::SelfMic);
    ASSERT_TRUE(rig.processor.conditioning->conditioner.has_value());
    ASSERT_TRUE(rig.processor.conditioning->conditioner->normalizer.has_value());
    // A loud 1 kHz tone: the first 479 samples out are the limiter's delay,
    // and nothing exceeds the ceiling.
    std::vector<float> in(4800);
    // The 1.5 amplitude lies above the ceiling even after the high-pass, so the limiter has to
    // act. At 100 ms the tone is too short for a loudness reading to change the gain.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 1.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); i += 480) {
        process_capture_buffer(rig.processor, std::span<const float>(in).subspan(i, 480));
        for (auto& c : rig.sent()) {
            EXPECT_EQ(c.source, CaptureSource::SelfMic);
            out.insert(out.end(), c.samples.begin(), c.samples.end());
        }
    }
    // The delay does not lengthen the output: the zeros at the front replace the last 479 input
    // samples, which are still inside the limiter.
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    // Equality also proves that the tone reached the ceiling, which a mere upper bound would not.
    EXPECT_FLOAT_EQ(peak, kLimiterCeiling);
}

TEST(Chain, ClosedPipelineDropsChunksQuietly) {
    ChainRig rig(48000, 1, CaptureSource::SelfMic);
    // Closing the receiving end makes later sends fail, as happens when the pipeline ends before
    // the stream.
    rig.chunks.close();
    for (int i = 0; i < 3; ++i) process_capture_buffer(rig.processor, std::vector<float>(480, 0.1f));
    // The failed flag stands for a broken stream, so a receiver that has gone away must not raise
    // it, even after several buffers.
    EXPECT_FALSE(rig.processor.failed->load());
}

}  // namespace
}  // namespace kesu
