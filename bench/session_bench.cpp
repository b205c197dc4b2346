// A scripted session through the transcription threads: spoken windows are
// handed to the intake in real time, as the capture pipeline would hand them
// over, and transcribed by the real engine on a random-weight model. Reports
// the delay from a window's end to its first segment, and how far the drain
// estimate shown after the stop is from the real drain time.
//
//   build-*/bench_session_bench [session_seconds=600] [shape=tiny|wide] [threads] [burning=0|half|N]
//
// "burning" runs that many CPU-burning threads beside the session ("half":
// half the cores), as a video call beside the meeting would.
// shape "tiny" has the real tiny model's dimensions; "wide" is the tests'
// one-layer model (faster; for a quick look).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_burners.h"
#include "platform/channel.h"
#include "stt/engine.h"
#include "stt/worker.h"
#include "stt/threads.h"
#include "support/alsa_fixture.h"
#include "support/whisper_model.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

using kesu::bench::percentile;

struct Window {
    std::uint64_t start_ms, end_ms;
    Clock::time_point handed_over;
    std::optional<Clock::time_point> first_segment;
};

}  // namespace

int main(int argc, char** argv) {
    const int session_s = argc > 1 ? std::atoi(argv[1]) : 600;
    const std::string shape_name = argc > 2 ? argv[2] : "tiny";
    kesu::test::WhisperModelShape shape = kesu::test::WhisperModelShape::tiny();
    if (shape_name == "wide") {
        shape = kesu::test::WhisperModelShape::minimal();
        shape.n_audio_state = shape.n_text_state = 512;
        shape.n_audio_head = shape.n_text_head = 2;
        shape.n_text_ctx = 64;
    }
    kesu::SttEngineConfig cfg;
    cfg.n_threads = argc > 3 && std::atoi(argv[3]) > 0 ? std::strtoull(argv[3], nullptr, 10) : kesu::stt_thread_count();
    const std::string burning = argc > 4 ? argv[4] : "0";
    const std::size_t n_burners = burning == "half" ? kesu::bench::usable_cores() / 2
                                                    : static_cast<std::size_t>(std::max(0, std::atoi(burning.c_str())));

    kesu::test::TempDir dir;
    const auto model = dir.path() / "ggml-tiny.bin";
    kesu::test::write_whisper_model(model, shape, 3);
    auto engine = kesu::load_stt_engine(model.string(), cfg);
    if (!engine) {
        std::fprintf(stderr, "engine load failed: %s\n", engine.error().display().c_str());
        return 1;
    }

    // The script: sentences of 1.5 to 4 s, each followed by a 1.5 s pause.
    const std::vector<std::string> sentences = {
        "Good morning everyone, let us start with the budget.",
        "The numbers for the third quarter look better than expected.",
        "Could you send me the slides after the call?",
        "I think we should move the release by one week.",
        "Yes.",
        "Let us come back to this point on Thursday.",
    };
    std::vector<std::vector<float>> spoken;
    for (auto& s : sentences) {
        auto pcm = kesu::test::speak(s, 16000);
        if (pcm.empty()) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return 1;
        }
        spoken.push_back(kesu::test::to_float(pcm));
    }
    constexpr std::uint64_t kPauseMs = 1500;

    kesu::bench::CpuBurners burners(n_burners);
    auto [tx, rx] = kesu::make_channel<kesu::SpeechWindow>();
    auto threads = kesu::start_stt_threads(std::move(rx), *engine);
    auto backlog = threads.backlog;

    std::mutex mu;
    std::vector<Window> windows;
    std::optional<Clock::time_point> stream_end;
    std::jthread reader([&, segments = std::move(threads.segments)]() mutable {
        while (auto seg = segments.recv()) {
            const auto now = Clock::now();
            std::lock_guard lk(mu);
            for (auto& w : windows)
                if (seg->start_ms >= w.start_ms && seg->start_ms <= w.end_ms && !w.first_segment) w.first_segment = now;
        }
        std::lock_guard lk(mu);
        stream_end = Clock::now();
    });

    // Hand the windows over in real time: each one at its end.
    const auto t0 = Clock::now();
    std::uint64_t cursor = 0;
    for (std::size_t i = 0; cursor < static_cast<std::uint64_t>(session_s) * 1000; ++i) {
        const auto& audio = spoken[i % spoken.size()];
        const std::uint64_t len = audio.size() / 16;
        kesu::SpeechWindow w{audio, cursor, cursor + len, false};
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(w.end_ms));
        {
            std::lock_guard lk(mu);
            windows.push_back({w.start_ms, w.end_ms, Clock::now(), std::nullopt});
        }
        tx.send(std::move(w));
        cursor += len + kPauseMs;
    }

    // The stop: no more windows. Sample the estimate once a second until the drain ends.
    const auto stop = Clock::now();
    { auto drop = std::move(tx); }
    struct Sample {
        double at_ms;
        std::optional<std::uint64_t> eta_ms;
        std::uint64_t pending;
    };
    std::vector<Sample> samples;
    for (;;) {
        auto s = kesu::snapshot_stt_backlog(*backlog);
        {
            std::lock_guard lk(mu);
            if (stream_end) break;
        }
        samples.push_back({ms_between(stop, Clock::now()), s.eta_ms, s.pending_windows});
        std::this_thread::sleep_for(1s);
    }
    reader.join();
    const double drain_ms = ms_between(stop, *stream_end);

    std::vector<double> delays;
    std::size_t silent = 0;
    for (auto& w : windows) {
        if (w.first_segment) delays.push_back(ms_between(w.handed_over, *w.first_segment));
        else ++silent;
    }
    std::vector<double> errors;  // estimate minus the real time still to go, per tick with work pending
    for (auto& s : samples)
        if (s.eta_ms && s.pending > 0) errors.push_back(static_cast<double>(*s.eta_ms) - (drain_ms - s.at_ms));
    double mae = 0;
    for (double e : errors) mae += std::abs(e);
    if (!errors.empty()) mae /= static_cast<double>(errors.size());

    std::printf("scripted session: %d s, model shape %s (%.1f MB), %llu stt threads, %zu CPU-burning threads\n",
                session_s, shape_name.c_str(), static_cast<double>(std::filesystem::file_size(model)) / 1e6,
                static_cast<unsigned long long>(cfg.n_threads), burners.size());
    std::printf("windows: %zu handed over, %zu with a segment, %zu without text\n", windows.size(), delays.size(),
                silent);
    std::printf("window end -> first segment: median %.0f ms, p95 %.0f ms, max %.0f ms\n", percentile(delays, 0.5),
                percentile(delays, 0.95), percentile(delays, 1.0));
    std::printf("drain after the stop: real %.0f ms, %zu windows pending at the stop\n", drain_ms,
                samples.empty() ? std::size_t{0} : static_cast<std::size_t>(samples.front().pending));
    if (!samples.empty() && samples.front().eta_ms)
        std::printf("drain estimate at the stop: %llu ms (error %+.0f ms, %+.1f %%)\n",
                    static_cast<unsigned long long>(*samples.front().eta_ms),
                    static_cast<double>(*samples.front().eta_ms) - drain_ms,
                    100.0 * (static_cast<double>(*samples.front().eta_ms) - drain_ms) / std::max(drain_ms, 1.0));
    else
        std::printf("drain estimate at the stop: none (nothing pending or no speed known)\n");
    std::printf("estimate error over %zu one-second ticks: mean absolute %.0f ms\n", errors.size(), mae);
    return 0;
}
