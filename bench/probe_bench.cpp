// The capability probe's costs: what every probe request pays for reading the
// machine and hashing it, and one probe run on a random-weight model with the
// real "tiny" dimensions (short quiet-wait), its medianRtf set beside a 30 s
// window transcribed directly with the same engine settings (the figure
// bench_stt_bench reports).
//
//   build/bench_probe_bench [inventory-iterations]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/commands.h"
#include "probe/fingerprint.h"
#include "probe/runner.h"
#include "probe/sysinfo.h"
#include "stt/engine.h"
#include "stt/threads.h"
#include "stt/model_fixture.h"
#include "support/whisper_model.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

using kesu::bench::median;

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const auto dir = std::filesystem::temp_directory_path() / ("kesu-probe-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "models");
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    // 1. Inventory plus fingerprint, as each request pays it.
    std::vector<double> costs;
    for (int i = 0; i < iterations; ++i) {
        const auto t = Clock::now();
        const auto fp = kesu::hardware_fingerprint(kesu::read_machine_inventory(dir));
        costs.push_back(us_since(t));
        if (fp.size() != 16) return 1;
    }
    std::printf("inventory + fingerprint: median %.1f us, max %.1f us over %d requests\n", median(costs),
                *std::max_element(costs.begin(), costs.end()), iterations);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("load average %.1f on %zu CPUs, %zu speech threads\n", load[0],
                kesu::available_parallelism("/").value_or(0), kesu::stt_thread_count());

    // 2. One probe run through start_probe.
    const auto model = dir / "models" / "ggml-tiny.bin";
    kesu::test::write_whisper_model(model, kesu::test::WhisperModelShape::tiny(), 1);
    auto state = std::make_shared<kesu::OvelState>();
    state->models_dir = dir / "models";
    state->app_data_dir = dir;
    state->probe.settings.policy.interval = std::chrono::milliseconds(100);
    state->probe.settings.policy.give_up = std::chrono::seconds(1);
    kesu::AppHandle app;
    app.state = state;
    app.emit = [](std::string_view, const nlohmann::ordered_json&) -> std::expected<void, std::string> { return {}; };
    const auto started = Clock::now();
    if (auto r = kesu::start_probe(app, "tiny"); !r) {
        std::fprintf(stderr, "probe refused: %s\n", r.error().c_str());
        return 1;
    }
    while (state->probe.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double run_s = us_since(started) / 1e6;
    const auto verdict = kesu::snapshot_probe_verdict(state->probe);
    if (!verdict || !verdict->passes) {
        std::fprintf(stderr, "the probe run gave no timing\n");
        return 1;
    }
    const auto& p = *verdict->passes;
    std::printf("probe run: %.1f s in all; cold pass %llu ms; medianRtf %.2fx (%.0f ms a pass), worst %.2fx, best %.2fx\n",
                run_s, static_cast<unsigned long long>(p.cold_pass_ms), p.median_rtf, 30000.0 / p.median_rtf,
                p.worst_rtf, p.best_rtf);

    // 3. The same engine settings on a 30 s window, as bench_stt_bench measures it.
    kesu::SttEngineConfig config;
    config.n_threads = kesu::stt_thread_count();
    auto engine = kesu::load_stt_engine(model.string(), config);
    if (!engine) return 1;
    const auto audio = kesu::test::speechlike(480000);
    std::vector<double> direct;
    for (int i = 0; i <= 3; ++i) {  // run 0 warms up
        const auto t = Clock::now();
        if (!kesu::transcribe_window(**engine, audio)) return 1;
        if (i) direct.push_back(us_since(t) / 1000.0);
    }
    const double d = median(direct);
    std::printf("direct 30 s window: %.0f ms (%.2fx); probe medianRtf / direct %.3f\n", d, 30000.0 / d,
                p.median_rtf / (30000.0 / d));
    return 0;
}
