// Real-time factor of one window through our engine layer against bare
// whisper.cpp with the same parameters, plus the engine's load time and
// memory, on a random-weight model with the real "tiny" dimensions.
//
//   build-*/bench_stt_bench [runs] [threads]   (threads default: stt_thread_count())
//   build-*/bench_stt_bench [runs] [threads] contended
//
// The contended mode runs our engine alone and then beside as many
// CPU-burning threads as there are cores, alternately, and reports the
// contended/idle ratio per window. Runs are aborted at kRunCap; a figure
// marked ">" is then a lower bound.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "stt/engine.h"
#include "stt/params.h"
#include "platform/utf8.h"
#include "stt/text.h"
#include "cpu_burners.h"
#include "stt/threads.h"
#include "stt/model_fixture.h"
#include "support/whisper_model.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// kB values from /proc/self/status.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(k, 0) == 0) return std::stol(line.substr(k.size()));
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

using kesu::bench::median;

// The same fixed parameters our engine uses, handed straight to whisper.cpp.
whisper_full_params bare_params(int n_threads) { return kesu::fixed_decoding_params(n_threads); }

constexpr std::chrono::seconds kRunCap{60};

// One window through our engine, aborted at kRunCap. Counts the capped runs.
struct Timing {
    std::vector<double> ms;
    int capped = 0;
    bool failed = false;

    void add(kesu::SttEngine& engine, const std::vector<float>& audio) {
        const auto start = Clock::now();
        auto segs = kesu::transcribe_window(engine, audio, std::nullopt, kRunCap);
        ms.push_back(ms_since(start));
        if (segs) return;
        if (segs.error().kind() == kesu::SttEngineError::Kind::TimedOut) {
            ++capped;
        } else {
            std::fprintf(stderr, "transcription failed: %s\n", segs.error().display().c_str());
            failed = true;
        }
    }
    std::string text() const {
        return (capped ? ">" : "") + std::to_string(static_cast<long>(median(ms))) + " ms";
    }
};

int run_contended(kesu::SttEngine& engine, int runs) {
    const std::size_t burners = kesu::bench::usable_cores();
    std::printf("contended mode: %zu CPU-burning threads beside the engine; idle and contended runs alternate; "
                "runs stop at %lld s\n",
                burners, static_cast<long long>(kRunCap.count()));
    for (int seconds : {7, 30}) {
        const auto audio = kesu::test::speechlike(static_cast<std::size_t>(seconds) * 16000);
        Timing warm, idle, contended;
        warm.add(engine, audio);
        for (int i = 0; i < runs && !idle.failed && !contended.failed; ++i) {
            idle.add(engine, audio);
            kesu::bench::CpuBurners burn(burners);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them take the cores
            contended.add(engine, audio);
            if (contended.capped) break;  // one capped run says enough
        }
        if (idle.failed || contended.failed) return 1;
        std::printf("window %2d s: idle %s, contended %s; contended/idle %s%.2f (%zu runs)\n", seconds,
                    idle.text().c_str(), contended.text().c_str(), contended.capped ? ">" : "",
                    median(contended.ms) / median(idle.ms), contended.ms.size());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

    const auto dir = std::filesystem::temp_directory_path() / ("kesu-stt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const auto model = dir / "ggml-tiny-random.bin";
    auto t = Clock::now();
    kesu::test::write_whisper_model(model, kesu::test::WhisperModelShape::tiny(), 1);
    const double gen_ms = ms_since(t);

    const std::size_t threads = argc > 2 && std::atoi(argv[2]) > 0 ? static_cast<std::size_t>(std::atoi(argv[2]))
                                                                    : kesu::stt_thread_count();
    const bool contended = argc > 3 && std::string(argv[3]) == "contended";
    std::printf("stt_bench: random-weight model with tiny dimensions (%.1f MB, written in %.0f ms), %zu threads, %d runs\n",
                static_cast<double>(std::filesystem::file_size(model)) / 1e6, gen_ms, threads, runs);

    // Load: time and the memory it adds.
    const long rss_before = status_kb("VmRSS");
    reset_peak_rss();
    t = Clock::now();
    kesu::SttEngineConfig config;
    config.n_threads = threads;
    auto engine = kesu::load_stt_engine(model.string(), config);
    const double load_ms = ms_since(t);
    if (!engine) {
        std::fprintf(stderr, "load failed: %s\n", engine.error().display().c_str());
        return 1;
    }
    const long load_peak = status_kb("VmHWM");
    std::printf("engine load: %.1f ms; peak RSS during load %.1f MiB (+%.1f MiB over the %.1f MiB before)\n", load_ms,
                load_peak / 1024.0, (load_peak - rss_before) / 1024.0, rss_before / 1024.0);
    if (contended) {
        const int rc = run_contended(**engine, runs);
        engine->reset();
        return rc;
    }

    // Bare whisper.cpp with our context settings, and once more with its own
    // default of flash attention (which our configurations keep off).
    struct Bare {
        whisper_context* ctx = nullptr;
        whisper_state* state = nullptr;
        ~Bare() {
            if (state) whisper_free_state(state);
            if (ctx) whisper_free(ctx);
        }
    } bare_same, bare_flash;
    for (auto [bare, flash] : {std::pair{&bare_same, false}, std::pair{&bare_flash, true}}) {
        whisper_context_params cp = whisper_context_default_params();
        cp.use_gpu = false;
        cp.flash_attn = flash;
        bare->ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
        bare->state = bare->ctx ? whisper_init_state(bare->ctx) : nullptr;
        if (!bare->state) {
            std::fprintf(stderr, "bare whisper.cpp load failed\n");
            return 1;
        }
    }
    auto run_bare = [&](Bare& b, const std::vector<float>& audio, double& ms, std::size_t& n_segments) {
        const auto p = bare_params(static_cast<int>(threads));
        const auto start = Clock::now();
        const int rc = whisper_full_with_state(b.ctx, b.state, p, audio.data(), static_cast<int>(audio.size()));
        ms = ms_since(start);
        n_segments = static_cast<std::size_t>(whisper_full_n_segments_from_state(b.state));
        return rc == 0;
    };

    reset_peak_rss();
    const long rss_loaded = status_kb("VmRSS");
    for (int seconds : {7, 30}) {
        const auto audio = kesu::test::speechlike(static_cast<std::size_t>(seconds) * 16000);
        std::vector<double> ours, bare, flash, filter;
        std::size_t ours_segments = 0, bare_segments = 0;
        for (int i = 0; i <= runs; ++i) {  // run 0 warms up
            // Alternate who goes first, so neither always runs on a warmer machine.
            double transcribe_ms = 0, filter_ms = 0;
            auto run_ours = [&]() -> bool {
                const auto start = Clock::now();
                auto segs = kesu::transcribe_window(**engine, audio);
                transcribe_ms = ms_since(start);
                if (!segs) {
                    std::fprintf(stderr, "transcription failed: %s\n", segs.error().display().c_str());
                    return false;
                }
                const auto tf = Clock::now();
                std::size_t kept = 0;
                for (const auto& s : *segs) kept += !kesu::clean_segment_text(kesu::trim_unicode_space(s.text)).empty();
                filter_ms = ms_since(tf);
                ours_segments = segs->size();
                return kept <= segs->size();
            };
            double bare_ms = 0, flash_ms = 0;
            std::size_t flash_segments = 0;
            auto run_bares = [&] {
                return run_bare(bare_same, audio, bare_ms, bare_segments) &&
                       run_bare(bare_flash, audio, flash_ms, flash_segments);
            };
            const bool ok = i % 2 == 0 ? run_ours() && run_bares() : run_bares() && run_ours();
            if (!ok) return 1;
            if (i == 0) continue;
            ours.push_back(transcribe_ms + filter_ms);
            filter.push_back(filter_ms);
            bare.push_back(bare_ms);
            flash.push_back(flash_ms);
        }
        const double o = median(ours), b = median(bare);
        std::printf("window %2d s: ours %.1f ms (real-time factor %.1fx, filter %.2f ms), bare %.1f ms (%.1fx), "
                    "ours/bare %.3f; segments %zu/%zu\n",
                    seconds, o, seconds * 1000.0 / o, median(filter), b, seconds * 1000.0 / b, o / b, ours_segments,
                    bare_segments);
        std::printf("             bare with flash attention %.1f ms (%.1fx)\n", median(flash), seconds * 1000.0 / median(flash));
    }
    const long peak = status_kb("VmHWM");
    std::printf("peak RSS while transcribing: %.1f MiB (+%.1f MiB over the loaded engines)\n", peak / 1024.0,
                (peak - rss_loaded) / 1024.0);

    engine->reset();
    return 0;
}
