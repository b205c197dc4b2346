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
//
// Configured with -DKESU_BENCH_STOCK_WHISPER=ON, both modes also time stock
// whisper.cpp (the same pinned source built with its own defaults, see
// bench/stock) on the same model file, audio, thread count and decoding
// settings, in a child process, alternating with ours; stock runs are aborted
// at kStockCap. The idle mode then also runs our engine in a child process of
// its own, shaped like stock's (`bench_stt_bench serve <model> <threads>`), so
// the two sides also compare under the same conditions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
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
constexpr std::chrono::seconds kStockCap{120};

#ifdef KESU_STOCK_WHISPER_RUNNER
constexpr const char* kStockRunner = KESU_STOCK_WHISPER_RUNNER;
#else
constexpr const char* kStockRunner = nullptr;
#endif

extern "C" char** environ;

// Stock whisper.cpp, loaded once in a child process (bench/stock); windows go
// to it as files of samples.
class WindowRunner {
public:
    struct Run {
        double ms = 0;
        bool capped = false;
    };

    // Stock whisper.cpp; empty when its runner was not built or does not start.
    static std::unique_ptr<WindowRunner> start(const std::filesystem::path& model, std::size_t threads) {
        if (!kStockRunner) return nullptr;
        return spawn({kStockRunner, model.string(), std::to_string(threads)}, true);
    }
    // Our engine in a child process of its own, shaped like the stock runner,
    // so the two compare under the same conditions.
    static std::unique_ptr<WindowRunner> start_ours(const std::filesystem::path& model, std::size_t threads) {
        return spawn({"/proc/self/exe", "serve", model.string(), std::to_string(threads)}, false);
    }

    static std::unique_ptr<WindowRunner> spawn(std::vector<std::string> args, bool stock) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return nullptr;
        }
        // Stock whisper.cpp runs with libgomp's default wait, not the short
        // spin our engine asked this process for.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (!stock || (!v.starts_with("OMP_WAIT_POLICY=") && !v.starts_with("GOMP_SPINCOUNT="))) env.push_back(*e);
        }
        env.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string& runner = args[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (rc != 0) {
            std::fprintf(stderr, "cannot start %s\n", runner.c_str());
            ::close(to_child[1]);
            ::close(from_child[0]);
            return nullptr;
        }
        std::unique_ptr<WindowRunner> child(new WindowRunner(pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")));
        if (child->reply() != "ready") {
            std::fprintf(stderr, "%s did not load the model\n", runner.c_str());
            return nullptr;
        }
        return child;
    }
    ~WindowRunner() {
        std::fclose(to_);  // end of input: the runner exits
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    WindowRunner(const WindowRunner&) = delete;
    WindowRunner& operator=(const WindowRunner&) = delete;

    std::optional<Run> run(const std::filesystem::path& audio) {
        std::fprintf(to_, "%s %lld\n", audio.c_str(), static_cast<long long>(kStockCap.count()));
        std::fflush(to_);
        Run r;
        int segments = 0, capped = 0;
        if (std::sscanf(reply().c_str(), "%lf %d %d", &r.ms, &segments, &capped) != 3) return std::nullopt;
        r.capped = capped != 0;
        return r;
    }

    // After a window libgomp's workers go on spinning for a while (its
    // default wait), on the cores the next timed run needs: an idle timing
    // starts only once the runner's threads have stopped using the processor.
    void settle() const {
        const auto until = Clock::now() + std::chrono::seconds(2);
        for (long long before = cpu_ns(); Clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const long long now = cpu_ns();
            if (now - before < 500'000) return;  // under 5 % of one core
            before = now;
        }
    }

private:
    WindowRunner(pid_t pid, FILE* to, FILE* from) : pid_(pid), to_(to), from_(from) {}
    // Time on the processor of all the runner's threads so far.
    long long cpu_ns() const {
        long long total = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream in(task.path() / "schedstat");
            long long ns = 0;
            if (in >> ns) total += ns;
        }
        return total;
    }
    std::string reply() {
        char line[256];
        if (!std::fgets(line, sizeof line, from_)) return {};
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    pid_t pid_;
    FILE* to_;
    FILE* from_;
};

// Writes a window for the stock runner.
std::filesystem::path write_samples(const std::filesystem::path& dir, const std::vector<float>& audio) {
    const auto path = dir / ("window-" + std::to_string(audio.size()) + ".f32");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
    return path;
}

// Times of one side's windows. Counts the capped runs.
struct Timing {
    std::vector<double> ms;
    int capped = 0;
    bool failed = false;

    // One window through our engine, aborted at kRunCap.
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
    // One window through stock whisper.cpp, aborted at kStockCap.
    void add(WindowRunner& stock, const std::filesystem::path& audio) {
        const auto r = stock.run(audio);
        if (!r) {
            std::fprintf(stderr, "stock whisper.cpp failed\n");
            failed = true;
            return;
        }
        ms.push_back(r->ms);
        capped += r->capped;
    }
    double mid() const { return median(ms); }
    std::string text() const {
        return (capped ? ">" : "") + std::to_string(static_cast<long>(median(ms))) + " ms";
    }
};

int run_contended(kesu::SttEngine& engine, int runs, WindowRunner* stock, const std::filesystem::path& dir) {
    const std::size_t burners = kesu::bench::usable_cores();
    std::printf("contended mode: %zu CPU-burning threads beside the engine; idle and contended runs alternate; "
                "runs stop at %lld s (stock whisper.cpp: %lld s)\n",
                burners, static_cast<long long>(kRunCap.count()), static_cast<long long>(kStockCap.count()));
    for (int seconds : {7, 30}) {
        const auto audio = kesu::test::speechlike(static_cast<std::size_t>(seconds) * 16000);
        const auto audio_file = write_samples(dir, audio);
        Timing warm, idle, contended, stock_idle, stock_contended;
        warm.add(engine, audio);
        if (stock) warm.add(*stock, audio_file);
        auto failed = [&] { return warm.failed || idle.failed || contended.failed || stock_idle.failed || stock_contended.failed; };
        for (int i = 0; i < runs && !failed(); ++i) {
            idle.add(engine, audio);
            if (stock) stock_idle.add(*stock, audio_file);
            kesu::bench::CpuBurners burn(burners);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them take the cores
            contended.add(engine, audio);
            if (stock && !stock_contended.capped) stock_contended.add(*stock, audio_file);  // one capped run says enough
            if (contended.capped) break;
        }
        if (failed()) return 1;
        std::printf("window %2d s: idle %s, contended %s; contended/idle %s%.2f (%zu runs)\n", seconds,
                    idle.text().c_str(), contended.text().c_str(), contended.capped ? ">" : "",
                    contended.mid() / idle.mid(), contended.ms.size());
        if (stock) {
            std::printf("             stock whisper.cpp: idle %s, contended %s (%zu runs); idle ours/stock %.3f, "
                        "contended stock/ours %s%.1f\n",
                        stock_idle.text().c_str(), stock_contended.text().c_str(), stock_contended.ms.size(),
                        idle.mid() / stock_idle.mid(), stock_contended.capped ? ">" : "",
                        stock_contended.mid() / contended.mid());
        }
        std::fflush(stdout);
    }
    return 0;
}

// The child side of WindowRunner::start_ours: the stock runner's protocol
// (bench/stock/stock_whisper_runner.cpp) on our engine.
int serve(const char* model, int threads) {
    kesu::SttEngineConfig config;
    config.n_threads = static_cast<std::size_t>(threads);
    auto engine = kesu::load_stt_engine(model, config);
    if (!engine) {
        std::printf("failed load\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        char path[4000];
        long long cap_s = 0;
        if (std::sscanf(line, "%3999s %lld", path, &cap_s) != 2) break;
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        std::vector<float> audio(static_cast<std::size_t>(file.tellg()) / sizeof(float));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
        const auto start = Clock::now();
        auto segs = kesu::transcribe_window(**engine, audio, std::nullopt, std::chrono::seconds(cap_s));
        const double ms = ms_since(start);
        const bool capped = !segs && segs.error().kind() == kesu::SttEngineError::Kind::TimedOut;
        if (!segs && !capped) std::printf("failed 1\n");
        else std::printf("%f %zu %d\n", ms, segs ? segs->size() : 0, capped ? 1 : 0);
        std::fflush(stdout);
    }
    engine->reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "serve") return serve(argv[2], std::atoi(argv[3]));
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
    auto stock = WindowRunner::start(model, threads);
    if (kStockRunner && !stock) return 1;
    // Ours in a child too when stock runs: in this process, which holds three
    // engines and the harness, a window runs a few per cent slower than in a
    // process of its own, for ours and bare whisper.cpp alike.
    auto ours_child = stock ? WindowRunner::start_ours(model, threads) : nullptr;
    if (stock && !ours_child) return 1;
    if (contended) {
        const int rc = run_contended(**engine, runs, stock.get(), dir);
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
        const auto audio_file = write_samples(dir, audio);
        Timing stock_runs, child_runs;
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
            auto run_others = [&] {
                if (stock) {
                    // alternating who goes first here too
                    for (int k = 0; k < 2; ++k) {
                        const bool stock_turn = (k == 0) == (i % 4 < 2);
                        auto& runner = stock_turn ? *stock : *ours_child;
                        auto& timing = stock_turn ? stock_runs : child_runs;
                        timing.add(runner, audio_file);
                        if (i == 0) timing.ms.clear();  // the warm-up
                        runner.settle();
                    }
                }
                return run_bare(bare_same, audio, bare_ms, bare_segments) &&
                       run_bare(bare_flash, audio, flash_ms, flash_segments) && !stock_runs.failed && !child_runs.failed;
            };
            const bool ok = i % 2 == 0 ? run_ours() && run_others() : run_others() && run_ours();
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
        if (stock) {
            // The fastest runs too: on a shared machine they come closest to an idle one.
            const double fo = *std::min_element(ours.begin(), ours.end());
            const double fs = *std::min_element(stock_runs.ms.begin(), stock_runs.ms.end());
            std::printf("             stock whisper.cpp %s (%.1fx), ours/stock %.3f; fastest %.0f / %.0f ms, %.3f\n",
                        stock_runs.text().c_str(), seconds * 1000.0 / stock_runs.mid(), o / stock_runs.mid(), fo, fs,
                        fo / fs);
            const double fc = *std::min_element(child_runs.ms.begin(), child_runs.ms.end());
            std::printf("             ours in a child process as stock %s (%.1fx), ours/stock %.3f; fastest %.0f / %.0f ms, "
                        "%.3f\n",
                        child_runs.text().c_str(), seconds * 1000.0 / child_runs.mid(), child_runs.mid() / stock_runs.mid(),
                        fc, fs, fc / fs);
        }
    }
    const long peak = status_kb("VmHWM");
    std::printf("peak RSS while transcribing: %.1f MiB (+%.1f MiB over the loaded engines)\n", peak / 1024.0,
                (peak - rss_loaded) / 1024.0);

    engine->reset();
    return 0;
}
