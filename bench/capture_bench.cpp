// Cost of the capture path per second of audio, and the latency from the end
// of a speech to its window through a real-time file-backed microphone.
//
//   bench_capture_bench --benchmark_counters_tabular=true
//
// "core_share" is CPU seconds spent per second of audio: 0.01 means 1 % of
// one core. The latency benchmark reports milliseconds per run.
// BM_VadFramePaced feeds frames at a microphone's pace (one 30 ms frame every
// 30 ms) and counts all the process's CPU time, so what the runtime's threads
// burn between frames shows too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <time.h>

#include "capture/pipeline.h"
#include "capture/capture_session.h"
#include "capture/stream.h"
#include "support/alsa_fixture.h"
#include "vad/vad_session.h"
#include "stats.h"

namespace {

using namespace kesu;
using namespace std::chrono_literals;

std::vector<float> speech_like(std::uint32_t rate, double seconds) {
    static const auto speech = test::to_float(test::speak("This is a benchmark of the capture chain.", rate));
    std::vector<float> out(static_cast<std::size_t>(rate * seconds));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = (speech.empty() ? 0.1f * std::sin(2 * std::numbers::pi * 220 * i / rate) : speech[i % speech.size()]) +
                 noise(rng);
    return out;
}

// One second of microphone audio in 10 ms buffers through the whole chain.
void BM_ConditioningChain(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    auto mono = speech_like(rate, 1.0);
    std::vector<float> interleaved;
    for (float v : mono)
        for (int c = 0; c < channels; ++c) interleaved.push_back(v);
    auto [tx, rx] = make_channel<SourceChunk>();
    auto p = build_capture_processor(std::make_shared<std::atomic<bool>>(true),
                                     std::make_shared<std::atomic<bool>>(false), tx, rate, channels,
                                     CaptureSource::SelfMic);
    const std::size_t buf = rate / 100 * channels;
    for (auto _ : state) {
        for (std::size_t i = 0; i + buf <= interleaved.size(); i += buf)
            process_capture_buffer(p, std::span<const float>(interleaved).subspan(i, buf));
        while (rx.try_recv()) {
        }
    }
    // Audio seconds per CPU second, inverted: CPU seconds per audio second.
    state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConditioningChain)->Args({48000, 1})->Args({48000, 2})->Args({44100, 2})->Args({16000, 1})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// One 30 ms frame of the embedded model (4 intra-op threads). core_share
// scales it to the 33.3 frames of one second of audio.
void BM_VadFrame(benchmark::State& state) {
    auto model = create_embedded_vad_model(16000);
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    auto audio = speech_like(16000, 3.0);
    std::size_t off = 0;
    for (auto _ : state) {
        auto p = (*model)->probability(std::span<const float>(audio).subspan(off, 480));
        benchmark::DoNotOptimize(p);
        off = (off + 480) % (audio.size() - 480);
    }
    state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()) / (1000.0 / 30.0),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VadFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_VadFramePaced(benchmark::State& state) {
    auto model = create_embedded_vad_model(16000);
    if (!model) {
        state.SkipWithError(model.error().message.c_str());
        return;
    }
    auto audio = speech_like(16000, 3.0);
    std::size_t off = 0, frames = 0;
    constexpr auto kFrame = 30ms;
    auto next = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        auto p = (*model)->probability(std::span<const float>(audio).subspan(off, 480));
        benchmark::DoNotOptimize(p);
        off = (off + 480) % (audio.size() - 480);
        ++frames;
        next += kFrame;
        std::this_thread::sleep_until(next);
    }
    const double cpu = process_cpu_seconds() - cpu_start;
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / static_cast<double>(frames);
    state.counters["core_share"] =
        cpu / (static_cast<double>(frames) * std::chrono::duration<double>(kFrame).count());
}
BENCHMARK(BM_VadFramePaced)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pipeline's own work per second of audio: mixing, 48 -> 16 kHz, the
// segmenter on the real model, dispatch.
void BM_PipelineSecond(benchmark::State& state) {
    auto vad = create_vad_session(VadConfig{});
    if (!vad) {
        state.SkipWithError(vad.error().message.c_str());
        return;
    }
    auto [tx, rx] = make_channel<SpeechWindow>();
    CapturePipeline p(SpeechSegmenter(std::move(*vad)), std::make_shared<LiveWindow>(kLiveWindowMaxWindows, kLiveWindowMaxBytes), tx,
                      std::make_shared<LostAudio>());
    auto audio = speech_like(48000, 6.0);
    std::size_t off = 0;
    for (auto _ : state) {
        // 48000 samples in 10 ms chunks: 1 s of audio.
        for (int i = 0; i < 100; ++i) {
            pipeline_accept_chunk(p, {std::vector<float>(audio.begin() + off, audio.begin() + off + 480),
                                      CaptureSource::SelfMic});
            off = (off + 480) % (audio.size() - 480);
        }
        while (rx.try_recv()) {
        }
    }
    // Audio seconds per CPU second, inverted: CPU seconds per audio second.
    state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PipelineSecond)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Wall time from the last sample of a spoken sentence entering a real-time
// microphone to its speech window leaving the pipeline.
void BM_SpeechEndToWindowLatency(benchmark::State& state) {
    auto speech = test::speak("The budget review starts at ten.", 48000);
    if (speech.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    // Cut espeak's trailing silence so the sentence really ends where the data ends.
    while (!speech.empty() && std::abs(speech.back()) < 300) speech.pop_back();
    test::TempDir dir;
    test::FifoMicrophone fifo(dir.path() / "mic.fifo");
    test::AlsaTestConfig cfg(dir.path(), {{"bench_mic", fifo.path()}});
    auto session = start_capture_session(std::string("bench_mic"), false, kLiveWindowMaxWindows, kLiveWindowMaxBytes);
    if (!session) {
        state.SkipWithError(session.error().display().c_str());
        return;
    }
    auto rx = std::move(*session->take_speech_windows());
    std::vector<double> ms;
    for (auto _ : state) {
        fifo.play(speech);
        while (!fifo.drained()) std::this_thread::sleep_for(100us);
        const auto t_end = std::chrono::steady_clock::now();
        auto w = rx.recv_for(10s);
        const auto t_window = std::chrono::steady_clock::now();
        if (!w) {
            state.SkipWithError("no speech window");
            break;
        }
        // Skip any further piece of the same speech.
        while (rx.recv_for(300ms)) {
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t_window - t_end).count());
        state.SetIterationTime(ms.back() / 1000.0);
    }
    (void)stop_capture_session(std::move(*session));
    if (!ms.empty()) {
        state.counters["latency_ms_median"] = kesu::bench::median(ms);
        state.counters["latency_ms_max"] = std::ranges::max(ms);
    }
}
BENCHMARK(BM_SpeechEndToWindowLatency)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
