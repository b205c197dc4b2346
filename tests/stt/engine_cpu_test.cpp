// The engine's ggml CPU back-end: which variant it loads, how its threads
// wait, and the engine on a processor without AVX (the same binary under
// qemu's Nehalem model).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.h"
#include "stt/engine.h"
#include "support/log_capture.h"

extern char** environ;

namespace kesu {
namespace {

namespace fs = std::filesystem;

constexpr const char* kResultEnv = "KESU_TEST_ENGINE_RESULT";

// Loads the minimal model, transcribes one window and returns the CPU
// back-end it ran on followed by the segments, one per line.
std::string transcription_report() {
    test::LogCapture log("kesu_ovel_lib::stt::engine", spdlog::level::debug);
    SttEngineConfig config;
    config.n_threads = 2;
    auto engine = load_stt_engine(test::minimal_model_path().string(), config);
    if (!engine) return "load failed: " + engine.error().display();
    std::ostringstream out;
    const auto backend = log.matching("stt: CPU back-end ");
    out << (backend.empty() ? std::string("no back-end logged") : backend.front().text) << "\n";
    // Emulated, the window takes minutes on a busy machine: no time limit that matters.
    auto segments = transcribe_window(**engine, test::speechlike(5 * 16000), std::nullopt, std::chrono::hours(2));
    if (!segments) return out.str() + "transcription failed: " + segments.error().display();
    for (const auto& s : *segments) out << s.t0 << " " << s.t1 << " " << s.text << "\n";
    return out.str();
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
std::string after_first_line(const std::string& s) { return s.substr(s.find('\n') + 1); }

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

TEST(SttEngineCpuBackend, TheBestVariantBesideTheExecutableIsLoggedAtDebug) {
    const std::string report = transcription_report();
    const std::string backend = first_line(report);
    EXPECT_NE(backend.find("libggml-cpu-"), std::string::npos) << report;
    // This machine's level, as the processor reports it.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        EXPECT_NE(backend.find("AVX2"), std::string::npos) << backend;
    }
}

// A thread that computed a window holds no thread-local block of the CPU
// back-end: such a block, allocated at a thread's first use in a library loaded
// at run time, is what the sanitized build's leak checker misreads at exit.
TEST(SttEngineCpuBackend, AThreadThatComputedHoldsNoThreadLocalBlockOfTheBackEnd) {
    const std::string report = transcription_report();  // on this thread, the team's first
    ASSERT_EQ(report.find("failed"), std::string::npos) << report;
    struct Seen {
        int variants = 0;
        std::vector<std::string> holding;
    } seen;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Seen*>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libggml-cpu-") == std::string::npos) return 0;
            ++s.variants;
            // ggml's own AMX kernels keep tiles in thread-locals of the one
            // variant built with AMX: theirs, not the barrier's.
            if (name.find("libggml-cpu-sapphirerapids") != std::string::npos) return 0;
            if (info->dlpi_tls_data) s.holding.push_back(name);  // allocated in this thread
            return 0;
        },
        &seen);
    ASSERT_GT(seen.variants, 0) << "no CPU back-end loaded";
    EXPECT_EQ(seen.holding, std::vector<std::string>{});
}

// libgomp comes with the CPU back-end and must have read the engine's short
// spin between graphs (300000 rounds by default, 0 for a passive wait).
TEST(SttEngineCpuBackend, OpenMpThreadsSpinOnlyBrieflyBetweenGraphs) {
    SttEngineConfig config;
    config.n_threads = 2;
    ASSERT_TRUE(load_stt_engine(test::minimal_model_path().string(), config));
    void* gomp = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(gomp, nullptr) << "libgomp is not loaded";
    auto display_env = reinterpret_cast<void (*)(int)>(::dlsym(gomp, "omp_display_env"));
    ASSERT_NE(display_env, nullptr);

    const fs::path file = test::minimal_model_path().parent_path() / "omp-env.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    display_env(1);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    ::dlclose(gomp);

    std::ifstream in(file);
    const std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(shown.find("GOMP_SPINCOUNT = '10000'"), std::string::npos) << shown;
}

// ggml loads every CPU variant to read its score and unloads the ones it does
// not keep; each brings libgomp. The engine holds libgomp for the process, so
// it starts once (with the engine's spin count) instead of once per variant.
// Counted by the dynamic loader in a child that only loads the engine.
TEST(SttEngineCpuBackend, OpenMpStartsOnceWhileTheVariantsAreTried) {
    constexpr const char* kChildEnv = "KESU_TEST_ENGINE_LOAD_ONLY";
    if (std::getenv(kChildEnv)) {
        SttEngineConfig config;
        config.n_threads = 2;
        ASSERT_TRUE(load_stt_engine(test::minimal_model_path().string(), config));
        return;
    }
    const fs::path trace = test::minimal_model_path().parent_path() / "gomp-starts";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=1");
    env.push_back("LD_DEBUG=files");
    env.push_back("LD_DEBUG_OUTPUT=" + trace.string());
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SttEngineCpuBackend.OpenMpStartsOnceWhileTheVariantsAreTried";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not load the engine";

    const fs::path written = trace.string() + "." + std::to_string(pid);  // the loader adds the pid
    std::ifstream in(written);
    ASSERT_TRUE(in) << "no loader trace at " << written;
    int starts = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("calling init: ") != std::string::npos && line.find("libgomp.so.1") != std::string::npos) ++starts;
    in.close();
    fs::remove(written);
    EXPECT_EQ(starts, 1);
}

// Every CPU variant beside the executable is built from the copy of ggml's
// back-end whose barrier spins only while the machine is idle; a variant built
// from the untouched source would wait with libgomp's barrier instead.
TEST(SttEngineCpuBackend, EveryVariantWaitsAtOurBarrier) {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    int variants = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (!name.starts_with("libggml-cpu-") || !name.ends_with(".so")) continue;
        ++variants;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(bytes.find("kesu_ggml_barrier"), std::string::npos) << name;
    }
    EXPECT_GE(variants, 2) << "no CPU variants beside " << dir;
}

// The kernel's scheduler slice, in ns, of a thread (a task directory in
// /proc), where the kernel reports one.
std::optional<long long> slice_of(const fs::path& task) {
    std::ifstream in(task / "sched");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("se.slice")) return std::stoll(line.substr(line.find(':') + 1));
    return std::nullopt;
}
long long own_slice() { return slice_of("/proc/thread-self").value_or(-1); }

// The ids of this process's threads that have `slice`.
std::set<std::string> threads_with_slice(long long slice) {
    std::set<std::string> ids;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (slice_of(task.path()) == slice) ids.insert(task.path().filename());
    return ids;
}

bool kernel_takes_custom_slices() {  // Linux 6.12 and later
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 12);
}

// The computing threads ask for the kernel's shortest slice, so that one woken
// at a barrier on a busy machine takes its core at once; other threads keep
// theirs, and the calling thread has it back to its own when the window is done.
TEST(SttEngineCpuBackend, ComputingThreadsAskForAShortSlice) {
    static constexpr long long kShort = 100000;
    if (!kernel_takes_custom_slices() || !slice_of("/proc/thread-self"))
        GTEST_SKIP() << "this kernel has no per-thread slice";
    // Threads of earlier tests in this process may have computed already, and
    // may still be ending: only threads that were not there count.
    const auto before = threads_with_slice(kShort);

    std::promise<void> computed;
    std::future<long long> bystander = std::async(std::launch::async, [done = computed.get_future()]() mutable {
        done.wait();
        return own_slice();
    });

    // A fresh caller: libgomp gives it workers of its own.
    struct Seen {
        std::string error;
        long long own_before = -1;
        long long own_computing = -1;  // read between the steps of a graph
        long long own = -1;
        std::set<std::string> short_now;
    };
    const Seen seen = std::async(std::launch::async, [&] {
        Seen r;
        r.own_before = own_slice();
        if (r.own_before < 0 || r.own_before == kShort) {
            r.error = "a new thread started with the short slice";
            return r;
        }
        SttEngineConfig config;
        config.n_threads = 4;
        auto engine = load_stt_engine(test::minimal_model_path().string(), config);
        if (!engine) {
            r.error = engine.error().display();
            return r;
        }
        // The stop check is asked by the calling thread between the steps.
        const auto read_while_computing = [&r] {
            if (r.own_computing < 0) r.own_computing = own_slice();
            return false;
        };
        for (int window = 0; window < 2 && r.error.empty(); ++window) {  // the second finds the slice asked before
            r.own_computing = -1;
            auto segments = transcribe_window(**engine, test::speechlike(2 * 16000), std::nullopt,
                                              std::chrono::hours(2), read_while_computing);
            if (!segments) r.error = segments.error().display();
            if (r.own_computing != kShort) r.error = "window " + std::to_string(window) + " computed without the short slice";
        }
        r.own = own_slice();
        r.short_now = threads_with_slice(kShort);
        return r;
    }).get();
    computed.set_value();
    ASSERT_EQ(seen.error, "");
    EXPECT_EQ(seen.own, seen.own_before) << "the caller kept the short slice after its windows";
    // libgomp's three workers, which the caller keeps for the next graph
    EXPECT_GE(std::ranges::count_if(seen.short_now, [&](const auto& id) { return !before.contains(id); }), 3);
    EXPECT_GT(bystander.get(), kShort) << "a thread that computed nothing got the short slice";
}

TEST(SttEngineCpuBackend, SameSegmentsOnAProcessorWithoutAvx) {
    const std::string native = transcription_report();
    if (const char* out = std::getenv(kResultEnv)) {
        std::ofstream(out) << native;  // this is the run under the emulator
        return;
    }
    ASSERT_EQ(native.find("failed"), std::string::npos) << native;
    ASSERT_NE(after_first_line(native), "") << "no segments natively";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the emulator cannot hold the address sanitizer's shadow memory";
#endif

    const std::string qemu = find_on_path("qemu-x86_64");
    ASSERT_FALSE(qemu.empty()) << "qemu-x86_64 not found (Debian package qemu-user, installed by scripts/setup)";
    const fs::path dir = test::minimal_model_path().parent_path();
    const fs::path result = dir / "nehalem-result.txt";
    const fs::path output = dir / "nehalem-output.txt";
    const std::string self = fs::read_symlink("/proc/self/exe");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kResultEnv) + "=" + result.string());
    std::vector<std::string> args = {qemu, "-cpu", "Nehalem", self,
                                     "--gtest_filter=SttEngineCpuBackend.SameSegmentsOnAProcessorWithoutAvx"};
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, qemu.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << qemu;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    std::ifstream log_in(output);
    const std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run on the emulated Nehalem did not pass (status " << status << "):\n" << log;
    std::ifstream result_in(result);
    const std::string emulated((std::istreambuf_iterator<char>(result_in)), std::istreambuf_iterator<char>());
    // A processor without AVX gets a back-end built without it...
    EXPECT_NE(first_line(emulated).find("libggml-cpu-"), std::string::npos) << emulated;
    EXPECT_EQ(first_line(emulated).find("AVX"), std::string::npos) << emulated;
    // ...and the same transcription.
    EXPECT_EQ(after_first_line(emulated), after_first_line(native));
}

}  // namespace
}  // namespace kesu
