// whisper.cpp's back-end: ggml's CPU libraries beside the executable, the
// OpenMP wait policy they start with, and where their log lines go.
#include "stt/internal.h"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdlib>
#include <mutex>

namespace kesu {

using stt_detail::engine_log;

namespace {

// Between graphs whisper.cpp's OpenMP threads wait in libgomp (inside a graph
// they wait at the back-end's own barrier, cmake/ggml_cpu_barrier.inc.c).
// libgomp's default spins there for milliseconds, burning on a busy machine the
// time other threads need; sleeping at once costs a wake-up of every thread at
// each of the hundreds of graphs in a window (5 to 9 % of an idle window at 8
// threads). A short spin, about as long as the gap between two decoder steps
// (10 000 rounds, libgomp's own estimate for 0.1 ms), keeps them awake across
// it and wastes at most that once a graph. libgomp reads its settings once, when the CPU back-end loads it,
// long after this runs (before main, while the process has one thread). A wait
// policy or spin count the user set is kept.
[[maybe_unused]] const bool short_openmp_spin =
    !std::getenv("OMP_WAIT_POLICY") && ::setenv("GOMP_SPINCOUNT", "10000", 0) == 0;

// whisper.cpp and ggml write their own progress lines; send them through our
// logger so the filter decides what reaches standard error.
void route_backend_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(
            [](ggml_log_level level, const char* text, void*) {
                if (!text) return;
                std::string_view line(text);
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
                if (line.empty()) return;
                auto& lg = engine_log();
                if (stt_detail::decode_stopped_on_this_thread() && level >= GGML_LOG_LEVEL_WARN)
                    lg.debug("stt: whisper (stopped): {}", line);
                else if (level == GGML_LOG_LEVEL_ERROR) lg.error("stt: whisper: {}", line);
                else if (level == GGML_LOG_LEVEL_WARN) lg.warn("stt: whisper: {}", line);
                else lg.trace("stt: whisper: {}", line);
            },
            nullptr);
    });
}

// Empty when /proc/self/exe cannot be read.
std::string executable_dir() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The file and instruction-set features of the CPU back-end ggml chose.
std::string describe_cpu_backend(ggml_backend_reg_t reg) {
    Dl_info info{};
    std::string file = dladdr(static_cast<const void*>(reg), &info) && info.dli_fname ? info.dli_fname : "?";
    file = file.substr(file.rfind('/') + 1);
    std::string features;
    if (auto get = reinterpret_cast<ggml_backend_get_features_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))) {
        for (auto* f = get(reg); f && f->name; ++f) features += fmt::format("{}{}", features.empty() ? "" : " ", f->name);
    }
    return fmt::format("{} ({})", file, features);
}

// ggml's CPU back-end is a set of libraries, one per instruction-set level,
// beside the executable; ggml loads the best one this processor runs. Only
// that directory is searched, never the working directory. Empty on success.
const std::string& load_cpu_backend() {
    static const std::string result = [] {
        const std::string dir = executable_dir();
        if (dir.empty()) return std::string("the executable's directory is unknown (/proc/self/exe)");
        // Every variant ggml tries brings libgomp, and unloading the variant
        // unloaded it again: fourteen starts, each leaving an allocation
        // behind. Held for the process, it starts once, with the spin count
        // above. Where it is missing, the variants fail to load and say so.
        (void)::dlopen("libgomp.so.1", RTLD_NOW | RTLD_NODELETE);
        ggml_backend_load_all_from_path(dir.c_str());
        if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
            return fmt::format("no CPU back-end (libggml-cpu-*.so) in {}", dir);
        return std::string();
    }();
    return result;
}
}  // namespace

std::expected<void, std::string> stt_detail::prepare_cpu_backend() {
    route_backend_logs();
    if (const auto& err = load_cpu_backend(); !err.empty()) return std::unexpected(err);
    if (ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
        engine_log().debug("stt: CPU back-end {}", describe_cpu_backend(ggml_backend_dev_backend_reg(cpu)));
    return {};
}

}  // namespace kesu
